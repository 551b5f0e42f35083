// The numbers of RFC 2217 (Telnet COM Port Control), for the client in platform/net and the
// simulated board's server alike: one table, so that the two sides cannot drift apart.
#pragma once

#include <cstdint>

namespace kestrow::rfc2217 {

// COM-PORT commands, as the client sends them.
enum : uint8_t {
    SIGNATURE = 0,
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    FLOWCONTROL_SUSPEND = 8,
    FLOWCONTROL_RESUME = 9,
    SET_LINESTATE_MASK = 10,
    SET_MODEMSTATE_MASK = 11,
    PURGE_DATA = 12,
    SERVER = 100,  // a server's command is the client's plus this
};

// SET-CONTROL values.
enum : uint8_t {
    CONTROL_ASK_FLOW = 0,
    CONTROL_NO_FLOW = 1,
    CONTROL_XONXOFF_FLOW = 2,
    CONTROL_HARDWARE_FLOW = 3,
    CONTROL_ASK_BREAK = 4,
    CONTROL_BREAK_ON = 5,
    CONTROL_BREAK_OFF = 6,
    CONTROL_ASK_DTR = 7,
    CONTROL_DTR_ON = 8,
    CONTROL_DTR_OFF = 9,
    CONTROL_ASK_RTS = 10,
    CONTROL_RTS_ON = 11,
    CONTROL_RTS_OFF = 12,
    CONTROL_ASK_INBOUND = 13,
    CONTROL_NO_INBOUND_FLOW = 14,
    CONTROL_XONXOFF_INBOUND = 15,
    CONTROL_HARDWARE_INBOUND = 16,
    CONTROL_DCD_FLOW = 17,
    CONTROL_DTR_FLOW = 18,
    CONTROL_DSR_FLOW = 19,
};

// NOTIFY-MODEMSTATE's change bit for CTS; the state bits are the 8250's (MODEM_* in
// platform/line/line.h), as the RFC takes them from that chip.
constexpr uint8_t MODEM_DELTA_CTS = 0x01;

}  // namespace kestrow::rfc2217
