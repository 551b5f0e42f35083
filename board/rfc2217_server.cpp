#include "rfc2217_server.h"

#include <cstdio>
#include <string>

#include "platform/line/line.h"
#include "platform/net/rfc2217_codes.h"

namespace kestrow::board {

namespace {

using namespace telnet;
using namespace rfc2217;

constexpr char SIGNATURE_TEXT[] = "kestrow-target";

std::string setting_text(uint8_t cmd, uint8_t v)
{
    static const char *const PARITY[] = {"none", "odd", "even", "mark", "space"};
    static const char *const STOP[] = {"1", "2", "1.5"};
    switch (cmd) {
    case SET_DATASIZE: return "data bits " + std::to_string(v);
    case SET_PARITY: return std::string("parity ") + PARITY[v - 1];
    default: return std::string("stop bits ") + STOP[v - 1];
    }
}

}  // namespace

Rfc2217Server::Rfc2217Server()
    : options_({OPT_BINARY, OPT_SGA}, {OPT_BINARY, OPT_SGA, OPT_COM_PORT}), settings_{{{SET_DATASIZE, 5, 8, 8},
                                                                                       {SET_PARITY, 1, 5, 1},
                                                                                       {SET_STOPSIZE, 1, 3, 1}}}
{
    options_.request(DO, OPT_COM_PORT, out_);
    options_.request(WILL, OPT_BINARY, out_);
    options_.request(DO, OPT_BINARY, out_);
}

void Rfc2217Server::take(const uint8_t *p, std::size_t n, LineSink &sink)
{
    ByteRun run(sink);
    sink_ = &sink;
    run_ = &run;
    // A byte at a time, so that a command is passed on after the data before it.
    for (std::size_t i = 0; i < n; i++) {
        uint8_t b = 0;
        if (decoder_.decode(p + i, 1, &b, *this) == 1)
            run.add(b);
    }
    run.flush();
    sink_ = nullptr;
    run_ = nullptr;
}

void Rfc2217Server::put(const uint8_t *p, std::size_t n) { put_data(out_, p, n); }

void Rfc2217Server::set_cts(bool on)
{
    cts_set_ = true;
    cts_ = on;
    notify();
}

void Rfc2217Server::note(const std::string &text)
{
    run_->flush();
    sink_->line_note(text);
}

void Rfc2217Server::negotiation(uint8_t verb, uint8_t option)
{
    bool was_agreed = agreed();
    options_.receive(verb, option, out_);
    if (!was_agreed && agreed())
        notify();  // the state on connect, if the board has set it
}

void Rfc2217Server::subnegotiation(uint8_t option, const uint8_t *value, std::size_t n, bool truncated)
{
    if (option != OPT_COM_PORT || n == 0)
        return;  // nothing of ours
    if (truncated)
        note("COM-PORT command " + std::to_string(value[0]) + " too long: ignored");
    else if (!agreed())
        note("COM-PORT command " + std::to_string(value[0]) + " before the option was agreed: ignored");
    else
        command(value[0], value + 1, n - 1);
}

void Rfc2217Server::command(uint8_t cmd, const uint8_t *value, std::size_t n)
{
    switch (cmd) {
    case SIGNATURE:
        if (n == 0)
            reply(SIGNATURE, reinterpret_cast<const uint8_t *>(SIGNATURE_TEXT), sizeof SIGNATURE_TEXT - 1);
        break;
    case SET_BAUDRATE: baud_rate(value, n); break;
    case SET_DATASIZE: setting(settings_[0], value, n); break;
    case SET_PARITY: setting(settings_[1], value, n); break;
    case SET_STOPSIZE: setting(settings_[2], value, n); break;
    case SET_CONTROL:
        if (n == 1)
            control(value[0]);
        break;
    case SET_LINESTATE_MASK: mask(cmd, line_mask_, value, n); break;
    case SET_MODEMSTATE_MASK: mask(cmd, modem_mask_, value, n); break;
    case PURGE_DATA:
        // Nothing waits to be purged: the board takes each byte as it comes.
        if (n == 1 && value[0] >= 1 && value[0] <= 3)
            reply(PURGE_DATA, value[0]);
        break;
    default: note("COM-PORT command " + std::to_string(cmd) + " not served: ignored"); break;
    }
}

// Value 0 asks for the rate in force; any other is applied as asked, as a serial server sets
// its port to it: the board's UART keeps its own rate (--baud), and hears a host at another
// one as a board would.
void Rfc2217Server::baud_rate(const uint8_t *value, std::size_t n)
{
    if (n == 4) {
        uint32_t v = (uint32_t)value[0] << 24 | (uint32_t)value[1] << 16 | (uint32_t)value[2] << 8 | value[3];
        if (v != 0) {
            baud_ = v;
            note("baud " + std::to_string(v));
            sink_->line_rate(v);
        }
    }
    const uint8_t applied[4] = {(uint8_t)(baud_ >> 24), (uint8_t)(baud_ >> 16), (uint8_t)(baud_ >> 8), (uint8_t)baud_};
    reply(SET_BAUDRATE, applied, sizeof applied);
}

// Value 0 asks; a value out of range is refused by answering with the one in force.
void Rfc2217Server::setting(Setting &s, const uint8_t *value, std::size_t n)
{
    if (n == 1 && value[0] >= s.low && value[0] <= s.high) {
        s.value = value[0];
        note(setting_text(s.cmd, s.value));
    } else if (n != 1 || value[0] != 0) {
        note(setting_text(s.cmd, s.value) + " kept: asked for an invalid value");
    }
    reply(s.cmd, s.value);
}

void Rfc2217Server::control(uint8_t v)
{
    switch (v) {
    case CONTROL_ASK_FLOW:
    case CONTROL_NO_FLOW: reply(SET_CONTROL, CONTROL_NO_FLOW); return;
    case CONTROL_ASK_INBOUND:
    case CONTROL_NO_INBOUND_FLOW: reply(SET_CONTROL, CONTROL_NO_INBOUND_FLOW); return;
    case CONTROL_ASK_BREAK: reply(SET_CONTROL, break_ ? CONTROL_BREAK_ON : CONTROL_BREAK_OFF); return;
    case CONTROL_ASK_DTR: reply(SET_CONTROL, dtr_ ? CONTROL_DTR_ON : CONTROL_DTR_OFF); return;
    case CONTROL_ASK_RTS: reply(SET_CONTROL, rts_ ? CONTROL_RTS_ON : CONTROL_RTS_OFF); return;
    case CONTROL_BREAK_ON:
    case CONTROL_BREAK_OFF:
        if (break_ != (v == CONTROL_BREAK_ON))
            note(v == CONTROL_BREAK_ON ? "break on" : "break off");
        break_ = v == CONTROL_BREAK_ON;
        break;
    case CONTROL_DTR_ON:
    case CONTROL_DTR_OFF:
        if (dtr_ != (v == CONTROL_DTR_ON))
            note(v == CONTROL_DTR_ON ? "dtr up" : "dtr down");
        dtr_ = v == CONTROL_DTR_ON;
        break;
    case CONTROL_RTS_ON:
    case CONTROL_RTS_OFF:
        if (rts_ != (v == CONTROL_RTS_ON)) {
            run_->flush();
            sink_->line_rts(v == CONTROL_RTS_ON);
        }
        rts_ = v == CONTROL_RTS_ON;
        break;
    default:
        // Flow control of either direction: the board has none, so the answer says none.
        if (v > CONTROL_DSR_FLOW) {
            note("SET-CONTROL " + std::to_string(v) + " unknown: ignored");
            return;
        }
        note("SET-CONTROL " + std::to_string(v) + " refused: the board has no flow control");
        bool inbound = (v > CONTROL_ASK_INBOUND && v < CONTROL_DCD_FLOW) || v == CONTROL_DTR_FLOW;
        reply(SET_CONTROL, inbound ? (uint8_t)CONTROL_NO_INBOUND_FLOW : (uint8_t)CONTROL_NO_FLOW);
        return;
    }
    reply(SET_CONTROL, v);
}

void Rfc2217Server::mask(uint8_t cmd, uint8_t &mask, const uint8_t *value, std::size_t n)
{
    if (n != 1)
        return;
    mask = value[0];
    if (cmd == SET_MODEMSTATE_MASK) {
        char text[32];
        std::snprintf(text, sizeof text, "modem state mask 0x%02x", mask);
        note(text);
    }
    reply(cmd, mask);
}

void Rfc2217Server::reply(uint8_t cmd, const uint8_t *value, std::size_t n)
{
    uint8_t v[1 + 16] = {(uint8_t)(SERVER + cmd)};
    for (std::size_t i = 0; i < n && i < 16; i++)
        v[1 + i] = value[i];
    put_subnegotiation(out_, OPT_COM_PORT, v, 1 + (n < 16 ? n : 16));
}

// The first state goes whole; after it, a change is sent when the mask lets any of its
// bits through (CTS or its change bit), masked as the client asked.
void Rfc2217Server::notify()
{
    if (!cts_set_ || !agreed())
        return;
    uint8_t state = cts_ ? MODEM_CTS : 0;
    uint8_t changed = reported_ && ((state ^ last_) & MODEM_CTS) ? (uint8_t)(MODEM_CTS | MODEM_DELTA_CTS) : 0;
    if (reported_ && (changed & modem_mask_) == 0)
        return;
    reply(NOTIFY_MODEMSTATE, (uint8_t)((state | (changed & MODEM_DELTA_CTS)) & modem_mask_));
    reported_ = true;
    last_ = state;
}

}  // namespace kestrow::board
