/* kestrow: sends a file to a target board's memory over COM1. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../serial/rsdrv.h"
#include "../serial/status.h"
#include "kestrow.h"
#include "text.h"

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

static int same(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* Answers --help and --version, only as the first argument: anything else there is the data
   file, as it always was ("./--help" sends a file of that name). */
static void answer_asked(int argc, char **argv)
{
    if (argc < 2)
        return;
    if (same(argv[1], "--help") || same(argv[1], "-h")) {
        ShowUsage();
        quit(ST_COMPLETE);
    }
    if (same(argv[1], "--version") || same(argv[1], "-V")) {
        printf("kestrow %s\n", KESTROW_VERSION);
        quit(ST_COMPLETE);
    }
}

static int starts(const char *s, const char *head)
{
    while (*head != '\0' && *s == *head) {
        s++;
        head++;
    }
    return *head == '\0';
}

static const char *const FMT_NAMES[] = {"binary", "ihex", "srec", "elf", "auto"};

static int format_named(const char *name)
{
    int f;

    for (f = FMT_BINARY; f <= FMT_AUTO; f++)
        if (same(name, FMT_NAMES[f]))
            return f;
    return -1;
}

/* Takes the options, which come before FILE ("--" ends them); returns FILE's index. */
static int take_options(int argc, char **argv, int *fmt)
{
    int a = 1;

    while (a < argc && argv[a][0] == '-' && argv[a][1] != '\0') {
        const char *opt = argv[a++];
        const char *val;
        if (same(opt, "--"))
            break;
        if (same(opt, "-f") || same(opt, "--format")) {
            if (a == argc) {
                printf("%s needs a format: binary, ihex, srec, elf or auto\n", ShownText(opt));
                quit(ST_USAGE);
            }
            val = argv[a++];
        } else if (starts(opt, "--format=")) {
            val = opt + 9;
        } else if (starts(opt, "-f")) {
            val = opt + 2;
        } else {
            printf("Unknown option %s (kestrow --help lists them; -- before a FILE that starts with -)\n", ShownText(opt));
            quit(ST_USAGE);
        }
        *fmt = format_named(val);
        if (*fmt < 0) {
            printf("Unknown format %s: binary, ihex, srec, elf or auto\n", ShownText(val));
            quit(ST_USAGE);
        }
    }
    return a;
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

static struct DataImage img;

int main(int argc, char **argv)
{
    uint32_t ld_adrs = 0, flen, pcktnum, i;
    unsigned remain, chlen;
    long size, sum;
    int sts, a, asked;
    const char *path, *adrs;

    setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
    answer_asked(argc, argv);

    img.fmt = FMT_BINARY;
    a = take_options(argc, argv, &img.fmt);
    asked = img.fmt;
    path = a < argc ? argv[a] : NULL;
    adrs = a + 1 < argc ? argv[a + 1] : NULL;
    if (path != NULL) {
        fp = OpenData(path, &img);
        if (fp == NULL) {
            if (img.why[0] != '\0') {
                printf("%s\n", ShownText(img.why));
                quit(img.sts);
            }
            printf("Can not open %s\n", ShownText(path));
            quit(ST_USAGE);
        }
    }
    if (path == NULL && a > 1) {
        printf("Nothing to send: no FILE after the options\n");
        quit(ST_USAGE);
    }
    if (adrs == NULL && img.fmt == FMT_BINARY) {
        if (asked == FMT_AUTO)
            printf("Nothing load address: %s is no Intel HEX, S-record or ELF, so it goes as it is\n", ShownText(path));
        else
            printf("Nothing load address\n");
        quit(ST_USAGE);
    }
    if (adrs != NULL && !ParseAddress(adrs, &ld_adrs)) {
        printf("Bad load address: %s\n", ShownText(adrs));
        quit(ST_USAGE);
    }
    if (img.fmt != FMT_BINARY) {
        /* Never a silent relocation: an address given must be where the image says it goes. */
        if (adrs != NULL && ld_adrs != img.base) {
            printf("Load address 0x%lx given, but %s starts at 0x%lx\n", (unsigned long)ld_adrs, ShownText(path),
                   (unsigned long)img.base);
            quit(ST_USAGE);
        }
        ld_adrs = img.base;
    }

    size = measure();
    if (size == -2) {
        printf("File too large: %s\n", ShownText(path));
        quit(ST_USAGE);
    }
    if (size < 0) {
        printf("Can not read %s\n", ShownText(path));
        quit(ST_IOERR);
    }
    flen = (uint32_t)size;
    remain = flen % BLOCK_LEN;
    pcktnum = flen / BLOCK_LEN + (remain != 0);

    ReportStart(path, ld_adrs, flen);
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
            printf("Can not read %s\n", ShownText(path));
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
