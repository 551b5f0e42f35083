// The Telnet decoder and option negotiation against what a hostile or broken server sends.
#include "platform/net/telnet.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace kestrow::telnet;

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder : Handler {
    std::string log;
    void negotiation(uint8_t verb, uint8_t option) override
    {
        static const char *const VERBS[] = {"WILL", "WONT", "DO", "DONT"};
        log += std::string("<") + VERBS[verb - WILL] + " " + std::to_string(option) + ">";
    }
    void subnegotiation(uint8_t option, const uint8_t *value, std::size_t n, bool truncated) override
    {
        log += "<SB " + std::to_string(option);
        for (std::size_t i = 0; i < n; i++)
            log += " " + std::to_string(value[i]);
        log += truncated ? " ...>" : ">";
    }
};

struct DecodeRow {
    const char *name;
    Bytes stream;
    std::string log;  // data bytes as [n], events as <...>, in stream order
    bool mid_command;
};

// Test lists show the row's name, not its bytes.
void PrintTo(const DecodeRow &row, std::ostream *os) { *os << row.name; }

// Decodes the stream in pieces ending at the given cuts. Fed a byte at a time, the log
// keeps the exact order of data and events; fed in larger pieces, a piece's data is
// logged ahead of its events, so such logs are compared per kind.
std::string decode_in(const Bytes &stream, const std::vector<std::size_t> &cuts, bool *mid_command = nullptr)
{
    Decoder d;
    Recorder r;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    std::size_t from = 0;
    for (std::size_t end : ends) {
        Bytes data(end - from);
        std::size_t mark = r.log.size();
        std::size_t n = d.decode(stream.data() + from, end - from, data.data(), r);
        std::string text;
        for (std::size_t i = 0; i < n; i++)
            text += "[" + std::to_string(data[i]) + "]";
        r.log.insert(mark, text);
        from = end;
    }
    if (mid_command != nullptr)
        *mid_command = d.mid_command();
    return r.log;
}

// Only the data ([n]) or only the events (<...>) of a log.
std::string kind(const std::string &log, bool data)
{
    std::string out;
    bool in_data = false;
    for (char c : log) {
        if (c == '[' || c == '<')
            in_data = c == '[';
        if (in_data == data)
            out += c;
    }
    return out;
}

class DecodeTest : public ::testing::TestWithParam<DecodeRow> {};

// Each stream is decoded a byte at a time (exact order), whole, and cut in two at every
// point: a command split across reads must come out as it does read whole.
TEST_P(DecodeTest, SameResultHoweverTheReadsFall)
{
    const DecodeRow &row = GetParam();
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < row.stream.size(); i++)
        every.push_back(i);
    bool mid = false;
    EXPECT_EQ(decode_in(row.stream, every, &mid), row.log);
    EXPECT_EQ(mid, row.mid_command);

    std::vector<std::vector<std::size_t>> cuttings = {{}};
    if (row.stream.size() < 1000)
        for (std::size_t cut = 1; cut < row.stream.size(); cut++)
            cuttings.push_back({cut});
    for (const auto &cuts : cuttings) {
        std::string log = decode_in(row.stream, cuts);
        std::size_t at = cuts.empty() ? 0 : cuts[0];
        EXPECT_EQ(kind(log, true), kind(row.log, true)) << "cut at " << at;
        EXPECT_EQ(kind(log, false), kind(row.log, false)) << "cut at " << at;
    }
}

Bytes endless_subnegotiation()
{
    Bytes b = {IAC, SB, OPT_COM_PORT, 107};
    b.insert(b.end(), 1000000, 0x10);
    b.insert(b.end(), {IAC, SE, 'x'});
    return b;
}

std::string endless_log()
{
    std::string log = "<SB 44 107";
    for (std::size_t i = 1; i < MAX_SUBNEG; i++)
        log += " 16";
    return log + " ...>[120]";
}

const DecodeRow DECODE_ROWS[] = {
    {"plain_data_with_cr_nul_unchanged", {'A', 0x0D, 0x00, 0x0A}, "[65][13][0][10]", false},
    {"doubled_iac_is_one_ff", {1, IAC, IAC, 2}, "[1][255][2]", false},
    {"two_doubled_iacs_in_a_row", {IAC, IAC, IAC, IAC}, "[255][255]", false},
    {"negotiation_between_data", {'y', IAC, DO, OPT_COM_PORT, 'z'}, "[121]<DO 44>[122]", false},
    {"ser2net_opening",
     {IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1},
     "<WILL 3><DO 3><WILL 1><DONT 1>",
     false},
    {"subnegotiation_with_doubled_iac_in_value",
     {IAC, SB, 44, 101, 0, 0, IAC, IAC, IAC, SE},
     "<SB 44 101 0 0 255>",
     false},
    {"modem_state_between_data", {7, IAC, SB, 44, 107, 0x30, IAC, SE, 8}, "[7]<SB 44 107 48>[8]", false},
    {"empty_subnegotiation", {IAC, SB, 44, IAC, SE}, "<SB 44>", false},
    {"other_commands_carry_nothing", {'a', IAC, NOP, IAC, 249, IAC, 242, 'b'}, "[97][98]", false},
    {"stray_se_is_ignored", {IAC, SE, 'q'}, "[113]", false},
    {"unterminated_subnegotiation_ends_at_next_command",
     {IAC, SB, 44, 107, 0x10, IAC, WILL, 1, 'k'},
     "<WILL 1>[107]",
     false},
    {"endless_subnegotiation_is_cut_and_the_stream_goes_on", endless_subnegotiation(), endless_log(), false},
    {"closed_after_iac", {'a', IAC}, "[97]", true},
    {"closed_after_verb", {IAC, WILL}, "", true},
    {"closed_inside_subnegotiation", {IAC, SB, 44, 107, 0x10}, "", true},
    {"closed_after_iac_inside_subnegotiation", {IAC, SB, 44, 107, IAC}, "", true},
};

