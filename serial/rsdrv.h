#ifndef KESTROW_SERIAL_RSDRV_H
#define KESTROW_SERIAL_RSDRV_H

#include <stdio.h>

/* COM1 driver: under the board's CTS, with RTS up while a reply is awaited. serial/rsdrv.cpp
   on the UART's registers (MS-DOS), platform/line/driver.cpp on a hosted build's line. */
void RSinit(long bps);
char RSputch(char c);
char RSgetch(void);

/* Ends a wait that a key press abandoned: prints msg, closes fp, ends the run. */
void RSabort(const char *msg);

/* Nonzero when a key is waiting on the console; reads nothing. */
int kbhit(void);

/* The data file, closed by a keyboard abort. */
extern FILE *fp;

#endif
