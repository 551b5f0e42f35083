#include "nullmodem.h"

#include <cstdio>

namespace kestrow::board {

namespace {

constexpr uint8_t KNOWN = NullModemCodec::IN_RTS | NullModemCodec::IN_DTR | NullModemCodec::IN_BREAK;

}  // namespace

void NullModemCodec::take(const uint8_t *p, std::size_t n, LineSink &sink)
{
    ByteRun run(sink);
    for (std::size_t i = 0; i < n; i++) {
        uint8_t b = p[i];
        if (!escaped_ && b == ESCAPE) {
            escaped_ = true;
        } else if (!escaped_ || b == ESCAPE) {
            escaped_ = false;
            run.add(b);
        } else {
            escaped_ = false;
            run.flush();
            line_state(b, sink);
        }
    }
    run.flush();
}

// Only changes are passed on: DOSBox repeats its state on connect, and an RTS that is
// already up is no rise.
void NullModemCodec::line_state(uint8_t state, LineSink &sink)
{
    uint8_t known = state & KNOWN, changed = known ^ state_;
    state_ = known;
    if (changed & IN_DTR)
        sink.line_note(known & IN_DTR ? "dtr up" : "dtr down");
    if (changed & IN_BREAK)
        sink.line_note(known & IN_BREAK ? "break on" : "break off");
    if (changed & IN_RTS)
        sink.line_rts((known & IN_RTS) != 0);
    if (state != known) {
        char text[64];
        std::snprintf(text, sizeof text, "line state 0x%02x: bits 0x%02x unknown, ignored", state, state & ~KNOWN);
        sink.line_note(text);
    }
}

void NullModemCodec::put(const uint8_t *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        out_.push_back(p[i]);
        if (p[i] == ESCAPE)
            out_.push_back(ESCAPE);
    }
}

void NullModemCodec::set_cts(bool on)
{
    // The two bytes go out together (the socket layer writes the whole buffer at once):
    // DOSBox reads the byte after FF without waiting for it, and takes a missing one as a
    // line state with every bit on.
    out_.insert(out_.end(), {ESCAPE, (uint8_t)(on ? OUT_CTS : 0)});
}

}  // namespace kestrow::board
