#include "port_name.h"

#include <cctype>

namespace kestrow {

namespace {

constexpr const char *FORMS = "rfc2217://host:port or socket://host:port";

bool lower_equals(const std::string &a, const char *b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; i++)
        if (std::tolower((unsigned char)a[i]) != b[i])
            return false;
    return i == a.size() && b[i] == '\0';
}

bool name_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// Inside brackets: hex digits and colons, an IPv4 tail, a zone such as %eth0.
bool address_char(unsigned char c) { return name_char(c) || c == ':' || c == '%'; }

bool fail(std::string &why, const std::string &reason)
{
    why = reason;
    return false;
}

// host:port, where the port part starts at colon (the index of ':', or npos).
bool parse_port_number(const std::string &rest, std::size_t colon, PortName &out, std::string &why)
{
    if (colon == std::string::npos || colon + 1 == rest.size())
        return fail(why, "no port number (" + std::string(FORMS) + ")");
    unsigned long value = 0;
    std::size_t i = colon + 1;
    for (; i < rest.size() && std::isdigit((unsigned char)rest[i]); i++) {
        value = value * 10 + (unsigned long)(rest[i] - '0');
        if (value > 65535)
            return fail(why, "port number out of range (1 to 65535)");
    }
    if (i == colon + 1)
        return fail(why, "the port must be a number, not '" + rest.substr(colon + 1) + "'");
    if (i != rest.size())
        return fail(why, "unexpected '" + rest.substr(i) + "' after the port number");
    if (value == 0)
        return fail(why, "port number out of range (1 to 65535)");
    out.port = (uint16_t)value;
    return true;
}

bool parse_host_port(const std::string &rest, PortName &out, std::string &why)
{
    std::size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return fail(why, "no ']' after the IPv6 address");
        out.host = rest.substr(1, close - 1);
        for (unsigned char c : out.host)
            if (!address_char(c))
                return fail(why, "bad character '" + std::string(1, (char)c) + "' in the IPv6 address");
        if (close + 1 < rest.size() && rest[close + 1] != ':')
            return fail(why, "unexpected '" + rest.substr(close + 1) + "' after the IPv6 address");
        colon = close + 1 < rest.size() ? close + 1 : std::string::npos;
    } else {
        colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos)
            return fail(why, "an IPv6 address must be in brackets, as in [::1]:2217");
        for (unsigned char c : out.host)
            if (!name_char(c))
                return fail(why, "bad character '" + std::string(1, (char)c) + "' in the host name");
    }
    if (out.host.empty())
        return fail(why, "no host name (" + std::string(FORMS) + ")");
    return parse_port_number(rest, colon, out, why);
}

}  // namespace

bool parse_port_name(const std::string &s, PortName &out, std::string &why)
{
    out = PortName{};
    std::size_t sep = s.find("://");
    if (sep == std::string::npos) {
        out.path = s;
        return true;
    }
    std::string scheme = s.substr(0, sep);
    if (lower_equals(scheme, "rfc2217"))
        out.kind = PortName::Kind::Rfc2217;
    else if (lower_equals(scheme, "socket"))
        out.kind = PortName::Kind::Socket;
    else
        return fail(why, "unknown kind of port '" + scheme + "://' (a device path, " + FORMS + ")");
    return parse_host_port(s.substr(sep + 3), out, why);
}

}  // namespace kestrow
