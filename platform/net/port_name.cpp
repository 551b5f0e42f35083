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

// A number as inet_aton reads one: decimal, octal after 0, hexadecimal after 0x.
bool c_number(const std::string &part)
{
    if (part.empty())
        return false;
    bool hex = part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
    for (std::size_t i = hex ? 2 : 0; i < part.size(); i++)
        if (!(hex ? std::isxdigit((unsigned char)part[i]) : std::isdigit((unsigned char)part[i])))
            return false;
    return true;
}

// The resolver takes a name made of such numbers for an IPv4 address in any of inet_aton's
// forms: "1.2.3" is 1.2.0.3, "127.1" is 127.0.0.1, "010.0.0.1" is 8.0.0.1, each a host other
// than the one meant. Such a name must be the four decimal numbers a person reads it as.
bool shorthand_address(const std::string &host)
{
    std::size_t parts = 0, start = 0;
    bool plain = true;  // four decimal numbers, 0 to 255, no leading zero
    for (;;) {
        std::size_t dot = host.find('.', start);
        std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!c_number(part))
            return false;
        parts++;
        plain = plain && part.size() <= 3 && std::isdigit((unsigned char)part[0]) &&
                (part.size() == 1 || part[0] != '0') && std::stoi(part) <= 255;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return !(plain && parts == 4);
}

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
        // Brackets do not keep the resolver from reading "[1.2.3]" as 1.2.0.3.
        if (out.host.find(':') == std::string::npos && shorthand_address(out.host))
            return fail(why, "'" + out.host + "' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)");
        colon = close + 1 < rest.size() ? close + 1 : std::string::npos;
    } else {
        colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos)
            return fail(why, "an IPv6 address must be in brackets, as in [::1]:2217");
        for (unsigned char c : out.host)
            if (!name_char(c))
                return fail(why, "bad character '" + std::string(1, (char)c) + "' in the host name");
        if (shorthand_address(out.host))
            return fail(why, "'" + out.host + "' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)");
    }
    if (out.host.empty())
        return fail(why, "no host name (" + std::string(FORMS) + ")");
    return parse_port_number(rest, colon, out, why);
}

// SECONDS as in timeout=3.0: digits with an optional fraction, above 0 and at most
// MAX_TIMEOUT_S; rounded up to whole milliseconds, so a positive time never becomes none.
constexpr unsigned long MAX_TIMEOUT_S = 3600;

bool parse_seconds(const std::string &v, int &ms)
{
    unsigned long whole = 0, milli = 0;
    std::size_t i = 0, digits = 0;
    bool rest = false;  // a non-zero digit below the millisecond
    for (; i < v.size() && std::isdigit((unsigned char)v[i]); i++, digits++) {
        whole = whole * 10 + (unsigned long)(v[i] - '0');
        if (whole > MAX_TIMEOUT_S)
            return false;
    }
    if (i < v.size() && v[i] == '.') {
        unsigned long scale = 100;
        for (i++; i < v.size() && std::isdigit((unsigned char)v[i]); i++, digits++) {
            milli += (unsigned long)(v[i] - '0') * scale;
            rest = rest || (scale == 0 && v[i] != '0');
            scale /= 10;
        }
    }
    if (i != v.size() || digits == 0)
        return false;
    unsigned long total = whole * 1000 + milli + (rest ? 1 : 0);
    if (total == 0 || total > MAX_TIMEOUT_S * 1000)
        return false;
    ms = (int)total;
    return true;
}

const char *known_options(PortName::Kind kind)
{
    return kind == PortName::Kind::Rfc2217
               ? "rfc2217:// takes ign_set_control, poll_modem, timeout=SECONDS, logging=LEVEL"
               : "socket:// takes logging=LEVEL";
}

// One name or name=value of the query. As pyserial does, socket:// knows only logging.
bool parse_option(const std::string &item, PortName &out, std::string &why)
{
    std::size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    bool has_value = eq != std::string::npos;
    std::string value = has_value ? item.substr(eq + 1) : std::string();
    bool rfc2217 = out.kind == PortName::Kind::Rfc2217;
    PortOptions &o = out.options;
    if (rfc2217 && (name == "ign_set_control" || name == "poll_modem")) {
        if (has_value)
            return fail(why, "option " + name + " takes no value, not '" + item + "'");
        (name == "poll_modem" ? o.poll_modem : o.ign_set_control) = true;
        return true;
    }
    if (rfc2217 && name == "timeout") {
        int ms = 0;
        if (!parse_seconds(value, ms))
            return fail(why, "timeout must be a number of seconds above 0 and at most " +
                                 std::to_string(MAX_TIMEOUT_S) + " (timeout=3.0), not '" + value + "'");
        if (o.timeout_ms == 0)  // pyserial takes the first of repeated values
            o.timeout_ms = ms;
        return true;
    }
    if (name == "logging") {
        if (value != "debug" && value != "info" && value != "warning" && value != "error")
            return fail(why, "logging must be debug, info, warning or error, not '" + value + "'");
        if (o.logging.empty())
            o.logging = value;
        return true;
    }
    return fail(why, "unknown option '" + name + "' (" + known_options(out.kind) + ")");
}

// What may follow host:port: "/" (labgrid writes socket://host:port/), then ?options
// joined by '&'. Empty options are skipped, as pyserial skips them.
bool parse_tail(const std::string &tail, PortName &out, std::string &why)
{
    std::size_t q = tail.find('?');
    std::string path = tail.substr(0, q);
    if (!path.empty() && path != "/")
        return fail(why, "unexpected '" + path + "' after the port number");
    if (q == std::string::npos)
        return true;
    std::size_t start = q + 1;
    while (start <= tail.size()) {
        std::size_t amp = tail.find('&', start);
        std::string item = tail.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!item.empty() && !parse_option(item, out, why))
            return false;
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return true;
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
    // Neither a host name nor a bracketed address holds '/' or '?': the first ends them.
    std::string rest = s.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?");
    if (!parse_host_port(rest.substr(0, end), out, why))
        return false;
    return end == std::string::npos || parse_tail(rest.substr(end), out, why);
}

}  // namespace kestrow
