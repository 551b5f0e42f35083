// The port string (KESTROW_PORT) and the kind of line it names. The only place that knows
// the schemes.
#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

struct PortName {
    enum class Kind { Device, Rfc2217, Socket };
    Kind kind = Kind::Device;
    std::string path;  // Device: the path as given
    std::string host;  // network lines: a name or an address, without IPv6 brackets
    uint16_t port = 0;
};

// A device path, rfc2217://host:port or socket://host:port, where host may be a name, an
// IPv4 address or a bracketed IPv6 address ([::1]). False, with why set to a reason a user
// can act on, when the string is malformed.
bool parse_port_name(const std::string &s, PortName &out, std::string &why);

}  // namespace kestrow
