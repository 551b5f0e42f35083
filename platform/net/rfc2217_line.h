// A serial port on a network server, over RFC 2217 (rfc2217://host:port).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "port_name.h"
#include "rfc2217.h"
#include "socket_line.h"

namespace kestrow {

class Rfc2217Line : public SocketLine {
public:
    // How long the server has, after the connection, to take the COM port option and to
    // send its first modem state, unless the port string says (timeout=SECONDS); never
    // longer than KESTROW_TIMEOUT.
    static constexpr int OPEN_TIMEOUT_MS = 3000;
    // With poll_modem, the modem state is asked for when the last request is this old, as
    // pyserial asks when its copy is older than that.
    static constexpr int POLL_MS = 300;

    // Connects and negotiates; ends the program with "Can not open port" when the server
    // does not serve RFC 2217 or, with need_modem_state, sends no modem state in time.
    // configure() waits as long for the server to answer the rate with the rate asked.
    static std::unique_ptr<Rfc2217Line> open(const std::string &port, const std::string &host, uint16_t number,
                                             bool need_modem_state, const PortOptions &options = {});

    void configure(const LineSettings &s) override;
    void set_control(bool dtr, bool rts) override;
    // CTS and the rest as the server last reported them: over a network, never more than
    // that. Costs no system call, so the driver can look before every byte.
    uint8_t modem_status() override;
    // A change of the server's modem state always comes with input on the socket.
    bool live_modem_lines() const override { return false; }
    bool fixed_modem_lines() const override { return false; }
    std::size_t send(const uint8_t *p, std::size_t n) override;
    std::size_t receive(uint8_t *p, std::size_t n) override;
    void wait(unsigned events, int timeout_ms) override;

private:
    explicit Rfc2217Line(std::unique_ptr<Tcp> tcp) : SocketLine(std::move(tcp)) {}
    void start(const std::string &port, bool need_modem_state, int timeout_ms);
    void await_rate();
    void take_early_input(const std::string &port);
    void flush_out();
    int poll(int timeout_ms);

    std::string port_;  // as the user named it, for a refusal
    int timeout_ms_ = OPEN_TIMEOUT_MS;
    rfc2217::Client client_;
    std::vector<uint8_t> early_;  // data that came while the options were being settled
    bool polling_ = false;        // poll_modem, and the modem state matters
    std::chrono::steady_clock::time_point next_poll_{};
};

}  // namespace kestrow
