#ifndef KESTROW_DOWNLOAD_KESTROW_H
#define KESTROW_DOWNLOAD_KESTROW_H

#include <stdint.h>
#include <stdio.h>

#define BLOCK_LEN 128    /* data bytes in a full block */
#define DONE_ID 0x7E     /* the board's completion byte for success */
#define BLOCK_OK_ID 0x01 /* the board's reply that accepts a block */

extern char DAT_ID[4];

/* Link operations: each sends one message and returns the board's answer to it. */
int ConectCheck(const char *id);
int SendLongData(uint32_t dat);
int PacketWrite(unsigned chlen, unsigned sum, const char *buf);

/* The load address typed on the command line: hexadecimal, after white space, an optional +
   and an optional 0x, with an optional trailing h, and nothing else. 1 with *adrs set, or 0
   (no digits, anything else in it, a minus sign, wider than 32 bits) with *adrs untouched. */
int ParseAddress(const char *s, uint32_t *adrs);

/* The line rate in bit/s (-b, KESTROW_BAUD): decimal digits, RATE_MIN to RATE_MAX, past which
   no UART runs. The rate, or 0 for anything else. Each line refuses the rates it cannot run. */
#define RATE_MIN 50L
#define RATE_MAX 100000000L
#define RATE_DEFAULT 57600L
long ParseRate(const char *s);

/* Shows the command line, the environment and the exit statuses (--help); with brief, only
   the usage line and where to find the rest. */
void ShowUsage(int brief);

/* What the data file holds (--format): the platform's number for the format named, -1 when
   it reads none of that name; FMT_BINARY (bytes sent as they are, to the address given) is
   every platform's. The names, for messages: "binary, ihex, srec, elf or auto". */
#define FMT_BINARY 0
int FormatNamed(const char *name);
const char *FormatNames(void);

/* The data file as OpenData found it. */
struct DataImage {
    int fmt;         /* asked for; then the one it was read as (FMT_BINARY or one with addresses) */
    uint32_t base;   /* with addresses: the lowest, where the stream's first byte goes */
    int sts;         /* when refused: the exit status */
    char why[400];   /* when refused: the one line that says why; empty when it did not open.
                        Read as binary though a format was asked: what was found instead */
    char reason[80]; /* when it did not open: the system's word for why, or empty */
};

/* Opens the data file for reading, as a stream of the bytes to send: the file's own for
   FMT_BINARY, else the image its records or segments make, gaps filled with 0xFF. NULL when
   it is no regular file that opened, or (why set) one that cannot be sent. */
FILE *OpenData(const char *path, struct DataImage *img);

/* The download's events, told as they happen, so that a platform can show how far it is and
   report on the run: one tally of them feeds the progress line and the run report. Must cost
   next to nothing. */
#define TOLD_SIZE 0   /* value: the bytes to send, before the port is touched */
#define TOLD_PHASE 1  /* value: the phase begun, PHASE_* */
#define TOLD_HEADER 2 /* value: which header (0 start id, 1 load address, 2 size); answer: 1 taken, 0 not */
#define TOLD_BLOCK 3  /* value: the block; answer: the board's (BLOCK_OK_ID takes it, else it goes again) */
#define TOLD_DONE 4   /* answer: the completion byte */
#define PHASE_HEADERS 0
#define PHASE_DATA 1
#define PHASE_END 2 /* waiting for the completion byte */
void Told(int event, uint32_t value, int answer);

/* Told once, just before the port is first touched, what the download will send, so that a
   platform can check its settings and report on the run (KESTROW_REPORT); ends the program
   when a setting is refused, with status 2 when the report could not be put in place.
   bps: the line rate asked for. */
void ReportStart(const char *path, uint32_t ld_adrs, uint32_t flen, long bps);

#endif
