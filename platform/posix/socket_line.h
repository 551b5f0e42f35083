// A raw TCP byte stream as a line (socket://host:port): no settings, no modem lines.
#pragma once

#include <memory>
#include <string>

#include "fd_line.h"

namespace kestrow {

// Connects to host:number, trying each address the name resolves to, each for at most
// CONNECT_TIMEOUT_MS; ends the program with "Can not open port" (port as the user typed it)
// when none answers. Returns a non-blocking socket with TCP_NODELAY set.
constexpr int CONNECT_TIMEOUT_MS = 5000;
int connect_tcp(const std::string &port, const std::string &host, uint16_t number);

class SocketLine : public FdLine {
public:
    static std::unique_ptr<SocketLine> open(const std::string &port, const std::string &host, uint16_t number);

    void configure(const LineSettings &) override {}
    void set_control(bool, bool) override {}
    // Nothing tells us the far side's CTS: it reads as on.
    uint8_t modem_status() override { return MODEM_CTS; }
    bool live_modem_lines() const override { return false; }
    bool fixed_modem_lines() const override { return true; }
    std::size_t send(const uint8_t *p, std::size_t n) override;
    std::size_t receive(uint8_t *p, std::size_t n) override;

protected:
    explicit SocketLine(int fd) : FdLine(fd) {}

    // Non-blocking; -1 with why set when the connection has failed or closed.
    long send_some(const uint8_t *p, std::size_t n, std::string &why);
    long receive_some(uint8_t *p, std::size_t n, std::string &why);
};

}  // namespace kestrow
