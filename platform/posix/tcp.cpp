// TCP connections for the network lines, on POSIX sockets.
#include "../net/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "../../serial/rsdrv.h"
#include "../line/fail.h"
#include "../net/connect_each.h"
#include "../platform.h"
#include "console.h"
#include "fd_line.h"
#include "fd_wait.h"
#include "portable.h"

namespace kestrow {

namespace {

constexpr const char *CLOSED = "the server closed the connection";

class PosixTcp : public Tcp {
public:
    explicit PosixTcp(int fd) : fd_(fd) {}
    ~PosixTcp() override { close(fd_); }
    PosixTcp(const PosixTcp &) = delete;
    PosixTcp &operator=(const PosixTcp &) = delete;

    long send_some(const uint8_t *p, std::size_t n, std::string &why) override;
    long receive_some(uint8_t *p, std::size_t n, std::string &why) override;
    void wait(unsigned events, int timeout_ms, bool keys) override;

private:
    int fd_;
};

long PosixTcp::send_some(const uint8_t *p, std::size_t n, std::string &why)
{
    for (;;) {
        // A server that has gone must give an error here, not a SIGPIPE.
        ssize_t r = ::send(fd_, p, n, SEND_NO_SIGPIPE);
        if (r >= 0)
            return (long)r;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR) {
            why = errno == EPIPE ? CLOSED : system_reason(errno);
            return -1;
        }
    }
}

long PosixTcp::receive_some(uint8_t *p, std::size_t n, std::string &why)
{
    for (;;) {
        ssize_t r = ::recv(fd_, p, n, 0);
        if (r > 0) {
            // Every answer is waited for: a delayed ACK would hold a server's second segment
            // (pyserial's server writes an answer in two) for about 40 ms a block. Linux
            // forgets QUICKACK after a while, so it is asked for again after each read.
            quick_ack(fd_);
            return (long)r;
        }
        if (r == 0) {
            why = CLOSED;
            return -1;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR) {
            why = system_reason(errno);
            return -1;
        }
    }
}

void PosixTcp::wait(unsigned events, int timeout_ms, bool keys)
{
    short r = poll_line(fd_, events, timeout_ms, keys);
    // An end or an error with input asked for is told by the receive that finds it.
    if (!(r & (POLLHUP | POLLERR)) || (r & POLLIN))
        return;
    int err = 0;
    socklen_t len = sizeof err;
    fail_port(getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0 ? system_reason(err) : CLOSED);
}

// Waits for a non-blocking connect for at most limit_ms, watching the console as every wait
// on the line does; 0 or the errno it ended with.
int finish_connect(int fd, int limit_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        if (console_key(true))
            RSabort(CONNECT_ABANDONED);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        FdWaitResult r = wait_fd(fd, false, true, console_wait_fd(), (int)left.count());
        if (r.key)
            console_ready();
        if (r.line != 0)
            break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

int try_connect(const addrinfo &a, int limit_ms, Attempted &tried)
{
    int fd = nonblocking_socket(a.ai_family, a.ai_socktype, a.ai_protocol);
    if (fd < 0) {
        tried.why = system_reason(errno);
        return -1;
    }
    int err = connect(fd, a.ai_addr, a.ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS)
        err = finish_connect(fd, limit_ms);
    if (err != 0) {
        close(fd);
        tried.why = system_reason(err);
        tried.no_answer = err == ETIMEDOUT;
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

std::unique_ptr<Tcp> connect_tcp(const std::string &port, const std::string &host, uint16_t number)
{
    int fd = connect_each(port, host, number, -1, try_connect, [](int rc) {
        return rc == EAI_SYSTEM ? system_reason(errno) : std::string(gai_strerror(rc));
    });
    return std::make_unique<PosixTcp>(fd);
}

}  // namespace kestrow
