// DOSBox's nullmodem serial line (its COM1 over TCP), from the board's end, in the default
// non-transparent mode, which carries the modem lines in band:
//   FF FF         a data byte FF, both ways
//   FF xx         from DOSBox, its line state: bit 0 RTS, bit 1 DTR, bit 2 break; sent on
//                 connect and whenever the program changes them
//   FF xx         to DOSBox, ours: bit 0 CTS, bit 1 DSR, bit 2 break
// DOSBox reads CTS and DSR as off until the peer first sends a line state.
#pragma once

#include "line_codec.h"

namespace kestrow::board {

class NullModemCodec : public LineCodec {
public:
    static constexpr uint8_t ESCAPE = 0xFF;
    enum : uint8_t { IN_RTS = 0x01, IN_DTR = 0x02, IN_BREAK = 0x04 };  // from DOSBox
    enum : uint8_t { OUT_CTS = 0x01, OUT_DSR = 0x02 };                 // to DOSBox

    void take(const uint8_t *p, std::size_t n, LineSink &sink) override;
    void put(const uint8_t *p, std::size_t n) override;
    // The board drives CTS only: DSR and break stay off.
    void set_cts(bool on) override;

    // True when the bytes so far end in an escape whose second byte is still to come.
    bool mid_escape() const { return escaped_; }

private:
    void line_state(uint8_t state, LineSink &sink);

    bool escaped_ = false;
    uint8_t state_ = 0;  // DOSBox's last line state: all off until it says otherwise
};

}  // namespace kestrow::board
