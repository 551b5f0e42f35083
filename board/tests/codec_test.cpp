// The TCP lines' framings on their own, against what a broken or hostile host sends: DOSBox's
// nullmodem framing and the RFC 2217 server, fed in pieces split anywhere.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nullmodem.h"
#include "platform/net/telnet.h"
#include "rfc2217_server.h"

namespace kestrow::board {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace telnet;

std::string hex(const uint8_t *p, std::size_t n)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%s%02x", s.empty() ? "" : " ", p[i]);
        s += b;
    }
    return s;
}

std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }

// What a codec passes on, one string per event; data runs however delivered are joined, so
// that streams split differently compare equal.
struct Events : LineSink {
    std::vector<std::string> got;
    std::size_t data_bytes = 0;

    void line_bytes(const uint8_t *p, std::size_t n) override
    {
        data_bytes += n;
        if (got.empty() || got.back().rfind("data ", 0) != 0)
            got.push_back("data " + hex(p, n));
        else
            got.back() += " " + hex(p, n);
    }
    void line_rts(bool up) override { got.emplace_back(up ? "rts up" : "rts down"); }
    void line_note(const std::string &text) override { got.push_back("note " + text); }
    void line_host(bool present) override { got.emplace_back(present ? "host" : "no host"); }
};

// Feeds stream to a fresh codec in pieces ending at cuts; returns the events, and the output
// the codec made after its opening.
template <class Codec>
std::vector<std::string> feed(const Bytes &stream, const std::vector<std::size_t> &cuts, Bytes *output = nullptr)
{
    Codec codec;
    codec.output().clear();
    Events e;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (std::size_t end : ends) {
        codec.take(stream.data() + from, end - from, e);
        from = end;
    }
    if (output != nullptr)
        *output = codec.output();
    return e.got;
}

// Every way of cutting the stream once or twice, and random cuts, gives the same as whole.
template <class Codec>
void split_anywhere_is_the_same(const Bytes &stream)
{
    Bytes whole_out, out;
    std::vector<std::string> whole = feed<Codec>(stream, {}, &whole_out);
    for (std::size_t a = 0; a <= stream.size(); a++) {
        for (std::size_t b = a; b <= stream.size(); b++) {
            ASSERT_EQ(feed<Codec>(stream, {a, b}, &out), whole) << "cut at " << a << " and " << b;
            ASSERT_EQ(out, whole_out) << "cut at " << a << " and " << b;
        }
    }
    std::mt19937 rng(5);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cuts every run
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < stream.size(); at += 1 + rng() % 3)
        cuts.push_back(at);
    EXPECT_EQ(feed<Codec>(stream, cuts), whole);
}

// -- DOSBox's nullmodem framing --

struct NullRow {
    const char *name;
    Bytes stream;
    std::vector<std::string> events;
    bool mid_escape;
};

void PrintTo(const NullRow &row, std::ostream *os) { *os << row.name; }

class NullModemDecoding : public ::testing::TestWithParam<NullRow> {};

TEST_P(NullModemDecoding, SplitAnywhere)
{
    const NullRow &row = GetParam();
    EXPECT_EQ(feed<NullModemCodec>(row.stream, {}), row.events);
    split_anywhere_is_the_same<NullModemCodec>(row.stream);
    NullModemCodec codec;
    Events e;
    codec.take(row.stream.data(), row.stream.size(), e);
    EXPECT_EQ(codec.mid_escape(), row.mid_escape);
    EXPECT_TRUE(codec.output().empty()) << "the board's end answers nothing of its own";
}

