// A small RFC 2217 (Telnet COM Port Control) server, the board's end of the line, as pure
// byte work over the Telnet codec the host uses too.
//
// It asks for COM-PORT-OPTION from the client (DO) and BINARY both ways, and refuses every
// other option once, never answering an answer. Port commands are taken once the client has
// agreed to COM-PORT-OPTION; each is answered, as the RFC asks, with the value applied:
// rate, data size, parity and stop size as asked when they are valid (the rate goes to the
// board, which hears a host at another rate than its own as a board would), otherwise the
// value in force. RTS changes (SET-CONTROL 11/12) go to the
// board; DTR (8/9), break and settings are noted for its log. The modem state carries CTS
// only; it is sent once the option is agreed and the board has set CTS, and after that on
// every change of a bit that SET-MODEMSTATE-MASK lets through.
#pragma once

#include <array>
#include <cstdint>

#include "line_codec.h"
#include "platform/net/telnet.h"

namespace kestrow::board {

class Rfc2217Server : public LineCodec, private telnet::Handler {
public:
    // Queues the opening requests.
    Rfc2217Server();

    void take(const uint8_t *p, std::size_t n, LineSink &sink) override;
    void put(const uint8_t *p, std::size_t n) override;
    void set_cts(bool on) override;

    // The client has agreed to COM-PORT-OPTION.
    bool agreed() const { return options_.on(false, telnet::OPT_COM_PORT); }

private:
    // A setting with a value range, as SET-DATASIZE, SET-PARITY and SET-STOPSIZE have.
    struct Setting {
        uint8_t cmd, low, high;
        uint8_t value;
    };

    void negotiation(uint8_t verb, uint8_t option) override;
    void subnegotiation(uint8_t option, const uint8_t *value, std::size_t n, bool truncated) override;
    void command(uint8_t cmd, const uint8_t *value, std::size_t n);
    void baud_rate(const uint8_t *value, std::size_t n);
    void setting(Setting &s, const uint8_t *value, std::size_t n);
    void control(uint8_t value);
    void mask(uint8_t cmd, uint8_t &mask, const uint8_t *value, std::size_t n);
    void reply(uint8_t cmd, const uint8_t *value, std::size_t n);
    void reply(uint8_t cmd, uint8_t value)
    {
        const uint8_t v[1] = {value};
        reply(cmd, v, sizeof v);
    }
    void notify();
    void note(const std::string &text);

    telnet::Decoder decoder_;
    telnet::Options options_;
    LineSink *sink_ = nullptr;  // while take() runs
    ByteRun *run_ = nullptr;

    uint32_t baud_ = 57600;
    std::array<Setting, 3> settings_;
    bool dtr_ = false, rts_ = false, break_ = false;
    uint8_t modem_mask_ = 0xFF, line_mask_ = 0;

    bool cts_set_ = false, cts_ = false;  // as the board last set it
    bool reported_ = false;               // a modem state has been sent
    uint8_t last_ = 0;                    // the state it carried
};

}  // namespace kestrow::board
