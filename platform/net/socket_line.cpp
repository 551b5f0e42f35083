#include "socket_line.h"

#include <algorithm>

#include "../line/fail.h"
#include "../platform.h"
#include "telnet.h"

namespace kestrow {

namespace {

constexpr std::size_t FIRST_CHUNK = 4096;

// The port string with rfc2217:// in place of its scheme: what the user should have given.
std::string as_rfc2217(const std::string &port)
{
    std::size_t sep = port.find("://");
    return "rfc2217" + (sep == std::string::npos ? "://" + port : port.substr(sep));
}

// IAC, a negotiation verb (WILL, WONT, DO, DONT) and an option: how a Telnet server opens.
bool telnet_opening(const uint8_t *p, std::size_t n)
{
    return n >= 3 && p[0] == telnet::IAC && p[1] >= telnet::WILL && p[1] <= telnet::DONT;
}

}  // namespace

std::unique_ptr<SocketLine> SocketLine::open(const std::string &port, const std::string &host, uint16_t number)
{
    auto line = std::make_unique<SocketLine>(connect_tcp(port, host, number));
    line->port_ = port;
    line->judged_ = false;
    return line;
}

std::size_t SocketLine::send(const uint8_t *p, std::size_t n)
{
    std::string why;
    long r = tcp_->send_some(p, n, why);
    if (r < 0)
        fail_port(why);
    return (std::size_t)r;
}

std::size_t SocketLine::receive(uint8_t *p, std::size_t n)
{
    if (!judged_ || !first_.empty())
        return first_receive(p, n);
    std::string why;
    long r = tcp_->receive_some(p, n, why);
    if (r < 0)
        fail_port(why);
    return (std::size_t)r;
}

// A Telnet server (ser2net's telnet accepter, for one) negotiates the moment it accepts a
// connection, and a client that takes that for a board's answers hangs out of step. kestrow
// speaks first, and a board answers each message with one byte, then waits for the next:
// so the first read, which holds everything that came before kestrow looked, is the server's
// opening when it starts IAC, a verb, an option. A board whose first answer is 0xFF gives
// that one byte and no more, and is not misjudged. Only the first read is judged: later,
// 0xFF is data like any other.
std::size_t SocketLine::first_receive(uint8_t *p, std::size_t n)
{
    if (!judged_) {
        uint8_t raw[FIRST_CHUNK];
        std::string why;
        long r = tcp_->receive_some(raw, sizeof raw, why);
        if (r < 0)
            fail_port(why);
        if (r == 0)
            return 0;
        if (telnet_opening(raw, (std::size_t)r))
            fail_open(port_, "the server speaks Telnet; use " + as_rfc2217(port_));
        judged_ = true;
        first_.assign(raw, raw + r);
    }
    std::size_t k = std::min(n, first_.size());
    std::copy(first_.begin(), first_.begin() + (long)k, p);
    first_.erase(first_.begin(), first_.begin() + (long)k);
    return k;
}

}  // namespace kestrow