std::vector<NullRow> null_rows()
{
    // clang-format off
    return {
        {"plain_data", {'D', 'A', 'T'}, {"data 44 41 54"}, false},
        {"a_doubled_ff_is_one_data_byte", {0x01, 0xFF, 0xFF, 0x02}, {"data 01 ff 02"}, false},
        {"the_state_on_connect_changes_nothing", {0xFF, 0x00, 'D'}, {"data 44"}, false},
        {"rts_rises_and_falls", {0xFF, 0x01, 'D', 0xFF, 0x00}, {"rts up", "data 44", "rts down"}, false},
        {"a_repeated_state_is_no_edge", {0xFF, 0x01, 0xFF, 0x01, 0xFF, 0x01}, {"rts up"}, false},
        // DOSBox passes a fall and the next rise on together: both are seen, in order.
        {"a_fall_and_a_rise_in_one_read",
         {0xFF, 0x01, 'A', 0xFF, 0x00, 0xFF, 0x01, 'B'},
         {"rts up", "data 41", "rts down", "rts up", "data 42"},
         false},
        {"dtr_and_break_are_noted", {0xFF, 0x02, 0xFF, 0x06, 0xFF, 0x00},
         {"note dtr up", "note break on", "note dtr down", "note break off"}, false},
        {"unknown_bits_are_noted_and_the_known_ones_taken", {0xFF, 0x09},
         {"rts up", "note line state 0x09: bits 0x08 unknown, ignored"}, false},
        {"every_bit_but_the_escape", {0xFF, 0xFE},
         {"note dtr up", "note break on", "note line state 0xfe: bits 0xf8 unknown, ignored"}, false},
        {"ff_at_the_end_waits_for_its_partner", {'A', 0xFF}, {"data 41"}, true},
        {"an_escaped_ff_then_a_state", {0xFF, 0xFF, 0xFF, 0x01, 0xFF}, {"data ff", "rts up"}, true},
        {"nothing_at_all", {}, {}, false},
    };
    // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Rows, NullModemDecoding, ::testing::ValuesIn(null_rows()),
                         [](const ::testing::TestParamInfo<NullRow> &r) { return std::string(r.param.name); });

TEST(NullModemEncoding, EscapesFfAndSendsStatesWhole)
{
    NullModemCodec codec;
    const Bytes answers{0x01, 0xFF, 0x7E};
    codec.put(answers.data(), answers.size());
    codec.set_cts(false);
    codec.set_cts(true);
    EXPECT_EQ(hex(codec.output()), "01 ff ff 7e ff 00 ff 01");
}

// Whatever comes, a data byte is a data byte only when DOSBox meant one: each FF pairs with
// the byte after it, and the data out is the stream with the pairs undone.
TEST(NullModemDecoding, AnyInputMatchesAModel)
{
    std::mt19937 rng(99);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same input every run
    NullModemCodec codec;
    Events e;
    Bytes model;
    bool escaped = false;
    uint8_t rts = 0;
    std::size_t rises = 0;
    for (int round = 0; round < 2000; round++) {
        Bytes chunk(rng() % 600);
        for (uint8_t &b : chunk)
            b = rng() % 3 == 0 ? 0xFF : (uint8_t)rng();
        for (uint8_t b : chunk) {
            if (!escaped && b == 0xFF) {
                escaped = true;
                continue;
            }
            if (!escaped || b == 0xFF)
                model.push_back(b);
            else if ((b & 1) != rts)
                rises += (rts = b & 1);
            escaped = false;
        }
        codec.take(chunk.data(), chunk.size(), e);
        ASSERT_EQ(codec.mid_escape(), escaped);
    }
    EXPECT_EQ(e.data_bytes, model.size());
    std::size_t seen = 0;
    for (const std::string &s : e.got)
        seen += s == "rts up";
    EXPECT_EQ(seen, rises);
}

// -- the RFC 2217 server --

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes opt(uint8_t verb, uint8_t option) { return {IAC, verb, option}; }

// A COM-PORT command as a client sends it, its value escaped.
Bytes cmd(uint8_t command, const Bytes &value = {})
{
    Bytes v{command};
    v.insert(v.end(), value.begin(), value.end());
    Bytes out;
    put_subnegotiation(out, OPT_COM_PORT, v.data(), v.size());
    return out;
}

// The server's answer to a command: command + 100 and the value, escaped.
Bytes answer(uint8_t command, const Bytes &value) { return cmd((uint8_t)(command + 100), value); }

const Bytes AGREE = opt(WILL, OPT_COM_PORT);

struct ServerRow {
    const char *name;
    Bytes stream;                     // after the server's opening
    std::vector<std::string> events;  // in stream order
    Bytes output;                     // the server's answers
};

