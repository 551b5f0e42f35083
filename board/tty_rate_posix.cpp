// POSIX: the standard rates only, by their Bnnn codes.
#include <termios.h>

#include "tty_rate.h"

namespace kestrow::board {

namespace {

struct Code {
    uint32_t bps;
    speed_t code;
};

constexpr Code STANDARD[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

}  // namespace

uint32_t tty_rate(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return 0;
    speed_t code = cfgetospeed(&t);
    for (const Code &c : STANDARD)
        if (c.code == code)
            return c.bps;
    return 0;
}

bool set_tty_rate(int fd, uint32_t bps)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    for (const Code &c : STANDARD)
        if (c.bps == bps)
            return cfsetispeed(&t, c.code) == 0 && cfsetospeed(&t, c.code) == 0 && tcsetattr(fd, TCSANOW, &t) == 0;
    return false;
}

}  // namespace kestrow::board
