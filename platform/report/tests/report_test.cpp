// The run report's text: names escaped so that any JSON reader takes them, and the counts
// as the download tells the board's answers.
#include "download/kestrow.h"
#include "platform/report/json_text.h"
#include "platform/report/report.h"

#include <gtest/gtest.h>

#include <string>

using namespace kestrow;

namespace {

struct Escape {
    const char *name;
    std::string bytes, json;
};

void PrintTo(const Escape &e, std::ostream *os) { *os << e.name; }

class Escapes : public ::testing::TestWithParam<Escape> {};

TEST_P(Escapes, AsJsonString) { EXPECT_EQ(json_string(GetParam().bytes), GetParam().json); }

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Names, Escapes,
    ::testing::Values(Escape{"Plain", "image.bin", "\"image.bin\""}, Escape{"Empty", "", "\"\""},
                      Escape{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      Escape{"ShortEscapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
                      Escape{"OtherControls", "\x01\x1b[2J\x1f\x7f", "\"\\u0001\\u001b[2J\\u001f\\u007f\""},
                      Escape{"Nul", "a\0b"s, "\"a\\u0000b\""},
                      Escape{"SlashKept", "/dev/serial/by-id/usb-FTDI", "\"/dev/serial/by-id/usb-FTDI\""},
                      Escape{"Utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                             "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
                      Escape{"Latin1Byte", "caf\xe9", "\"caf\\udce9\""},
                      Escape{"LoneContinuation", "\x80", "\"\\udc80\""},
                      Escape{"Overlong", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
                      Escape{"OverlongThree", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
                      Escape{"EncodedSurrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
                      Escape{"AboveUnicode", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
                      Escape{"Truncated", "a\xe2\x82", "\"a\\udce2\\udc82\""},
                      Escape{"HighestKept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
                      Escape{"C1ControlKept", "\xc2\x85", "\"\xc2\x85\""}, Escape{"FFByte", "\xff", "\"\\udcff\""}),
    [](const ::testing::TestParamInfo<Escape> &i) { return std::string(i.param.name); });

std::string render(const Tally &t, const char *result = "complete", int status = 0, int64_t ms = 2500)
{
    char out[1024];
    std::size_t n = render_report(out, sizeof out, t, "\"/dev/ttyUSB0\"", "\"a.bin\"", result, status, ms);
    return std::string(out, n);
}

// The tally as main tells it the board's answers, in protocol order: three headers (taken
// unless 0x00), a block's answer until every block is taken, then the completion byte.
Tally answered(uint32_t size, const std::string &answers)
{
    Tally t;
    t.told(TOLD_SIZE, size, 0);
    t.load_address = 0x10000;
    t.baud = 115200;
    uint32_t header = 0;
    for (char c : answers) {
        if (header < 3)
            t.told(TOLD_HEADER, header++, c != 0);
        else if (t.accepted < t.blocks)
            t.told(TOLD_BLOCK, t.accepted, (signed char)c);
        else
            t.told(TOLD_DONE, 0, (signed char)c);
    }
    return t;
}

TEST(Report, CountsFromTheAnswersInProtocolOrder)
{
    // Address refused; block 0 refused twice (0x00, 0x7E are not 0x01), then both taken;
    // the completion byte 0x7E after the last block is not a resend.
    Tally t = answered(200, "\x01\x00\x01\x00\x7e\x01\x01\x7e"s);
    EXPECT_EQ(render(t),
              "{\"port\":\"/dev/ttyUSB0\",\"baud\":115200,\"file\":\"a.bin\",\"size\":200,\"load_address\":65536,"
              "\"blocks\":2,\"blocks_accepted\":2,\"resends\":2,\"refused_headers\":[\"load address\"],"
              "\"result\":\"complete\",\"exit_status\":0,\"seconds\":2.500,\"bytes_per_second\":80}\n");
}

TEST(Report, AStopMidwayCountsWhatCameAndNoMore)
{
    Tally none = answered(1000, "");
    EXPECT_NE(render(none, "timed out", 5, 10001)
                  .find("\"blocks\":8,\"blocks_accepted\":0,\"resends\":0,"
                        "\"refused_headers\":[],\"result\":\"timed out\","
                        "\"exit_status\":5,\"seconds\":10.001,\"bytes_per_second\":0}"),
              std::string::npos);
    Tally all_refused = answered(10, "\x00\x00\x00"s);
    EXPECT_NE(render(all_refused).find("[\"start id\",\"load address\",\"size\"]"), std::string::npos);
    // A short last block counts its own bytes only; no time measured is no rate.
    Tally one = answered(129, "\x01\x01\x01\x01\x01"s);
    EXPECT_NE(render(one, "complete", 0, 0).find("\"blocks_accepted\":2,"), std::string::npos);
    EXPECT_NE(render(one, "complete", 0, 1000).find("\"bytes_per_second\":129}"), std::string::npos);
    EXPECT_NE(render(one, "signal", 143, 0).find("\"exit_status\":143,\"seconds\":0.000,"), std::string::npos);
}

TEST(Report, TooSmallABufferGivesNothingRatherThanAPart)
{
    char out[64];
    EXPECT_EQ(render_report(out, sizeof out, Tally{}, "\"p\"", "\"f\"", "complete", 0, 0), 0u);
}

}  // namespace