INSTANTIATE_TEST_SUITE_P(Streams, DecodeTest, ::testing::ValuesIn(DECODE_ROWS),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(Decoder, MemoryIsFixedWhateverTheServerSends)
{
    static_assert(sizeof(Decoder) <= MAX_SUBNEG + 32, "the decoder holds no more than one kept value");
}

TEST(Encoder, DoublesFfInDataAndInValues)
{
    Bytes out;
    const uint8_t data[] = {0x01, 0xFF, 0xFF, 0x02};
    put_data(out, data, sizeof data);
    EXPECT_EQ(out, (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));

    out.clear();
    const uint8_t value[] = {1, 0, 0, 0, 0xFF};
    put_subnegotiation(out, OPT_COM_PORT, value, sizeof value);
    EXPECT_EQ(out, (Bytes{IAC, SB, 44, 1, 0, 0, 0, 0xFF, 0xFF, IAC, SE}));
}

// The client's options: it asks for COM-PORT and BINARY, takes SGA, refuses the rest.
Options client_options(Bytes &requests)
{
    Options o({OPT_BINARY, OPT_SGA, OPT_COM_PORT}, {OPT_BINARY, OPT_SGA, OPT_COM_PORT});
    o.request(WILL, OPT_COM_PORT, requests);
    o.request(WILL, OPT_BINARY, requests);
    o.request(DO, OPT_BINARY, requests);
    return o;
}

struct OptionRow {
    const char *name;
    Bytes received;  // verb, option pairs
    Bytes answers;   // verb, option pairs
};

// Test lists show the row's name, not its bytes.
void PrintTo(const OptionRow &row, std::ostream *os) { *os << row.name; }

class OptionsTest : public ::testing::TestWithParam<OptionRow> {};

TEST_P(OptionsTest, AnswersRequestsNeverAnswers)
{
    const OptionRow &row = GetParam();
    Bytes requests;
    Options o = client_options(requests);
    ASSERT_EQ(requests, (Bytes{IAC, WILL, 44, IAC, WILL, 0, IAC, DO, 0}));
    Bytes out, expected;
    for (std::size_t i = 0; i + 1 < row.received.size(); i += 2)
        o.receive(row.received[i], row.received[i + 1], out);
    for (std::size_t i = 0; i + 1 < row.answers.size(); i += 2)
        put_option(expected, row.answers[i], row.answers[i + 1]);
    EXPECT_EQ(out, expected);
}

const OptionRow OPTION_ROWS[] = {
    {"acks_of_our_requests_get_no_reply", {DO, 44, DO, 0, WILL, 0}, {}},
    {"repeated_acks_get_no_reply", {DO, 44, DO, 44, WILL, 0, WILL, 0}, {}},
    {"ser2net_opening", {WILL, 3, DO, 3, WILL, 1, DONT, 1, DO, 0, WILL, 0, DO, 44}, {DO, 3, WILL, 3, DONT, 1}},
    {"pyserial_opening", {WILL, 1, WILL, 3, DO, 0, WILL, 44, DO, 44, WILL, 0}, {DONT, 1, DO, 3, DO, 44}},
    {"unknown_option_refused_once", {DO, 24, DO, 24, WILL, 31, WILL, 31}, {WONT, 24, DONT, 31}},
    {"echo_refused_both_ways", {WILL, 1, DO, 1}, {DONT, 1, WONT, 1}},
    {"refusals_of_what_is_off_get_no_reply", {WONT, 1, DONT, 24, WONT, 0x99, DONT, 255}, {}},
    {"refusal_of_our_request_gets_no_reply", {DONT, 44, WONT, 0}, {}},
    {"turning_off_what_is_on_is_confirmed_once", {DO, 0, DONT, 0, DONT, 0}, {WONT, 0}},
    {"option_turned_off_is_not_taken_again", {WILL, 3, WONT, 3, WILL, 3, WILL, 3}, {DO, 3, DONT, 3, DONT, 3}},
};

INSTANTIATE_TEST_SUITE_P(Exchanges, OptionsTest, ::testing::ValuesIn(OPTION_ROWS),
                         [](const auto &row) { return std::string(row.param.name); });

// A broken peer that answers each of our answers with its opposite (a refusal with the
// request again, a confirmation by turning the option back): the exchange must run dry.
TEST(Options, PeerThatAnswersEveryAnswerRunsDry)
{
    Bytes requests;
    Options o = client_options(requests);
    Bytes peer = {DO, 24, WILL, 31, WILL, 3, DO, 3, DONT, 0, WILL, 1};
    int rounds = 0;
    for (; !peer.empty() && rounds < 50; rounds++) {
        Bytes out;
        for (std::size_t i = 0; i + 1 < peer.size(); i += 2)
            o.receive(peer[i], peer[i + 1], out);
        peer.clear();
        for (std::size_t i = 0; i + 2 < out.size(); i += 3) {
            uint8_t verb = out[i + 1];
            uint8_t opposite = verb == WILL ? DONT : verb == WONT ? DO : verb == DO ? WONT : WILL;
            peer.insert(peer.end(), {opposite, out[i + 2]});
        }
    }
    EXPECT_LT(rounds, 6);
}

}  // namespace
