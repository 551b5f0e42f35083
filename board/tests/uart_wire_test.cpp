// The UART model: bytes a receiver at one rate takes from a sender at another.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "uart_wire.h"

namespace kestrow::board {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes heard(const Bytes &sent, uint32_t sent_at, uint32_t read_at)
{
    return across_rates(sent.data(), sent.size(), sent_at, read_at);
}

// What kestrow sends first: the start id, the headers, a block with every bit pattern.
Bytes opening()
{
    Bytes b{'D', 'A', 'T', 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C, 128, 0x40};
    for (int i = 0; i < 128; i++)
        b.push_back((uint8_t)(i * 37 + 11));
    return b;
}

bool has_start_id(const Bytes &b)
{
    static const Bytes DAT{'D', 'A', 'T'};
    return std::search(b.begin(), b.end(), DAT.begin(), DAT.end()) != b.end();
}

struct RateRow {
    uint32_t sent_at, read_at;
    bool taken;  // the bytes arrive as sent
};

void PrintTo(const RateRow &r, std::ostream *os) { *os << r.sent_at << " to " << r.read_at; }

class AcrossRates : public ::testing::TestWithParam<RateRow> {};

// A few per cent apart a UART still takes every byte; further apart what it takes has no
// start id in it, so a board never starts a download.
TEST_P(AcrossRates, TakenWithinAUartsToleranceGarbageBeyond)
{
    const RateRow &r = GetParam();
    Bytes sent = opening(), got = heard(sent, r.sent_at, r.read_at);
    if (r.taken) {
        EXPECT_EQ(got, sent);
    } else {
        EXPECT_NE(got, sent);
        EXPECT_FALSE(has_start_id(got));
        EXPECT_LE(got.size(), 10 * sent.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AcrossRates,
                         ::testing::Values(RateRow{57600, 57600, true}, RateRow{57600, 56000, true},
                                           RateRow{56000, 57600, true}, RateRow{57600, 55300, true},
                                           RateRow{57600, 54000, false}, RateRow{61000, 57600, false},
                                           RateRow{9600, 57600, false}, RateRow{57600, 9600, false},
                                           RateRow{115200, 57600, false}, RateRow{57600, 115200, false},
                                           RateRow{50, 4000000, false}, RateRow{4000000, 50, false}),
                         [](const ::testing::TestParamInfo<RateRow> &r) {
                             return std::to_string(r.param.sent_at) + "_to_" + std::to_string(r.param.read_at);
                         });

TEST(AcrossRatesByHand, AFrameReadSixTimesTooFast)
{
    // 'D' (0x44) at 9600, read at 57600: a sender bit lasts six of the reader's. The start bit
    // and d0 read as 0x00 with a low stop bit, a break; the line rises at d2 and falls at d3:
    // 0x00 again; it rises at d6 and falls at d7, whose low and the stop bit's high read as 0xE0.
    EXPECT_EQ(heard({'D'}, 9600, 57600), (Bytes{0x00, 0x00, 0xE0}));
}

TEST(AcrossRatesByHand, AFrameReadSixTimesTooSlow)
{
    // 0x01 at 57600, read at 9600: the start is seen, every data bit after it is idle line.
    EXPECT_EQ(heard({0x01}, 57600, 9600), (Bytes{0xFF}));
}

TEST(AcrossRatesByHand, ABreakIsOneByteUntilTheLineRises)
{
    Bytes zeros(1000, 0x00);
    EXPECT_EQ(heard(zeros, 50, 4000000), zeros);  // each frame's stop bit ends its break
    EXPECT_TRUE(heard({}, 9600, 57600).empty());
}

}  // namespace
}  // namespace kestrow::board
