// The command line as argc and argv, and the end of the process.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "../../download/status.h"

#include "dos.h"

namespace {

constexpr unsigned TAIL_MAX = 127;
// DOS cuts a longer command line to this many characters (or says 127 and keeps the rest
// elsewhere): a tail this long may be cut, and an address cut short loads elsewhere.
constexpr unsigned TAIL_CUT = 126;
constexpr int ARGS_MAX = 64;  // a tail of 127 characters holds no more

char text[TAIL_MAX + 1];
char program[] = "";

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" {

extern unsigned char dos_psp_tail[];  // placed by the linker script
volatile uint8_t dos_break;
char *dos_argv[ARGS_MAX + 2];

// Splits the tail at blanks; double quotes keep blanks in an argument and are dropped.
int dos_args(void)
{
    if (dos_psp_tail[0] >= TAIL_CUT) {
        printf("Command line too long: DOS keeps %u characters, and may have cut it short\n", TAIL_CUT - 1);
        exit(ST_USAGE);
    }
    const unsigned char *in = dos_psp_tail + 1;
    const unsigned char *stop = in + (dos_psp_tail[0] < TAIL_MAX ? dos_psp_tail[0] : TAIL_MAX);
    char *out = text;
    int argc = 0;
    dos_argv[argc++] = program;
    for (;;) {
        while (in < stop && blank(*in))
            in++;
        if (in == stop || argc > ARGS_MAX)
            break;
        dos_argv[argc++] = out;
        for (bool quoted = false; in < stop && (quoted || !blank(*in)); in++) {
            if (*in == '"')
                quoted = !quoted;
            else
                *out++ = (char)*in;
        }
        *out++ = '\0';
    }
    dos_argv[argc] = nullptr;
    return argc;
}

}  // extern "C"

void exit(int status) { dos_exit((uint8_t)status); }
