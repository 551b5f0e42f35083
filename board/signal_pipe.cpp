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

extern "C" void on_signal(int sig)
{
    int saved = errno;
    const auto byte = (unsigned char)sig;
    // A full pipe has signals enough waiting to be seen.
    ssize_t r = write(g_write, &byte, 1);
    (void)r;
    errno = saved;
}

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

SignalPipe::SignalPipe(std::initializer_list<int> sigs) : sigs_(sigs)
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
    for (int sig : sigs_)
        sigaction(sig, &sa, nullptr);
}

SignalPipe::~SignalPipe()
{
    for (int sig : sigs_)
        signal(sig, SIG_DFL);
    g_write = -1;
    close(read_);
    close(write_);
}

std::vector<int> SignalPipe::take() const
{
    std::vector<int> came;
    unsigned char buf[64];
    for (ssize_t n; (n = read(read_, buf, sizeof buf)) > 0;)
        came.insert(came.end(), buf, buf + n);
    return came;
}

}  // namespace kestrow::board
