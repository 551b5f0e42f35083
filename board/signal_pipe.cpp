#include "signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrow::board {

namespace {

volatile std::sig_atomic_t g_write = -1;  // the handler's end of the pipe

extern "C" void on_signal(int /*sig*/)
{
    int saved = errno;
    const char byte = 1;
    // A full pipe already says that the signal came.
    ssize_t r = write(g_write, &byte, 1);
    (void)r;
    errno = saved;
}

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

SignalPipe::SignalPipe(int sig) : sig_(sig)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    read_ = fds[0];
    write_ = fds[1];
    for (int fd : fds) {
        nonblocking(fd);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    g_write = write_;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig_, &sa, nullptr);
}

SignalPipe::~SignalPipe()
{
    signal(sig_, SIG_DFL);
    g_write = -1;
    close(read_);
    close(write_);
}

bool SignalPipe::take()
{
    char buf[64];
    bool came = false;
    while (read(read_, buf, sizeof buf) > 0)
        came = true;
    return came;
}

}  // namespace kestrow::board
