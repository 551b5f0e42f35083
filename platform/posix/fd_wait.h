// The one place a POSIX wait sleeps: on a line's descriptor and the console's together.
// Two ways to do it, chosen by the build (KESTROW_WAIT_SELECT): poll(), and select() for
// systems whose poll() cannot wait on devices (macOS answers POLLNVAL for a tty). Both are
// always compiled, so that the Linux tests run the one macOS uses as well.
#pragma once

namespace kestrow {

// What one wait saw: the line's events as poll() names them (POLLIN, POLLOUT, POLLHUP,
// POLLERR, POLLNVAL), and whether the console's descriptor became ready.
struct FdWaitResult {
    short line = 0;
    bool key = false;
};

// Sleeps until fd has input (want_input) or room (want_output), fd has hung up or failed,
// key_fd (when >= 0) is readable, or timeout_ms passes (-1: no limit). A signal ends the
// wait early with nothing seen; the caller looks again either way.
using FdWait = FdWaitResult (*)(int fd, bool want_input, bool want_output, int key_fd, int timeout_ms);

FdWaitResult wait_fd_poll(int fd, bool want_input, bool want_output, int key_fd, int timeout_ms);
FdWaitResult wait_fd_select(int fd, bool want_input, bool want_output, int key_fd, int timeout_ms);

// The build's choice; tests may put the other one in its place.
extern FdWait wait_fd;

}  // namespace kestrow