void PrintTo(const ServerRow &row, std::ostream *os) { *os << row.name; }

class Rfc2217Serving : public ::testing::TestWithParam<ServerRow> {};

TEST_P(Rfc2217Serving, SplitAnywhere)
{
    const ServerRow &row = GetParam();
    Bytes out;
    EXPECT_EQ(feed<Rfc2217Server>(row.stream, {}, &out), row.events);
    EXPECT_EQ(hex(out), hex(row.output));
    split_anywhere_is_the_same<Rfc2217Server>(row.stream);
}

std::vector<ServerRow> negotiation_rows()
{
    // clang-format off
    return {
        // Answers to its own requests get no answer: that is how loops start.
        {"answers_to_its_requests_are_not_answered",
         AGREE + opt(WILL, OPT_BINARY) + opt(DO, OPT_BINARY), {}, {}},
        {"sga_is_accepted_both_ways", opt(DO, OPT_SGA) + opt(WILL, OPT_SGA), {},
         opt(WILL, OPT_SGA) + opt(DO, OPT_SGA)},
        {"unknown_options_are_refused_once",
         opt(DO, OPT_ECHO) + opt(DO, OPT_ECHO) + opt(WILL, 24) + opt(WILL, 24), {},
         opt(WONT, OPT_ECHO) + opt(DONT, 24)},
        {"the_server_does_not_take_com_port_on_its_own_side", opt(DO, OPT_COM_PORT), {}, opt(WONT, OPT_COM_PORT)},
        {"a_client_refusing_binary_is_left_be", opt(DONT, OPT_BINARY) + opt(WONT, OPT_BINARY), {}, {}},
        {"commands_before_the_option_is_agreed_are_ignored", cmd(1, {0, 0, 0xE1, 0}),
         {"note COM-PORT command 1 before the option was agreed: ignored"}, {}},
        {"other_options_sub_negotiations_are_ignored", AGREE + Bytes{IAC, SB, 24, 1, IAC, SE}, {}, {}},
    };
    // clang-format on
}

std::vector<ServerRow> command_rows()
{
    // clang-format off
    return {
        {"the_rate_is_applied_and_answered", AGREE + cmd(1, {0, 0, 0xE1, 0}), {"note baud 57600"},
         answer(1, {0, 0, 0xE1, 0})},
        {"a_rate_of_zero_asks", AGREE + cmd(1, {0, 0, 0, 0}), {}, answer(1, {0, 0, 0xE1, 0})},
        {"ff_in_a_value_is_escaped_both_ways", AGREE + cmd(1, {0, 0, 0xFF, 0xFF}), {"note baud 65535"},
         answer(1, {0, 0, 0xFF, 0xFF})},
        {"a_rate_of_the_wrong_size_gets_the_rate_in_force", AGREE + cmd(1, {0xE1, 0}), {}, answer(1, {0, 0, 0xE1, 0})},
        {"frame_settings", AGREE + cmd(2, {7}) + cmd(3, {3}) + cmd(4, {3}),
         {"note data bits 7", "note parity even", "note stop bits 1.5"},
         answer(2, {7}) + answer(3, {3}) + answer(4, {3})},
        {"invalid_settings_are_refused_with_the_value_in_force", AGREE + cmd(2, {9}) + cmd(3, {6}) + cmd(4, {0}),
         {"note data bits 8 kept: asked for an invalid value", "note parity none kept: asked for an invalid value"},
         answer(2, {8}) + answer(3, {1}) + answer(4, {1})},
        {"rts_goes_to_the_board_in_order_with_the_data",
         AGREE + Bytes{'A'} + cmd(5, {11}) + Bytes{'B'} + cmd(5, {11}) + cmd(5, {10}) + cmd(5, {12}),
         {"data 41", "rts up", "data 42", "rts down"},
         answer(5, {11}) + answer(5, {11}) + answer(5, {11}) + answer(5, {12})},
        {"dtr_and_break_are_noted", AGREE + cmd(5, {8}) + cmd(5, {7}) + cmd(5, {9}) + cmd(5, {5}) + cmd(5, {6}),
         {"note dtr up", "note dtr down", "note break on", "note break off"},
         answer(5, {8}) + answer(5, {8}) + answer(5, {9}) + answer(5, {5}) + answer(5, {6})},
        {"flow_control_is_refused", AGREE + cmd(5, {1}) + cmd(5, {3}) + cmd(5, {16}) + cmd(5, {0}) + cmd(5, {99}),
         {"note SET-CONTROL 3 refused: the board has no flow control",
          "note SET-CONTROL 16 refused: the board has no flow control", "note SET-CONTROL 99 unknown: ignored"},
         answer(5, {1}) + answer(5, {1}) + answer(5, {14}) + answer(5, {1})},
        {"masks_purges_and_signature", AGREE + cmd(11, {0x11}) + cmd(10, {0}) + cmd(12, {3}) + cmd(0),
         {"note modem state mask 0x11"},
         answer(11, {0x11}) + answer(10, {0}) + answer(12, {3}) +
             answer(0, {'k', 'e', 's', 't', 'r', 'o', 'w', '-', 't', 'a', 'r', 'g', 'e', 't'})},
        {"unknown_commands_are_noted", AGREE + cmd(99, {1, 2}), {"note COM-PORT command 99 not served: ignored"}, {}},
        {"data_ff_is_unescaped", AGREE + Bytes{0xFF, 0xFF, 0x00, 0xFF, 0xFF}, {"data ff 00 ff"}, {}},
    };
    // clang-format on
}

