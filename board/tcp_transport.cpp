#include "tcp_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "../platform/posix/portable.h"
#include "nullmodem.h"
#include "rfc2217_server.h"

namespace kestrow::board {

namespace {

constexpr std::size_t READ_CHUNK = 4096;

[[noreturn]] void fail(const std::string &what, int err) { throw std::runtime_error(what + ": " + std::strerror(err)); }

std::string unbracketed(const std::string &text)
{
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
    return text;
}

// The address a listening socket is bound to, as a host writes it.
std::string bound_to(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr *>(&a), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        fail("cannot read the listening address", errno);
    return a.ss_family == AF_INET6 ? std::string("[") + host + "]:" + port : std::string(host) + ":" + port;
}

// Errors of accept() that concern one connection only: the next may be fine.
bool passing(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO ||
           err == EPERM || err == ENETDOWN || err == EHOSTUNREACH || err == ENETUNREACH || err == ETIMEDOUT;
}

}  // namespace

bool numeric_address(const std::string &text)
{
    std::string a = unbracketed(text);
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, a.c_str(), &v4) == 1 || inet_pton(AF_INET6, a.c_str(), &v6) == 1;
}

std::unique_ptr<TcpTransport> TcpTransport::listen(TcpLine kind, const std::string &address, uint16_t port)
{
    std::string host = unbracketed(address);
    std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // The resolver's numeric forms are wider ("127.1", "017.0.0.1" is 15.0.0.1): only
    // what numeric_address() takes is listened on.
    if (!numeric_address(address))
        throw std::runtime_error("cannot listen on " + shown + ": not a numeric IPv4 or IPv6 address");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0)
        throw std::runtime_error("cannot listen on " + shown + ": " + gai_strerror(rc));
    int fd = nonblocking_socket(list->ai_family, SOCK_STREAM, 0);
    int one = 1;
    // Without it a board restarted on the same port waits out the last one's TIME_WAIT.
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, 8) == 0;
    int err = errno;
    freeaddrinfo(list);
    if (!ok) {
        if (fd >= 0)
            close(fd);
        fail("cannot listen on " + shown, err);
    }
    return std::unique_ptr<TcpTransport>(new TcpTransport(kind, fd, bound_to(fd)));
}

TcpTransport::~TcpTransport()
{
    if (host_ >= 0)
        close(host_);
    close(listener_);
}

// RFC 2217 says each change of RTS in order, so its level is what counts, and a client that
// keeps RTS up throughout (terminal programs do) gets every answer. DOSBox can pass a fall
// and the next rise on between two looks, and passes a rise on before the last bytes of the
// message: there each answer waits for a rise of its own, so that the completion byte never
// goes out on the last block's wait, before the host asks for it.
RtsRule TcpTransport::rts_rule() const
{
    switch (kind_) {
    case TcpLine::Raw: return RtsRule::None;
    case TcpLine::Rfc2217: return RtsRule::Level;
    case TcpLine::NullModem: return RtsRule::Edges;
    }
    return RtsRule::None;
}

std::unique_ptr<LineCodec> TcpTransport::make_codec() const
{
    switch (kind_) {
    case TcpLine::Rfc2217: return std::make_unique<Rfc2217Server>();
    case TcpLine::NullModem: return std::make_unique<NullModemCodec>();
    case TcpLine::Raw: break;
    }
    return std::make_unique<RawCodec>();
}

void TcpTransport::set_cts(bool on)
{
    if (host_ < 0 || broken_ || closing_)
        return;
    codec_->set_cts(on);
    flush();
}

std::size_t TcpTransport::send(const uint8_t *p, std::size_t n)
{
    if (host_ < 0 || broken_ || closing_)
        return n;
    if (codec_->output().size() >= OUT_LIMIT)
        return 0;
    codec_->put(p, n);
    flush();
    return n;
}

// send() refuses bytes only while framed output waits for room, and waiting output is
// always watched for room: want_output asks for nothing more.
void TcpTransport::wait(WaitTime timeout, bool /*want_output*/, std::size_t max_bytes, LineSink &sink)
{
    if (host_ >= 0 && broken_) {
        drop_host(sink);
        return;
    }
    pollfd ps[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    pollfd &p = ps[0];
    if (host_ >= 0) {
        // Output waiting means the socket was full: send() takes more once it drains. A host
        // that leaves too much unread is not read from, so its answers stay bounded.
        std::size_t pending = codec_->output().size();
        p = {host_, 0, 0};
        if (max_bytes > 0 && pending < OUT_LIMIT)
            p.events |= POLLIN;
        if (pending > 0)
            p.events |= POLLOUT;
    }
    timespec ts{};
    if (poll_until(ps, 2, wait_timespec(timeout, ts)) < 0) {
        if (errno == EINTR)
            return;
        fail("cannot wait on " + where_, errno);
    }
    if (host_ < 0) {
        if (p.revents & POLLIN)
            accept_host(sink);
        return;
    }
    if (p.revents & POLLOUT)
        flush();
    if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR)))
        read_host(sink, max_bytes);
    else if (p.revents & (POLLHUP | POLLERR))
        broken_ = true;  // reset: what it sent last is lost with the connection anyway
    if (host_ >= 0 && broken_)
        drop_host(sink);
}

void TcpTransport::accept_host(LineSink &sink)
{
    int fd = nonblocking_accept(listener_);
    if (fd < 0) {
        if (passing(errno))
            return;
        fail("cannot take a connection on " + where_, errno);
    }
    // Every message is short and waits for its answer: never hold one back to fill a segment.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    host_ = fd;
    broken_ = closing_ = false;
    codec_ = make_codec();
    sink.line_host(true);
    flush();  // the framing's opening, if it has one
}

void TcpTransport::read_host(LineSink &sink, std::size_t budget)
{
    uint8_t buf[READ_CHUNK];
    while (budget > 0 && codec_->output().size() < OUT_LIMIT) {
        ssize_t r = recv(host_, buf, budget < sizeof buf ? budget : sizeof buf, 0);
        if (r > 0) {
            budget -= (std::size_t)r;
            if (!closing_)
                codec_->take(buf, (std::size_t)r, sink);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        broken_ = true;  // closed, or reset
        return;
    }
    flush();  // the framing's answers to what came
}

void TcpTransport::flush()
{
    std::vector<uint8_t> &out = codec_->output();
    if (closing_)
        out.clear();
    while (!out.empty() && !broken_) {
        ssize_t r = ::send(host_, out.data(), out.size(), SEND_NO_SIGPIPE | MSG_DONTWAIT);
        if (r > 0)
            out.erase(out.begin(), out.begin() + r);
        else if (r < 0 && errno == EINTR)
            continue;
        else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        else
            broken_ = true;
    }
}

bool TcpTransport::hang_up(bool reset)
{
    if (host_ < 0 || broken_ || closing_)
        return true;
    if (reset) {
        // No lingering: the close that the next wait makes sends a reset.
        linger l{1, 0};
        setsockopt(host_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        broken_ = true;
        return true;
    }
    // The end of the stream, then the host's last bytes read and dropped until it closes: a
    // close with bytes unread would be a reset.
    shutdown(host_, SHUT_WR);
    closing_ = true;
    codec_->output().clear();
    return true;
}

void TcpTransport::drop_host(LineSink &sink)
{
    close(host_);
    host_ = -1;
    broken_ = closing_ = false;
    codec_.reset();
    sink.line_host(false);
}

}  // namespace kestrow::board
