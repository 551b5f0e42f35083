// A raw TCP byte stream as a line (socket://host:port): no settings, no modem lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../line/line.h"
#include "tcp.h"

namespace kestrow {

class SocketLine : public Line {
public:
    // Ends the program with "Can not open port" when no address of host takes the
    // connection, and later, at the first input, when the server turns out to speak Telnet.
    static std::unique_ptr<SocketLine> open(const std::string &port, const std::string &host, uint16_t number);
    explicit SocketLine(std::unique_ptr<Tcp> tcp) : tcp_(std::move(tcp)) {}

    void configure(const LineSettings &) override {}
    void set_control(bool, bool) override {}
    // Nothing tells us the far side's CTS: it reads as on.
    uint8_t modem_status() override { return MODEM_CTS; }
    bool live_modem_lines() const override { return false; }
    bool fixed_modem_lines() const override { return true; }
    std::size_t send(const uint8_t *p, std::size_t n) override;
    std::size_t receive(uint8_t *p, std::size_t n) override;
    void wait(unsigned events, int timeout_ms) override
    {
        if ((events & WAIT_INPUT) && !first_.empty())
            return;
        tcp_->wait(events, timeout_ms, true);
    }

protected:
    Tcp &tcp() { return *tcp_; }

private:
    std::size_t first_receive(uint8_t *p, std::size_t n);

    std::unique_ptr<Tcp> tcp_;
    std::string port_;  // as the user gave it, while the first input is to be judged
    bool judged_ = true;
    std::vector<uint8_t> first_;  // the first input, not yet handed on
};

}  // namespace kestrow