std::vector<ServerRow> hostile_rows()
{
    Bytes long_value(200, 7);
    // clang-format off
    return {
        {"a_truncated_command_is_ignored_and_the_next_taken",
         AGREE + Bytes{IAC, SB, OPT_COM_PORT, 5} + long_value + Bytes{IAC, SE} + cmd(5, {11}),
         {"note COM-PORT command 5 too long: ignored", "rts up"}, answer(5, {11})},
        // A server that lost the end of a sub-negotiation: the next command resynchronises.
        {"a_command_inside_a_sub_negotiation_ends_it",
         AGREE + Bytes{IAC, SB, OPT_COM_PORT, 5, 11, IAC, DO, OPT_ECHO, 'A'}, {"data 41"}, opt(WONT, OPT_ECHO)},
        // What sits in an unfinished sub-negotiation is never data, and no RTS is in it.
        {"an_unfinished_sub_negotiation_swallows_everything",
         AGREE + Bytes{IAC, SB, OPT_COM_PORT, 5, 11, 'D', 'A', 'T'}, {}, {}},
        {"an_empty_sub_negotiation", AGREE + Bytes{IAC, SB, OPT_COM_PORT, IAC, SE, 'A'},
         {"data 41"}, {}},
        {"a_lone_se_and_nop_carry_nothing", Bytes{IAC, SE, 'A', IAC, NOP, 'B', IAC, 0xF9, 'C'}, {"data 41 42 43"}, {}},
    };
    // clang-format on
}

std::string server_name(const ::testing::TestParamInfo<ServerRow> &r) { return r.param.name; }

INSTANTIATE_TEST_SUITE_P(Negotiation, Rfc2217Serving, ::testing::ValuesIn(negotiation_rows()), server_name);
INSTANTIATE_TEST_SUITE_P(Commands, Rfc2217Serving, ::testing::ValuesIn(command_rows()), server_name);
INSTANTIATE_TEST_SUITE_P(Hostile, Rfc2217Serving, ::testing::ValuesIn(hostile_rows()), server_name);

TEST(Rfc2217Opening, AsksForComPortAndBinaryBothWays)
{
    Rfc2217Server server;
    EXPECT_EQ(hex(server.output()), hex(opt(DO, OPT_COM_PORT) + opt(WILL, OPT_BINARY) + opt(DO, OPT_BINARY)));
    EXPECT_FALSE(server.agreed());
}

