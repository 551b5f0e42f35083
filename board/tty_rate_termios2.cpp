// Linux: termios2 carries the rate as a number, whatever code the host set it with (a
// standard Bnnn or BOTHER). <termios.h> must stay out: its struct termios is another one.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "tty_rate.h"

namespace kestrow::board {

namespace {

struct Code {
    uint32_t bps;
    unsigned code;
};

constexpr Code STANDARD[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

uint32_t tty_rate(int fd)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0 || (t.c_cflag & CBAUD) == B0)
        return 0;
    return t.c_ospeed;
}

bool set_tty_rate(int fd, uint32_t bps)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    // A standard rate by its own code, so that a host reading it with tcgetattr() sees it.
    unsigned code = BOTHER;
    for (const Code &c : STANDARD)
        if (c.bps == bps)
            code = c.code;
    t.c_cflag = (t.c_cflag & ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT))) | code;
    t.c_ispeed = t.c_ospeed = bps;
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace kestrow::board
