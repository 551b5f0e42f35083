// Reads a data file as kestrow does, through OpenData and the core's access pattern (a seek
// per block of 128, then a byte at a time), and writes the bytes it would send to OUT: the
// same work as `objcopy -O binary`, for bench/formats.py to time beside it.
//   image-read [--blocks] FORMAT FILE OUT       FORMAT: binary, ihex, srec, elf, auto
// Without --blocks it reads in 64 KiB pieces instead: the decoding alone, without the cost of
// the core's byte-at-a-time reads, which is the same for a binary file.
#include <cstdio>
#include <cstring>

#include "download/kestrow.h"

int main(int argc, char **argv)
{
    static DataImage img;
    bool blocks = argc == 5 && std::strcmp(argv[1], "--blocks") == 0;
    if (blocks) {
        argv++;
        argc--;
    }
    if (argc != 4)
        return 2;
    img.fmt = FormatNamed(argv[1]);
    if (img.fmt < 0)
        return 2;
    FILE *in = OpenData(argv[2], &img);
    if (in == nullptr) {
        std::fprintf(stderr, "%s\n", img.why[0] != '\0' ? img.why : "cannot open");
        return 1;
    }
    std::fseek(in, 0, SEEK_END);
    long size = std::ftell(in);
    FILE *out = std::fopen(argv[3], "wb");
    if (out == nullptr)
        return 1;
    if (!blocks) {
        static char chunk[1 << 16];
        std::size_t n;
        std::rewind(in);
        while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            std::fwrite(chunk, 1, n, out);
        bool ok = !std::ferror(in) && std::ftell(in) == size;
        std::fclose(in);
        return std::fclose(out) == 0 && ok ? 0 : 1;
    }
    char block[BLOCK_LEN];
    for (long at = 0; at < size; at += BLOCK_LEN) {
        long n = size - at < BLOCK_LEN ? size - at : BLOCK_LEN;
        if (std::fseek(in, at, SEEK_SET) != 0)
            return 1;
        for (long j = 0; j < n; j++) {
            int c = std::fgetc(in);
            if (c == EOF)
                return 1;
            block[j] = (char)c;
        }
        std::fwrite(block, 1, (std::size_t)n, out);
    }
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
