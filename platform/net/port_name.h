// The port string (KESTROW_PORT) and the kind of line it names. The only place that knows
// the schemes.
#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

// The query options pyserial's URL handlers take (?option&option=value), each with the
// meaning it has there where it means something for kestrow.
struct PortOptions {
    // rfc2217://: take no answer to SET-CONTROL as a fault. kestrow never waits for one
    // (ser2net sends none), so it asks for nothing more.
    bool ign_set_control = false;
    // rfc2217://: ask the server for its modem state instead of only hearing its reports.
    bool poll_modem = false;
    // rfc2217://: how long the server has to take the COM port option and report its modem
    // state after the connection; 0 leaves the line's own default.
    int timeout_ms = 0;
    // Both: pyserial's diagnostic log level. kestrow has no diagnostic log; the value is
    // checked and kept only to be shown.
    std::string logging;
};

struct PortName {
    enum class Kind { Device, Rfc2217, Socket };
    Kind kind = Kind::Device;
    std::string path;  // Device: the path as given
    std::string host;  // network lines: a name or an address, without IPv6 brackets
    uint16_t port = 0;
    PortOptions options;
};

// A device path, or rfc2217://host:port or socket://host:port, each optionally followed by
// "/" (as labgrid writes it) and ?option&option=value as pyserial takes them; host may be a
// name, an IPv4 address or a bracketed IPv6 address ([::1]). False, with why set to a
// reason a user can act on, when the string is malformed or an option unknown.
bool parse_port_name(const std::string &s, PortName &out, std::string &why);

}  // namespace kestrow
