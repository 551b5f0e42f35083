// A host of a test's own on one of kestrow-target's TCP lines, speaking its framing: data
// escaped, RTS and the rate as the line carries them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "board_fixture.h"
#include "platform/net/telnet.h"

namespace kestrow::test {

using namespace telnet;

inline int connect_to(const std::string &where)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)std::stoi(where.substr(where.rfind(':') + 1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A host on a TCP line, speaking its framing: data escaped, RTS as the line carries it.
class RawHost : private Handler {
public:
    RawHost(Line line, const std::string &where) : line_(line), fd_(connect_to(where))
    {
        if (line_ == Line::Rfc2217)
            raw({IAC, WILL, OPT_COM_PORT});
    }
    ~RawHost() override { hang_up(); }
    RawHost(const RawHost &) = delete;
    RawHost &operator=(const RawHost &) = delete;

    bool ok() const { return fd_ >= 0; }
    void hang_up()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    void raw(const Bytes &b) const { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
    void send(const Bytes &data) const
    {
        Bytes framed;
        for (uint8_t b : data) {
            framed.push_back(b);
            if (b == 0xFF && line_ != Line::Tcp)
                framed.push_back(0xFF);
        }
        raw(framed);
    }
    void rts(bool up) const
    {
        if (line_ == Line::NullModem) {
            raw({0xFF, (uint8_t)(up ? 0x01 : 0x00)});
        } else if (line_ == Line::Rfc2217) {
            Bytes sb;
            const uint8_t value[] = {5, (uint8_t)(up ? 11 : 12)};
            put_subnegotiation(sb, OPT_COM_PORT, value, sizeof value);
            raw(sb);
        }
    }
    // The next data byte from the board, or -1 when the line closed or nothing came.
    int receive()
    {
        Deadline end = within(RUN_LIMIT);
        while (data_.empty()) {
            pollfd p{fd_, POLLIN, 0};
            uint8_t buf[512];
            if (poll(&p, 1, ms_until(end)) != 1)
                return -1;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return -1;
            take(buf, (std::size_t)n);
        }
        int b = data_.front();
        data_.pop_front();
        return b;
    }
    // SET-BAUDRATE, as an RFC 2217 client sets the server's port to its rate.
    void rate(uint32_t bps) const
    {
        Bytes sb;
        const uint8_t value[] = {1, (uint8_t)(bps >> 24), (uint8_t)(bps >> 16), (uint8_t)(bps >> 8), (uint8_t)bps};
        telnet::put_subnegotiation(sb, telnet::OPT_COM_PORT, value, sizeof value);
        raw(sb);
    }
    // One message (none for the completion byte) and its answer, as kestrow waits for it.
    int exchange(const Bytes &message)
    {
        send(message);
        rts(true);
        int answer = receive();
        rts(false);
        return answer;
    }

private:
    void take(const uint8_t *p, std::size_t n)
    {
        if (line_ == Line::Rfc2217) {
            Bytes data(n);
            data.resize(decoder_.decode(p, n, data.data(), *this));
            data_.insert(data_.end(), data.begin(), data.end());
            return;
        }
        for (std::size_t i = 0; i < n; i++) {
            bool pair = line_ == Line::NullModem && (escaped_ || p[i] == 0xFF);
            if (!pair || (escaped_ && p[i] == 0xFF))
                data_.push_back(p[i]);
            escaped_ = pair && !escaped_;
        }
    }
    void negotiation(uint8_t, uint8_t) override {}
    void subnegotiation(uint8_t, const uint8_t *, std::size_t, bool) override {}

    Line line_;
    int fd_;
    Decoder decoder_;
    bool escaped_ = false;
    std::deque<uint8_t> data_;
};

}  // namespace kestrow::test
