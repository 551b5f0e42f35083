// Telnet decoding written from RFC 854's rules alone, over a whole buffer at once, for the
// fuzz targets to hold the streaming decoder against. Commands are parsed by looking ahead
// instead of by a state machine, so the two share no structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/net/telnet.h"

namespace kestrow::fuzz {

struct TelnetEvent {
    enum Kind { DATA, NEGOTIATION, SUBNEGOTIATION } kind;
    uint8_t a = 0;               // the data byte, the verb, or the option
    uint8_t b = 0;               // the option of a negotiation
    std::vector<uint8_t> value;  // a sub-negotiation's bytes, unescaped, at most MAX_SUBNEG
    bool truncated = false;

    bool operator==(const TelnetEvent &o) const
    {
        return kind == o.kind && a == o.a && b == o.b && value == o.value && truncated == o.truncated;
    }
};

struct TelnetDecoding {
    std::vector<TelnetEvent> events;  // in stream order
    bool unfinished = false;          // the input ends inside a command
};

inline TelnetDecoding telnet_reference(const uint8_t *in, std::size_t n)
{
    using namespace kestrow::telnet;
    TelnetDecoding out;
    std::size_t i = 0;
    auto data = [&](uint8_t b) { out.events.push_back({TelnetEvent::DATA, b, 0, {}, false}); };
    while (i < n) {
        if (in[i] != IAC) {
            data(in[i++]);
            continue;
        }
        // in[i] is an IAC; cmd is the byte that says what it is.
        std::size_t cmd = i + 1;
        for (;;) {
            if (cmd >= n) {
                out.unfinished = true;
                return out;
            }
            uint8_t c = in[cmd];
            if (c == IAC) {
                data(IAC);
                i = cmd + 1;
            } else if (c >= WILL) {
                if (cmd + 1 >= n) {
                    out.unfinished = true;
                    return out;
                }
                out.events.push_back({TelnetEvent::NEGOTIATION, c, in[cmd + 1], {}, false});
                i = cmd + 2;
            } else if (c == SB) {
                // IAC SB option value... IAC SE, the value's IACs doubled. Any other command
                // inside it abandons it and is taken as itself.
                if (cmd + 1 >= n) {
                    out.unfinished = true;
                    return out;
                }
                std::vector<uint8_t> value;
                std::size_t k = cmd + 2;
                bool abandoned = false;
                for (;;) {
                    if (k >= n || (in[k] == IAC && k + 1 >= n)) {
                        out.unfinished = true;
                        return out;
                    }
                    if (in[k] != IAC) {
                        value.push_back(in[k++]);
                    } else if (in[k + 1] == IAC) {
                        value.push_back(IAC);
                        k += 2;
                    } else if (in[k + 1] == SE) {
                        break;
                    } else {
                        abandoned = true;
                        break;
                    }
                }
                if (abandoned) {
                    cmd = k + 1;
                    continue;
                }
                TelnetEvent e{TelnetEvent::SUBNEGOTIATION, in[cmd + 1], 0, value, value.size() > MAX_SUBNEG};
                if (e.truncated)
                    e.value.resize(MAX_SUBNEG);
                out.events.push_back(e);
                i = k + 2;
            } else {
                i = cmd + 1;  // a command with nothing for us, or a stray byte after IAC
            }
            break;
        }
    }
    return out;
}

}  // namespace kestrow::fuzz
