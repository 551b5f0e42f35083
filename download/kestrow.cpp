/* kestrow: sends a file to a target board's memory over COM1. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../serial/rsdrv.h"
#include "../serial/status.h"
#include "kestrow.h"

FILE *fp;
char buf[2500]; /* one block, filled by main and sent by PacketWrite */
char DAT_ID[4] = "DAT";

static void quit(int status)
{
    if (fp != NULL) {
        fclose(fp);
        fp = NULL;
    }
    ReportEnd(status);
    exit(status);
}

/* Measures the open data file; -1 when it cannot be sized, -2 when 32 bits cannot hold it. */
static long measure(void)
{
    long end;

    if (fseek(fp, 0L, SEEK_END) != 0)
        return -1;
    end = ftell(fp);
    if (end < 0 || fseek(fp, 0L, SEEK_SET) != 0)
        return -1;
    if ((end >> 16) >> 16)
        return -2;
    return end;
}

/* Reads block i into buf and returns the sum of its bytes; -1 when the file fails us. */
static long read_block(uint32_t i, unsigned chlen)
{
    uint32_t offset = i * BLOCK_LEN;
    uint16_t sum = 0;
    unsigned j;

    if (fseek(fp, (long)offset, SEEK_SET) != 0)
        return -1;
    for (j = 0; j < chlen; j++) {
        int c = fgetc(fp);
        if (c == EOF)
            return -1; /* shrunk or unreadable: never send filler as data */
        buf[j] = (char)c;
        sum = (uint16_t)(sum + (signed char)buf[j]);
    }
    return sum & 0xFF;
}

int main(int argc, char **argv)
{
    uint32_t ld_adrs, flen, pcktnum, i;
    unsigned remain, chlen;
    long size, sum;
    int sts;

    setvbuf(stdout, NULL, _IOLBF, BUFSIZ);

    if (argc > 1) {
        fp = OpenData(argv[1]);
        if (fp == NULL) {
            printf("Can not open %s\n", argv[1]);
            quit(ST_USAGE);
        }
    }
    if (argc < 3) {
        printf("Nothing load address\n");
        quit(ST_USAGE);
    }
    ld_adrs = ParseAddress(argv[2]);

    size = measure();
    if (size == -2) {
        printf("File too large: %s\n", argv[1]);
        quit(ST_USAGE);
    }
    if (size < 0) {
        printf("Can not read %s\n", argv[1]);
        quit(ST_IOERR);
    }
    flen = (uint32_t)size;
    remain = flen % BLOCK_LEN;
    pcktnum = flen / BLOCK_LEN + (remain != 0);

    ReportStart(argv[1], ld_adrs, flen);
    RSinit(57600L);
    printf("file size = %lu load address = 0x%lx\n", (unsigned long)flen, (unsigned long)ld_adrs);

    printf("Send start ID...\n");
    if (!ConectCheck(DAT_ID))
        printf("conect error!\n");
    printf("Send load address...\n");
    if (!SendLongData(ld_adrs))
        printf("Can not send load address!\n");
    printf("Send file size...\n");
    if (!SendLongData(flen))
        printf("Can not send file size!\n");

    printf("Send packet data...\n");
    i = 0;
    while (i < pcktnum) {
        ShowProgress(i, pcktnum, flen);
        chlen = (i == pcktnum - 1 && remain != 0) ? remain : BLOCK_LEN;
        sum = read_block(i, chlen);
        if (sum < 0) {
            printf("Can not read %s\n", argv[1]);
            quit(ST_IOERR);
        }
        sts = PacketWrite(chlen, (unsigned)sum, buf);
        if (sts == BLOCK_OK_ID)
            i++;
    }
    printf("Data transfer finished.\n");

    if (RSgetch() == DONE_ID) {
        printf("complete!\n");
        quit(ST_COMPLETE);
    }
    printf("Download failed\n");
    quit(ST_FAILED);
    return ST_FAILED;
}
