#ifndef KESTROW_SERIAL_STATUS_H
#define KESTROW_SERIAL_STATUS_H

/* Exit statuses, so that a script can tell one outcome from another. */
enum {
    ST_COMPLETE = 0, /* "complete!": the board reported success */
    ST_FAILED = 1,   /* "Download failed": the board reported failure */
    ST_USAGE = 2,    /* the command line or the data file is unusable */
    ST_ABORTED = 3,  /* a key press abandoned a wait on the line */
    ST_IOERR = 4,    /* the port or the data file failed */
    ST_TIMEOUT = 5   /* a wait on the line went KESTROW_TIMEOUT with no byte moving */
};

/* Ends the program with status, the one way out: the platform puts back what the run changed
   and writes the run report first. */
[[noreturn]] void EndRun(int status);

#endif
