/* KESTROW --help: COM1 only, no environment, binary files only. */
#include <stdio.h>

#include "../../download/kestrow.h"

void ShowUsage(int brief)
{
    printf("Usage: KESTROW [--] FILE ADDRESS\n");
    if (brief)
        return;
    printf("Sends FILE into the memory of the board on COM1, from ADDRESS (hexadecimal).\n"
           "ERRORLEVEL: 0 complete, 1 the board reported failure, 2 bad command line or\n"
           "file, 3 a key abandoned a wait, 4 port or file failure.\n");
}
