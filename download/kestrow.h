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

/* The load address typed on the command line, as an unsigned 32-bit number in hex. */
uint32_t ParseAddress(const char *s);

/* Opens the data file for binary reading; NULL unless it is a regular file that opened. */
FILE *OpenData(const char *path);

/* Told before block i of pcktnum goes out (the same i again: the block is sent again), so a
   platform with a terminal can show how far the download is. Must cost next to nothing. */
void ShowProgress(uint32_t i, uint32_t pcktnum, uint32_t flen);

/* Told once, just before the port is first touched, what the download will send, so that a
   platform can report on the run (KESTROW_REPORT); ends the program with status 2 when the
   report could not be written. */
void ReportStart(const char *path, uint32_t ld_adrs, uint32_t flen);

#endif