// The modem state goes once the option is agreed and the board has set CTS, in either
// order; after that, on every change the mask lets through, masked.
TEST(Rfc2217ModemState, SentOnAgreementAndOnEveryChange)
{
    auto notify = [](uint8_t state) { return answer(7, {state}); };
    Events e;
    Rfc2217Server server;
    server.output().clear();
    server.set_cts(false);
    EXPECT_TRUE(server.output().empty()) << "a notification before the option was agreed";
    server.take(AGREE.data(), AGREE.size(), e);
    EXPECT_EQ(hex(server.output()), hex(notify(0x00)));
    server.output().clear();
    server.set_cts(true);
    server.set_cts(true);
    server.set_cts(false);
    EXPECT_EQ(hex(server.output()), hex(notify(0x11) + notify(0x01)));

    Rfc2217Server late;
    late.take(AGREE.data(), AGREE.size(), e);
    late.output().clear();
    Bytes mask = cmd(11, {0x10});
    late.take(mask.data(), mask.size(), e);
    late.output().clear();
    late.set_cts(true);  // the first state, whole, though after the mask
    late.set_cts(false);
    late.set_cts(true);
    EXPECT_EQ(hex(late.output()), hex(notify(0x10) + notify(0x00) + notify(0x10)));
    late.output().clear();
    mask = cmd(11, {0x00});
    late.take(mask.data(), mask.size(), e);
    late.output().clear();
    late.set_cts(false);
    EXPECT_TRUE(late.output().empty()) << "a change the mask hides";
}

// A peer that agrees to everything it is asked, and one that refuses everything, each
// echoing its answers back: the exchange runs dry at once.
TEST(Rfc2217Negotiation, NoLoopWithAPeerThatAnswersEverything)
{
    for (bool agreeable : {true, false}) {
        Rfc2217Server server;
        Events e;
        std::size_t rounds = 0;
        while (!server.output().empty() && rounds < 100) {
            Bytes sent = server.output(), reply;
            server.output().clear();
            for (std::size_t i = 0; i + 2 < sent.size(); i++) {
                if (sent[i] != IAC || sent[i + 1] < WILL)
                    continue;
                uint8_t v = sent[i + 1];
                bool yes = v == WILL || v == DO;
                uint8_t to_ours = agreeable && yes ? DO : DONT, to_theirs = agreeable && yes ? WILL : WONT;
                reply.insert(reply.end(), {IAC, v == WILL || v == WONT ? to_ours : to_theirs, sent[i + 2]});
                i += 2;
            }
            server.take(reply.data(), reply.size(), e);
            rounds++;
        }
        EXPECT_LE(rounds, 2u) << (agreeable ? "agreeable" : "refusing") << " peer";
        EXPECT_EQ(server.agreed(), agreeable);
    }
}

// A sub-negotiation a mebibyte long is dropped as it comes; the line works on after its end.
TEST(Rfc2217Serving, AnEndlessSubNegotiationIsDropped)
{
    Rfc2217Server server;
    Events e;
    Bytes start = AGREE + Bytes{IAC, SB, OPT_COM_PORT, 5};
    server.take(start.data(), start.size(), e);
    Bytes filler(4096, 'x');
    for (int i = 0; i < 256; i++)
        server.take(filler.data(), filler.size(), e);
    Bytes end = Bytes{IAC, SE} + cmd(5, {11}) + Bytes{'A'};
    server.take(end.data(), end.size(), e);
    EXPECT_EQ(e.got, (std::vector<std::string>{"note COM-PORT command 5 too long: ignored", "rts up", "data 41"}));
}

// Anything at all: no crash, and what comes out is bounded by what went in.
TEST(Rfc2217Serving, AnyInputStaysBounded)
{
    std::mt19937 rng(31);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same input every run
    const uint8_t common[] = {IAC, SB, SE, WILL, WONT, DO, DONT, OPT_COM_PORT, 5, 11, 12, 1, 0};
    Rfc2217Server server;
    Events e;
    std::size_t in = 0;
    for (int round = 0; round < 3000; round++) {
        Bytes chunk(rng() % 400);
        for (uint8_t &b : chunk)
            b = rng() % 2 ? common[rng() % sizeof common] : (uint8_t)rng();
        in += chunk.size();
        server.take(chunk.data(), chunk.size(), e);
        EXPECT_LE(server.output().size(), 4 * in);
        server.output().clear();
    }
    EXPECT_LE(e.data_bytes, in);
}

}  // namespace
}  // namespace kestrow::board
