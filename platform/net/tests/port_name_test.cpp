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
    // As labgrid writes them.
    {"socket://127.0.0.1:4000/", PortName::Kind::Socket, "127.0.0.1", 4000},
    {"rfc2217://lab-3:4000?ign_set_control&timeout=3.0", PortName::Kind::Rfc2217, "lab-3", 4000},
    {"rfc2217://[::1]:2217/?poll_modem", PortName::Kind::Rfc2217, "::1", 2217},
    {"rfc2217://host:2217?", PortName::Kind::Rfc2217, "host", 2217},
    // Names that only start with numbers are names.
    {"socket://0.0.0.0:1", PortName::Kind::Socket, "0.0.0.0", 1},
    {"socket://255.255.255.255:1", PortName::Kind::Socket, "255.255.255.255", 1},
    {"socket://10.0.0.1x:1", PortName::Kind::Socket, "10.0.0.1x", 1},
    {"socket://3com.lab:1", PortName::Kind::Socket, "3com.lab", 1},
    {"socket://0x7f.example:1", PortName::Kind::Socket, "0x7f.example", 1},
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
    {"rfc2217://host:2217/x", "unexpected '/x' after the port number"},
    {"rfc2217://host:2217//?poll_modem", "unexpected '//' after the port number"},
    {"rfc2217://host:2217#x", "unexpected '#x' after the port number"},
    {"socket://host:2217 ", "unexpected ' ' after the port number"},
    {"rfc2217://::1:2217", "an IPv6 address must be in brackets, as in [::1]:2217"},
    {"rfc2217://[::1]", "no port number (rfc2217://host:port or socket://host:port)"},
    {"rfc2217://[::1:2217", "no ']' after the IPv6 address"},
    {"rfc2217://[::1]x:2217", "unexpected 'x:2217' after the IPv6 address"},
    {"rfc2217://[::1 ]:2217", "bad character ' ' in the IPv6 address"},
    {"rfc2217://user@host:2217", "bad character '@' in the host name"},
    {"socket://ho st:1", "bad character ' ' in the host name"},
    // The resolver would take each for an address other than the one it looks like.
    {"socket://1.2.3:1", "'1.2.3' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"rfc2217://127.1:2217", "'127.1' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"rfc2217://[0.0.1]:2", "'0.0.1' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"socket://010.0.0.1:1", "'010.0.0.1' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"socket://0x7f.0.0.1:1", "'0x7f.0.0.1' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"socket://2130706433:1", "'2130706433' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"socket://127.0.0.256:1", "'127.0.0.256' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"socket://1.2.3.4.5:1", "'1.2.3.4.5' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"socket://99999999999999999999.1.1.1:1",
     "'99999999999999999999.1.1.1' is no IPv4 address (four numbers from 0 to 255, as in 127.0.0.1)"},
    {"telnet://host:23", "unknown kind of port 'telnet://' (a device path, rfc2217://host:port or socket://host:port)"},
    {"://host:1", "unknown kind of port '://' (a device path, rfc2217://host:port or socket://host:port)"},
};

INSTANTIATE_TEST_SUITE_P(Strings, BadPortName, ::testing::ValuesIn(BAD), row_name<BadRow>);

struct OptionRow {
    const char *text;
    bool ign_set_control, poll_modem;
    int timeout_ms;
    const char *logging;
};

// Test lists show the row's name, not its bytes.
void PrintTo(const OptionRow &row, std::ostream *os) { *os << row.text; }

class PortOption : public ::testing::TestWithParam<OptionRow> {};

TEST_P(PortOption, TakesPyserialsMeaning)
{
    const OptionRow &row = GetParam();
    PortName name;
    std::string why;
    ASSERT_TRUE(kestrow::parse_port_name(row.text, name, why)) << why;
    EXPECT_EQ(name.options.ign_set_control, row.ign_set_control);
    EXPECT_EQ(name.options.poll_modem, row.poll_modem);
    EXPECT_EQ(name.options.timeout_ms, row.timeout_ms);
    EXPECT_EQ(name.options.logging, row.logging);
}

