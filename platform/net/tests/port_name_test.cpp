// Port strings: each kind of line, and every way a string can be wrong.
#include "platform/net/port_name.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

using kestrow::PortName;

namespace {

// A test name from the string itself: a-z, 0-9 and _, numbered to stay unique.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    std::string name;
    for (const char *p = info.param.text; *p != '\0'; p++)
        name += std::isalnum((unsigned char)*p) ? *p : '_';
    return std::to_string(info.index) + "_" + name;
}

struct GoodRow {
    const char *text;
    PortName::Kind kind;
    const char *path_or_host;
    uint16_t port;
};

// Test lists show the row's name, not its bytes.
void PrintTo(const GoodRow &row, std::ostream *os) { *os << row.text; }

class GoodPortName : public ::testing::TestWithParam<GoodRow> {};

TEST_P(GoodPortName, Parses)
{
    const GoodRow &row = GetParam();
    PortName name;
    std::string why;
    ASSERT_TRUE(kestrow::parse_port_name(row.text, name, why)) << why;
    EXPECT_EQ(name.kind, row.kind);
    EXPECT_EQ(row.kind == PortName::Kind::Device ? name.path : name.host, row.path_or_host);
    EXPECT_EQ(name.port, row.port);
}

const GoodRow GOOD[] = {
    {"/dev/ttyS0", PortName::Kind::Device, "/dev/ttyS0", 0},
    {"/dev/serial/by-id/usb-FTDI_FT232R-if00:port0", PortName::Kind::Device,
     "/dev/serial/by-id/usb-FTDI_FT232R-if00:port0", 0},
    {"ttyUSB0", PortName::Kind::Device, "ttyUSB0", 0},
    {"rfc2217://localhost:2217", PortName::Kind::Rfc2217, "localhost", 2217},
    {"RFC2217://Board-3.lab_x:1", PortName::Kind::Rfc2217, "Board-3.lab_x", 1},
    {"socket://127.0.0.1:65535", PortName::Kind::Socket, "127.0.0.1", 65535},
    {"rfc2217://[::1]:2217", PortName::Kind::Rfc2217, "::1", 2217},
    {"socket://[fe80::1%eth0]:7000", PortName::Kind::Socket, "fe80::1%eth0", 7000},
    {"socket://[::ffff:127.0.0.1]:02217", PortName::Kind::Socket, "::ffff:127.0.0.1", 2217},
};

INSTANTIATE_TEST_SUITE_P(Strings, GoodPortName, ::testing::ValuesIn(GOOD), row_name<GoodRow>);

struct BadRow {
    const char *text;
    const char *why;
};

// Test lists show the row's name, not its bytes.
void PrintTo(const BadRow &row, std::ostream *os) { *os << row.text; }

class BadPortName : public ::testing::TestWithParam<BadRow> {};

TEST_P(BadPortName, SaysWhy)
{
    const BadRow &row = GetParam();
    PortName name;
    std::string why;
    EXPECT_FALSE(kestrow::parse_port_name(row.text, name, why));
    EXPECT_EQ(why, row.why);
}

const BadRow BAD[] = {
    {"rfc2217://host", "no port number (rfc2217://host:port or socket://host:port)"},
    {"rfc2217://host:", "no port number (rfc2217://host:port or socket://host:port)"},
    {"rfc2217://:2217", "no host name (rfc2217://host:port or socket://host:port)"},
    {"rfc2217://", "no host name (rfc2217://host:port or socket://host:port)"},
    {"socket://[]:2217", "no host name (rfc2217://host:port or socket://host:port)"},
    {"rfc2217://host:abc", "the port must be a number, not 'abc'"},
    {"rfc2217://host:+22", "the port must be a number, not '+22'"},
    {"rfc2217://host:-1", "the port must be a number, not '-1'"},
    {"rfc2217://host:0", "port number out of range (1 to 65535)"},
    {"rfc2217://host:65536", "port number out of range (1 to 65535)"},
    {"rfc2217://host:99999999999999999999999", "port number out of range (1 to 65535)"},
    {"rfc2217://host:2217/", "unexpected '/' after the port number"},
    {"rfc2217://host:2217?ign_set_control", "unexpected '?ign_set_control' after the port number"},
    {"socket://host:2217 ", "unexpected ' ' after the port number"},
    {"rfc2217://::1:2217", "an IPv6 address must be in brackets, as in [::1]:2217"},
    {"rfc2217://[::1]", "no port number (rfc2217://host:port or socket://host:port)"},
    {"rfc2217://[::1:2217", "no ']' after the IPv6 address"},
    {"rfc2217://[::1]x:2217", "unexpected 'x:2217' after the IPv6 address"},
    {"rfc2217://[::1 ]:2217", "bad character ' ' in the IPv6 address"},
    {"rfc2217://user@host:2217", "bad character '@' in the host name"},
    {"socket://ho st:1", "bad character ' ' in the host name"},
    {"telnet://host:23", "unknown kind of port 'telnet://' (a device path, rfc2217://host:port or socket://host:port)"},
    {"://host:1", "unknown kind of port '://' (a device path, rfc2217://host:port or socket://host:port)"},
};

INSTANTIATE_TEST_SUITE_P(Strings, BadPortName, ::testing::ValuesIn(BAD), row_name<BadRow>);

}  // namespace
