#include "socket_line.h"

#include "../uart/fail.h"

namespace kestrow {

std::unique_ptr<SocketLine> SocketLine::open(const std::string &port, const std::string &host, uint16_t number)
{
    return std::make_unique<SocketLine>(connect_tcp(port, host, number));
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
    std::string why;
    long r = tcp_->receive_some(p, n, why);
    if (r < 0)
        fail_port(why);
    return (std::size_t)r;
}

}  // namespace kestrow