const OptionRow OPTIONS[] = {
    {"rfc2217://h:1", false, false, 0, ""},
    {"rfc2217://h:1?ign_set_control", true, false, 0, ""},
    {"rfc2217://h:1?poll_modem", false, true, 0, ""},
    {"rfc2217://h:1?timeout=3.0", false, false, 3000, ""},
    {"rfc2217://h:1?timeout=3", false, false, 3000, ""},
    {"rfc2217://h:1?timeout=.25", false, false, 250, ""},
    {"rfc2217://h:1?timeout=0.0001", false, false, 1, ""},  // up, never to no time at all
    {"rfc2217://h:1?timeout=1.0005", false, false, 1001, ""},
    {"rfc2217://h:1?timeout=1.000000", false, false, 1000, ""},
    {"rfc2217://h:1?timeout=3600", false, false, 3600000, ""},
    {"rfc2217://h:1?timeout=2&timeout=9", false, false, 2000, ""},  // the first counts, as in pyserial
    {"rfc2217://h:1?logging=debug", false, false, 0, "debug"},
    {"rfc2217://h:1/?&&poll_modem&&logging=error&ign_set_control&", true, true, 0, "error"},
    {"socket://h:1?logging=info", false, false, 0, "info"},
    {"socket://h:1/?logging=warning", false, false, 0, "warning"},
};

INSTANTIATE_TEST_SUITE_P(Strings, PortOption, ::testing::ValuesIn(OPTIONS), row_name<OptionRow>);

#define TIMEOUT_RULE "timeout must be a number of seconds above 0 and at most 3600 (timeout=3.0), not "
#define RFC2217_KNOWS "(rfc2217:// takes ign_set_control, poll_modem, timeout=SECONDS, logging=LEVEL)"

const BadRow BAD_OPTIONS[] = {
    {"rfc2217://h:1?baudrate=57600", "unknown option 'baudrate' " RFC2217_KNOWS},
    {"rfc2217://h:1?Timeout=3", "unknown option 'Timeout' " RFC2217_KNOWS},
    {"rfc2217://h:1?timeout=3&bogus", "unknown option 'bogus' " RFC2217_KNOWS},
    {"rfc2217://h:1?=3", "unknown option '' " RFC2217_KNOWS},
    {"socket://h:1?ign_set_control", "unknown option 'ign_set_control' (socket:// takes logging=LEVEL)"},
    {"socket://h:1/?timeout=3", "unknown option 'timeout' (socket:// takes logging=LEVEL)"},
    {"rfc2217://h:1?ign_set_control=1", "option ign_set_control takes no value, not 'ign_set_control=1'"},
    {"rfc2217://h:1?poll_modem=", "option poll_modem takes no value, not 'poll_modem='"},
    {"rfc2217://h:1?timeout", TIMEOUT_RULE "''"},
    {"rfc2217://h:1?timeout=", TIMEOUT_RULE "''"},
    {"rfc2217://h:1?timeout=0", TIMEOUT_RULE "'0'"},
    {"rfc2217://h:1?timeout=0.0", TIMEOUT_RULE "'0.0'"},
    {"rfc2217://h:1?timeout=-1", TIMEOUT_RULE "'-1'"},
    {"rfc2217://h:1?timeout=abc", TIMEOUT_RULE "'abc'"},
    {"rfc2217://h:1?timeout=1e999", TIMEOUT_RULE "'1e999'"},
    {"rfc2217://h:1?timeout=inf", TIMEOUT_RULE "'inf'"},
    {"rfc2217://h:1?timeout=3600.001", TIMEOUT_RULE "'3600.001'"},
    {"rfc2217://h:1?timeout=99999999999999999999", TIMEOUT_RULE "'99999999999999999999'"},
    {"rfc2217://h:1?timeout=.", TIMEOUT_RULE "'.'"},
    {"rfc2217://h:1?timeout= 3", TIMEOUT_RULE "' 3'"},
    {"rfc2217://h:1?timeout=3s", TIMEOUT_RULE "'3s'"},
    {"rfc2217://h:1?logging", "logging must be debug, info, warning or error, not ''"},
    {"socket://h:1?logging=DEBUG", "logging must be debug, info, warning or error, not 'DEBUG'"},
};

INSTANTIATE_TEST_SUITE_P(Options, BadPortName, ::testing::ValuesIn(BAD_OPTIONS), row_name<BadRow>);

}  // namespace
