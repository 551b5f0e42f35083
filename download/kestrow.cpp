/* kestrow: sends a file to a target board's memory over COM1. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../serial/rsdrv.h"
#include "kestrow.h"
#include "status.h"
#include "text.h"

FILE *fp;
char buf[2500]; /* one block, filled by main and sent by PacketWrite */
char DAT_ID[4] = "DAT";

[[noreturn]] static void quit(int status)
{
    if (fp != NULL) {
        fclose(fp);
        fp = NULL;
    }
    EndRun(status);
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

static int starts(const char *s, const char *head)
{
    while (*head != '\0' && *s == *head) {
        s++;
        head++;
    }
    return *head == '\0';
}

static const char *rate_arg; /* -b's value, which wins over KESTROW_BAUD */
static const char RATE_RULE[] = "bit/s from 50 to 100000000, such as 115200";

/* An option, as GNU tools take them: anywhere before "--". "-" alone is a file name, and so
   is anything from a minus and a digit on, which no option is ("-1000" is a bad address). */
static int is_option(const char *arg) { return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9'); }

/* Takes the option at argv[*a] (and its value); --help and --version answer at once. */
static void take_option(int argc, char **argv, int *a, int *fmt)
{
    const char *opt = argv[(*a)++];
    const char *val;
    int rate;

    if (same(opt, "--help") || same(opt, "-h")) {
        ShowUsage(0);
        quit(ST_COMPLETE);
    }
    if (same(opt, "--version") || same(opt, "-V")) {
        printf("kestrow %s\n", KESTROW_VERSION);
        quit(ST_COMPLETE);
    }
    /* -b and -f take a value: the next argument, or after "-b"/"-f" or "--baud="/"--format=". */
    rate = same(opt, "-b") || same(opt, "--baud");
    if (rate || same(opt, "-f") || same(opt, "--format")) {
        if (*a == argc) {
            printf("%s needs a %s: %s\n", ShownText(opt), rate ? "rate" : "format", rate ? RATE_RULE : FormatNames());
            quit(ST_USAGE);
        }
        val = argv[(*a)++];
    } else if (starts(opt, "--format=") || starts(opt, "--baud=")) {
        rate = opt[2] == 'b';
        val = opt + (rate ? 7 : 9);
    } else if (starts(opt, "-f") || starts(opt, "-b")) {
        rate = opt[1] == 'b';
        val = opt + 2;
    } else {
        printf("Unknown option %s (kestrow --help lists them; -- before a FILE that starts with -)\n", ShownText(opt));
        quit(ST_USAGE);
    }
    if (rate) {
        rate_arg = val;
        return;
    }
    *fmt = FormatNamed(val);
    if (*fmt < 0) {
        printf("Unknown format %s: %s\n", ShownText(val), FormatNames());
        quit(ST_USAGE);
    }
}

/* Takes the options wherever they stand before "--" and gathers FILE and ADDRESS, the first two
   of the other arguments (the rest are ignored); returns how many options there were. */
static int take_arguments(int argc, char **argv, int *fmt, const char **operand)
{
    int a = 1, options = 0, n = 0, ended = 0;

    while (a < argc) {
        if (!ended && same(argv[a], "--")) {
            ended = 1;
            options++;
            a++;
        } else if (!ended && is_option(argv[a])) {
            take_option(argc, argv, &a, fmt);
            options++;
        } else {
            if (n < 2)
                operand[n++] = argv[a];
            a++;
        }
    }
    return options;
}

/* The line rate: -b's, else KESTROW_BAUD's (empty is unset), else 57600. A malformed one ends
   the run before the port is touched. */
static long line_rate(void)
{
    const char *text = rate_arg, *env = getenv("KESTROW_BAUD");
    long bps;

    if (text == NULL)
        text = env != NULL && *env != '\0' ? env : "57600";
    bps = ParseRate(text);
    if (bps == 0) {
        printf("Bad line rate%s: %s (%s)\n", text == rate_arg ? "" : " in KESTROW_BAUD", ShownText(text), RATE_RULE);
        quit(ST_USAGE);
    }
    return bps;
}

/* Reads block i into buf and returns the sum of its bytes; -1 when the file fails us. */
static long read_block(uint32_t i, unsigned chlen)
{
    uint32_t offset = i * BLOCK_LEN;
    uint16_t sum = 0;
    unsigned j;

    if (fseek(fp, (long)offset, SEEK_SET) != 0 || fread(buf, 1, chlen, fp) != chlen)
        return -1; /* shrunk or unreadable: never send filler as data */
    for (j = 0; j < chlen; j++)
        sum = (uint16_t)(sum + (signed char)buf[j]);
    return sum & 0xFF;
}

static struct DataImage img;

/* The link operations answer whether the board took the header. */
static int told_header(uint32_t which, int taken)
{
    Told(TOLD_HEADER, which, taken ? 1 : 0);
    return taken;
}

static void send_headers(uint32_t ld_adrs, uint32_t flen)
{
    printf("Send start ID...\n");
    Told(TOLD_PHASE, PHASE_HEADERS, 0);
    if (!told_header(0, ConectCheck(DAT_ID)))
        printf("conect error!\n");
    printf("Send load address...\n");
    if (!told_header(1, SendLongData(ld_adrs)))
        printf("Can not send load address!\n");
    printf("Send file size...\n");
    if (!told_header(2, SendLongData(flen)))
        printf("Can not send file size!\n");
}

/* Each block until the board takes it. */
static void send_blocks(const char *path, uint32_t flen)
{
    uint32_t remain = flen % BLOCK_LEN, pcktnum = flen / BLOCK_LEN + (remain != 0), i = 0;
    unsigned chlen;
    long sum;
    int sts;

    printf("Send packet data...\n");
    Told(TOLD_PHASE, PHASE_DATA, 0);
    while (i < pcktnum) {
        chlen = (i == pcktnum - 1 && remain != 0) ? (unsigned)remain : BLOCK_LEN;
        sum = read_block(i, chlen);
        if (sum < 0) {
            printf("Can not read %s\n", ShownText(path));
            quit(ST_IOERR);
        }
        sts = PacketWrite(chlen, (unsigned)sum, buf);
        Told(TOLD_BLOCK, i, sts);
        if (sts == BLOCK_OK_ID)
            i++;
    }
}

static void await_done(void)
{
    int done;

    printf("Data transfer finished.\n");
    Told(TOLD_PHASE, PHASE_END, 0);
    done = (unsigned char)RSgetch();
    Told(TOLD_DONE, 0, done);
    if (done == DONE_ID) {
        printf("complete!\n");
        quit(ST_COMPLETE);
    }
    printf("Download failed\n");
    quit(ST_FAILED);
}

/* The file, or the reason it cannot be sent, and the end. */
static void open_file(const char *path)
{
    fp = OpenData(path, &img);
    if (fp != NULL)
        return;
    if (img.why[0] != '\0') {
        printf("%s\n", ShownText(img.why));
        quit(img.sts);
    }
    printf("Can not open %s\n", ShownText(path));
    if (img.reason[0] != '\0') {
        printf("%s: ", ShownText(path));
        printf("%s\n", ShownText(img.reason));
    }
    quit(ST_USAGE);
}

int main(int argc, char **argv)
{
    uint32_t ld_adrs = 0, flen;
    long size, bps;
    int options;
    const char *operand[2] = {NULL, NULL};
    const char *path, *adrs;

    setvbuf(stdout, NULL, _IOLBF, BUFSIZ);
    img.fmt = FMT_BINARY;
    options = take_arguments(argc, argv, &img.fmt, operand);
    bps = line_rate();
    path = operand[0];
    adrs = operand[1];
    if (path != NULL)
        open_file(path);
    if (path == NULL && options > 0) {
        printf("Nothing to send: no FILE after the options\n");
        quit(ST_USAGE);
    }
    if (adrs == NULL && img.fmt == FMT_BINARY) {
        if (img.why[0] != '\0')
            printf("Nothing load address: %s\n", ShownText(img.why));
        else
            printf("Nothing load address\n");
        if (path == NULL)
            ShowUsage(1);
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
    /* Past 4 GiB the last bytes would have no address: refused as for a file with addresses. */
    if (flen != 0 && ld_adrs + (flen - 1) < ld_adrs) {
        printf("%s (binary): %lu bytes at 0x%lx run past 4 GiB\n", ShownText(path), (unsigned long)flen,
               (unsigned long)ld_adrs);
        quit(ST_USAGE);
    }

    Told(TOLD_SIZE, flen, 0);
    ReportStart(path, ld_adrs, flen, bps);
    RSinit(bps);
    printf("file size = %lu load address = 0x%lx\n", (unsigned long)flen, (unsigned long)ld_adrs);

    send_headers(ld_adrs, flen);
    send_blocks(path, flen);
    await_done();
    return ST_FAILED;
}
