// The runtime's share of the C library, exercised the way the core uses it. Built for DOS
// against our runtime and for the host against its own C library: both must print the same.
// Arguments: a file of 70000 bytes, byte i being (i * 7 + (i >> 8)) & 0xFF, and a directory.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../../../download/kestrow.h"

namespace {

const long BIG = 70000;

int expected(long i) { return (int)((i * 7 + (i >> 8)) & 0xFF); }

// Reads n bytes from the stream's position and says whether each is the file's own.
bool matches(FILE *f, long from, long n)
{
    for (long i = from; i < from + n; i++) {
        if (fgetc(f) != expected(i))
            return false;
    }
    return true;
}

FILE *open_binary(const char *path)
{
    static DataImage img;
    img.fmt = FMT_BINARY;
    return OpenData(path, &img);
}

void formatting()
{
    int n = printf("%s|%lu|%lx|%ld|%ld|%d|%u|%x|%c|%%\n", "text", 4294967295UL, 0xdeadbeefUL, -2147483647L - 1,
                   2147483647L, -42, 4000000000U, 0xabcdefU, 'Z');
    printf("count %d\n", n);
    printf("zeros %lu %lx %d %u %x %s\n", 0UL, 0UL, 0, 0U, 0U, "");
    printf("%s\n", "a line longer than any buffer a runtime would write out in one piece ----- "
                   "a line longer than any buffer a runtime would write out in one piece -----");
    printf("no newline, then two\n\n");
}

void conversion()
{
    static const char *const text[] = {"1000", "  0x1f", "\t+ff", "0X7fffffff", "ffffffff",         "0x",
                                       "0xg",  "zz",     "",      "12ab cd",    "fffffffffffffffff"};
    for (const char *s : text) {
        char *end;
        unsigned long v = strtoul(s, &end, 16);
        printf("strtoul \"%s\" %lx end %d\n", s, v == (unsigned long)-1 ? 0xFFFFFFFFUL : v, (int)(end - s));
    }
    static const char *const address[] = {
        "1000",  "0x1000", "0X1000", "+1000", " 1000", "\t1000",    "10000h",   "10000zz",
        "-1000", " -5",    "zz",     "0x",    "",      "100000000", "ffffffff", "00000000ffffffff"};
    for (const char *s : address) {
        uint32_t v = 0xDEAD;
        int ok = ParseAddress(s, &v);
        printf("address \"%s\" %d 0x%lx\n", s, ok, (unsigned long)v);
    }
}

// Seeks, then reads n bytes; each step on its own, since the compiler picks the order of arguments.
void seek_read(const char *what, FILE *f, long to, int whence, long from, long n)
{
    int sought = fseek(f, to, whence);
    int same = matches(f, from, n);
    long at = ftell(f);
    printf("%s %d %d at %ld\n", what, sought, same, at);
}

void ends(FILE *f)
{
    int sought = fseek(f, BIG - 3, SEEK_SET);
    int same = matches(f, BIG - 3, 3);
    int first = fgetc(f);
    int second = fgetc(f);
    long at = ftell(f);
    printf("tail %d %d eof %d %d at %ld\n", sought, same, first, second, at);
    sought = fseek(f, BIG + 10, SEEK_SET);
    first = fgetc(f);
    printf("past %d %d\n", sought, first);
}

void streams(const char *big, const char *dir)
{
    FILE *f = open_binary(big);
    if (f == NULL) {
        printf("Can not open %s\n", big);
        return;
    }
    int sought = fseek(f, 0L, SEEK_END);
    printf("end %d at %ld\n", sought, ftell(f));
    seek_read("first", f, 0L, SEEK_SET, 0, 1500);
    seek_read("back", f, 1400L, SEEK_SET, 1400, 300);
    seek_read("far", f, 65536L + 5, SEEK_SET, 65541, 2000);
    seek_read("near", f, 300L, SEEK_SET, 300, 10);
    seek_read("cur", f, 100L, SEEK_CUR, 410, 10);
    seek_read("block", f, 128L * 3, SEEK_SET, 384, 128);
    seek_read("block again", f, 128L * 3, SEEK_SET, 384, 128);
    printf("negative %d\n", fseek(f, -1L, SEEK_SET) != 0);
    ends(f);

    FILE *g = fopen(big, "rb");
    if (g != NULL) {
        seek_read("second", g, 40000L, SEEK_SET, 40000, 700);
        seek_read("first again", f, 2000L, SEEK_SET, 2000, 700);
        seek_read("second again", g, 0L, SEEK_CUR, 40700, 700);
        printf("close %d\n", fclose(g));
    }
    printf("close %d\n", fclose(f));

    printf("missing %d\n", open_binary("NOFILE.BIN") == NULL);
    printf("directory %d\n", open_binary(dir) == NULL);
    printf("buffering %d\n", setvbuf(stdout, NULL, _IOLBF, BUFSIZ));
}

}  // namespace

int main(int argc, char **argv)
{
    printf("args %d", argc);
    for (int i = 1; i < argc; i++)
        printf(" [%s]", argv[i]);
    printf("\n");
    formatting();
    conversion();
    if (argc > 2)
        streams(argv[1], argv[2]);
    exit(3);
}
