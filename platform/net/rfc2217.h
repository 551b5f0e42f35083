// The client side of RFC 2217 (Telnet COM Port Control), as pure byte work: the socket
// layer hands in what the server sent and writes out what this queues.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../line/line.h"
#include "rfc2217_codes.h"
#include "telnet.h"

namespace kestrow::rfc2217 {

// The modem state changes we ask to hear of: CTS and its change bit. pyserial's server
// sends nothing when the masked state is zero, so without the change bit it would never
// report CTS going off.
constexpr uint8_t MODEMSTATE_MASK = MODEM_CTS | MODEM_DELTA_CTS;

class Client : private telnet::Handler {
public:
    // Queues the options; the port commands (no flow control, DTR and RTS off, the modem
    // state mask, and later the line settings) wait until the server takes the option.
    Client();

    // What the server sent: data bytes go to data (room for n), the rest is handled here
    // and its answers queued. Returns the number of data bytes.
    std::size_t receive(const uint8_t *in, std::size_t n, uint8_t *data);
    void send(const uint8_t *p, std::size_t n);
    void configure(const LineSettings &s);
    // Queues SET-CONTROL for the lines that change. No answer is awaited: ser2net sends
    // none for DTR and RTS.
    void set_control(bool dtr, bool rts);
    // Asks the server to report its modem state now (pyserial's poll_modem): for servers
    // that report only when asked.
    void request_modem_state() { command(NOTIFY_MODEMSTATE, 0, 0); }

    // Bytes for the server, in order; the socket layer erases what it has written.
    std::vector<uint8_t> &output() { return out_; }
    // The server has taken the COM port option: commands can be sent.
    bool agreed() const { return options_.on(true, telnet::OPT_COM_PORT); }
    // The modem state from the last NOTIFY-MODEMSTATE (MODEM_* bits), once one has come.
    bool modem_state_known() const { return modem_known_; }
    uint8_t modem_state() const { return modem_; }
    // The server has answered the latest rate asked (with that rate or not: fault says).
    bool rate_answered() const { return settings_[0].outstanding == 0; }
    // Why the server cannot serve this download, or empty.
    const std::string &fault() const { return fault_; }

private:
    struct Setting {
        uint8_t cmd;
        std::size_t size;  // bytes in the value
        uint32_t asked;
        unsigned outstanding;  // requests not yet answered
    };

    void negotiation(uint8_t verb, uint8_t option) override;
    void subnegotiation(uint8_t option, const uint8_t *value, std::size_t n, bool truncated) override;
    void command(uint8_t cmd, uint32_t value, std::size_t size);
    void answered(Setting &s, const uint8_t *value, std::size_t n);
    void control(uint8_t value) { command(SET_CONTROL, value, 1); }

    telnet::Decoder decoder_;
    telnet::Options options_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> deferred_;  // port commands queued before the server agreed
    std::array<Setting, 4> settings_;
    bool dtr_ = false, rts_ = false;
    bool modem_known_ = false;
    uint8_t modem_ = 0;
    std::string fault_;
};

}  // namespace kestrow::rfc2217
