#include "fd_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../line/fail.h"
#include "console.h"
#include "fd_wait.h"

namespace kestrow {

std::string system_reason(int err) { return std::strerror(err); }

FdLine::~FdLine() { close(fd_); }

void FdLine::fail_line(int err) const { fail_port(err == EIO ? hangup_reason() : system_reason(err)); }

std::size_t FdLine::send(const uint8_t *p, std::size_t n)
{
    for (;;) {
        ssize_t r = ::write(fd_, p, n);
        if (r >= 0)
            return (std::size_t)r;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            fail_line(errno);
    }
}

std::size_t FdLine::receive(uint8_t *p, std::size_t n)
{
    for (;;) {
        ssize_t r = ::read(fd_, p, n);
        if (r > 0)
            return (std::size_t)r;
        if (r == 0)
            fail_port(hangup_reason());
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            fail_line(errno);
    }
}

short poll_line(int fd, unsigned events, int timeout_ms, bool keys)
{
    if (keys && (events & WAIT_INPUT) && console_key_waiting())
        return 0;  // the driver's next key test ends the wait
    FdWaitResult r =
        wait_fd(fd, (events & WAIT_INPUT) != 0, (events & WAIT_OUTPUT) != 0, keys ? console_wait_fd() : -1, timeout_ms);
    if (r.key)
        console_ready();
    if (r.line & POLLNVAL)
        fail_port("the line is not open");
    return r.line;
}

void FdLine::wait(unsigned events, int timeout_ms)
{
    short r = poll_line(fd_, events, timeout_ms, true);
    // A hangup with input still waiting is reported by the read that finds the end.
    if ((r & (POLLHUP | POLLERR)) && !(r & POLLIN))
        fail_port(hangup_reason());
}

}  // namespace kestrow
