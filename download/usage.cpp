/* kestrow --help, for the builds with a port to choose (POSIX, Windows). The build names its
   own serial devices (KESTROW_DEVICE_EXAMPLE, KESTROW_DEFAULT_PORT). */
#include <stdio.h>

#include "kestrow.h"

static const char USAGE[] = "Usage: kestrow [--format FORMAT] [--] FILE [ADDRESS]\n";

void ShowUsage(int brief)
{
    fputs(USAGE, stdout);
    if (brief) {
        fputs("kestrow --help lists the options and settings\n", stdout);
        return;
    }
    fputs("       kestrow --help | --version\n"
          "Sends FILE into the memory of the target board on a serial line, from\n"
          "ADDRESS (hexadecimal: 10000, 0x10000 or 10000h); the exit status tells how\n"
          "it went.\n"
          "\n"
          "  -b, --baud RATE      the line rate in bit/s (default 57600), such as\n"
          "                       115200; a line that cannot run it is refused\n"
          "  -f, --format FORMAT  what FILE holds: binary (the default: its bytes are\n"
          "                       sent as they are, and ADDRESS is required), ihex\n"
          "                       (Intel HEX), srec (Motorola S-record), elf, or auto\n"
          "                       (chosen from the content). With ihex, srec and elf\n"
          "                       the image goes where the file says: ADDRESS may be\n"
          "                       left out, and if given must be its lowest address\n"
          "  --                   ends the options: FILE may then start with -\n"
          "                       (options may stand anywhere before it)\n"
          "  -h, --help           show this and exit\n"
          "  -V, --version        show the version and exit\n"
          "\n"
          "Environment:\n"
          "  KESTROW_PORT=PORT          the line: a serial device (" KESTROW_DEVICE_EXAMPLE "),\n"
          "                             rfc2217://HOST:PORT or socket://HOST:PORT;\n"
          "                             default the first serial port (" KESTROW_DEFAULT_PORT ")\n"
          "  KESTROW_BAUD=RATE          the line rate, when -b is not given\n"
          "  KESTROW_CTS=ignore         send without the board's CTS (three-wire cables)\n"
          "  KESTROW_TIMEOUT=SECONDS    give up a wait on the line after SECONDS\n"
          "  KESTROW_PROGRESS=auto|off  the status line on a terminal, or never\n"
          "  KESTROW_REPORT=FILE        write what happened to FILE\n"
          "\n"
          "Exit status: 0 complete, 1 the board reported failure, 2 bad command line or\n"
          "file, 3 a key abandoned a wait, 4 port or file failure, 5 timed out.\n"
          "More in: man kestrow\n",
          stdout);
}
