#include "fd_wait.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kestrow {

FdWaitResult wait_fd_poll(int fd, bool want_input, bool want_output, int key_fd, int timeout_ms)
{
    pollfd p[2] = {{fd, 0, 0}, {key_fd, POLLIN, 0}};
    if (want_input)
        p[0].events |= POLLIN;
    if (want_output)
        p[0].events |= POLLOUT;
    FdWaitResult r;
    if (poll(p, key_fd >= 0 ? 2 : 1, timeout_ms) <= 0)
        return r;
    r.line = p[0].revents;
    r.key = p[1].revents != 0;
    return r;
}

namespace {

using Clock = std::chrono::steady_clock;

bool fits_fd_set(int fd) { return fd < FD_SETSIZE; }

// select() has no hangup of its own: a line that has hung up or failed reads as ready with
// nothing to read (the read would give 0 or the error).
bool nothing_to_read(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) != 0 || n <= 0;
}

}  // namespace

FdWaitResult wait_fd_select(int fd, bool want_input, bool want_output, int key_fd, int timeout_ms)
{
    // An fd_set holds descriptors below FD_SETSIZE only; past it, FD_SET writes out of
    // bounds. Such a descriptor is left to poll(), which works wherever it can wait on it;
    // where it cannot (a tty on macOS), its POLLNVAL ends the download with a port error.
    if (!fits_fd_set(fd) || (key_fd >= 0 && !fits_fd_set(key_fd)))
        return wait_fd_poll(fd, want_input, want_output, key_fd, timeout_ms);
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    // The line is watched for reading even in a wait for room alone, since that is how a
    // hangup shows. Input that has come meanwhile is not what this wait is for: once seen,
    // the line is watched for room only, or the wait would return at once until it is read.
    bool watch_read = true;
    for (;;) {
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        if (watch_read)
            FD_SET(fd, &rd);
        if (want_output)
            FD_SET(fd, &wr);
        if (key_fd >= 0)
            FD_SET(key_fd, &rd);
        timeval tv{}, *limit = nullptr;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            left = std::max(left, std::chrono::microseconds(0));
            tv.tv_sec = (time_t)(left.count() / 1000000);
            tv.tv_usec = (suseconds_t)(left.count() % 1000000);
            limit = &tv;
        }
        FdWaitResult r;
        int n = select(std::max(fd, key_fd) + 1, &rd, &wr, nullptr, limit);
        if (n < 0 && errno == EBADF)
            r.line = POLLNVAL;
        if (n <= 0)
            return r;  // a signal or the time out; a bad descriptor as poll() reports it
        r.key = key_fd >= 0 && FD_ISSET(key_fd, &rd);
        if (FD_ISSET(fd, &rd)) {
            if (want_input) {
                // The read that follows finds an end, as after poll()'s POLLIN on a socket
                // (where an open under way expects to find it).
                r.line |= POLLIN;
            } else if (nothing_to_read(fd)) {
                r.line |= POLLHUP;
            } else if (!FD_ISSET(fd, &wr) && !r.key) {
                watch_read = false;  // input that came while the wait was for room
                continue;
            }
        }
        if (FD_ISSET(fd, &wr))
            r.line |= POLLOUT;
        return r;
    }
}

#ifdef KESTROW_WAIT_SELECT
FdWait wait_fd = wait_fd_select;
#else
FdWait wait_fd = wait_fd_poll;
#endif

}  // namespace kestrow
