#include "socket_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "../uart/fail.h"

namespace kestrow {

namespace {

// Waits for a non-blocking connect; 0 or the errno it ended with.
int finish_connect(int fd)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int n = poll(&p, 1, left.count() > 0 ? (int)left.count() : 0);
        if (n == 0)
            return ETIMEDOUT;
        if (n > 0)
            break;
        if (errno != EINTR)
            return errno;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

int try_connect(const addrinfo &a, std::string &why)
{
    int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) {
        why = system_reason(errno);
        return -1;
    }
    int err = connect(fd, a.ai_addr, a.ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS)
        err = finish_connect(fd);
    if (err != 0) {
        close(fd);
        why = system_reason(err);
        if (err == ETIMEDOUT)
            why += " (no answer in " + std::to_string(CONNECT_TIMEOUT_MS / 1000) + " s)";
        return -1;
    }
    // Every message is short and waits for its answer: never hold one back to fill a segment.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

int connect_tcp(const std::string &port, const std::string &host, uint16_t number)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(number).c_str(), &hints, &list);
    if (rc != 0)
        fail_open(port, rc == EAI_SYSTEM ? system_reason(errno) : gai_strerror(rc));
    std::string why;
    int fd = -1;
    for (const addrinfo *a = list; a != nullptr && fd < 0; a = a->ai_next)
        fd = try_connect(*a, why);
    freeaddrinfo(list);
    if (fd < 0)
        fail_open(port, why);
    return fd;
}

std::unique_ptr<SocketLine> SocketLine::open(const std::string &port, const std::string &host, uint16_t number)
{
    return std::unique_ptr<SocketLine>(new SocketLine(connect_tcp(port, host, number)));
}

long SocketLine::send_some(const uint8_t *p, std::size_t n, std::string &why)
{
    for (;;) {
        // MSG_NOSIGNAL: a server that has gone must give an error here, not a SIGPIPE.
        ssize_t r = ::send(fd(), p, n, MSG_NOSIGNAL);
        if (r >= 0)
            return (long)r;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR) {
            why = errno == EPIPE ? "the server closed the connection" : system_reason(errno);
            return -1;
        }
    }
}

long SocketLine::receive_some(uint8_t *p, std::size_t n, std::string &why)
{
    for (;;) {
        ssize_t r = ::recv(fd(), p, n, 0);
        if (r > 0)
            return (long)r;
        if (r == 0) {
            why = "the server closed the connection";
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

std::size_t SocketLine::send(const uint8_t *p, std::size_t n)
{
    std::string why;
    long r = send_some(p, n, why);
    if (r < 0)
        fail_port(why);
    return (std::size_t)r;
}

std::size_t SocketLine::receive(uint8_t *p, std::size_t n)
{
    std::string why;
    long r = receive_some(p, n, why);
    if (r < 0)
        fail_port(why);
    return (std::size_t)r;
}

}  // namespace kestrow
