// The fault model: the same seed gives the same faults, and noise never hits a message twice.
#include <gtest/gtest.h>

#include "faults.h"

namespace kestrow::board {
namespace {

TEST(Noise, HitsAtMostOneByteOfAMessageWithOneBitFlipped)
{
    FaultPlan plan;
    plan.noise = 0.2;
    Noise noise(plan);
    int hits = 0;
    for (uint64_t message = 0; message < 2000; message++) {
        int in_message = 0;
        for (int i = 0; i < 130; i++) {
            uint8_t b = (uint8_t)((uint64_t)i * 31 + message);
            uint8_t got = noise.pass(b, message);
            if (got != b) {
                in_message++;
                EXPECT_EQ(__builtin_popcount(got ^ b), 1);
            }
        }
        EXPECT_LE(in_message, 1);
        hits += in_message;
    }
    EXPECT_GT(hits, 1900);  // at 0.2 a byte, all but a very few of 130-byte messages are hit
}

TEST(Noise, RepeatsWithTheSeedAndDiffersWithout)
{
    auto run = [](uint64_t seed) {
        FaultPlan plan;
        plan.seed = seed;
        plan.noise = 0.01;
        Noise noise(plan);
        std::vector<uint8_t> out;
        out.reserve(20000);
        for (int i = 0; i < 20000; i++)
            out.push_back(noise.pass(0x55, (uint64_t)i / 130));
        return out;
    };
    EXPECT_EQ(run(9), run(9));
    EXPECT_NE(run(9), run(10));
}

TEST(Noise, HitsAboutTheShareAsked)
{
    FaultPlan plan;
    plan.noise = 0.01;
    Noise noise(plan);
    int hits = 0;
    for (uint64_t i = 0; i < 100000; i++)
        hits += noise.pass(0, i) != 0;  // every byte its own message
    EXPECT_NEAR(hits, 1000, 150);
}

TEST(Faults, NakRateRefusesOnlyFirstTransmissionsAndRepeats)
{
    FaultPlan plan;
    plan.seed = 4;
    plan.nak_rate = 0.25;
    Faults a(plan), b(plan);
    int refused = 0;
    for (uint32_t block = 0; block < 4000; block++) {
        EXPECT_EQ(a.nak(block, 1), b.nak(block, 1));
        EXPECT_FALSE(a.nak(block, 2));
        refused += a.nak(block, 1);
    }
    EXPECT_NEAR(refused, 1000, 120);
    plan.seed = 5;
    Faults c(plan);
    int differ = 0;
    for (uint32_t block = 0; block < 4000; block++)
        differ += a.nak(block, 1) != c.nak(block, 1);
    EXPECT_GT(differ, 0);
}

TEST(Faults, NakListAndRateOneRefuseEveryListedFirstTransmission)
{
    FaultPlan plan;
    plan.nak = {3, 7};
    Faults f(plan);
    EXPECT_TRUE(f.nak(3, 1));
    EXPECT_TRUE(f.nak(7, 1));
    EXPECT_FALSE(f.nak(3, 2));
    EXPECT_FALSE(f.nak(4, 1));
    plan.nak = {};
    plan.nak_rate = 1;
    Faults all(plan);
    for (uint32_t block = 0; block < 100; block++)
        EXPECT_TRUE(all.nak(block, 1));
}

struct HoldRow {
    const char *name;
    CtsHoldPlan plan;
    uint64_t bytes_at_10ms;  // bytes of the download that have arrived 10 ms after its start
    bool held_at_5, held_at_20, held_at_60;
};

void PrintTo(const HoldRow &row, std::ostream *os) { *os << row.name; }

class CtsHoldTest : public ::testing::TestWithParam<HoldRow> {};

TEST_P(CtsHoldTest, HoldsForItsTimeFromItsTrigger)
{
    const HoldRow &row = GetParam();
    using namespace std::chrono;
    CtsHold hold(row.plan);
    CtsHold::Time t0{};
    hold.download_start(t0);
    hold.bytes(1, t0 + milliseconds(1));
    EXPECT_EQ(hold.held(t0 + milliseconds(5)), row.held_at_5);
    hold.bytes(row.bytes_at_10ms, t0 + milliseconds(10));
    EXPECT_EQ(hold.held(t0 + milliseconds(20)), row.held_at_20);
    EXPECT_EQ(hold.held(t0 + milliseconds(60)), row.held_at_60);
    CtsHold::Time at;
    if (hold.held(t0 + milliseconds(20))) {
        ASSERT_TRUE(hold.next_change(t0 + milliseconds(20), at));
        EXPECT_FALSE(hold.held(at));
    }
}

const HoldRow HOLD_ROWS[] = {
    {"never", {0, 0}, 100, false, false, false},
    {"from_the_start", {30, 0}, 100, true, true, false},
    {"after_n_bytes", {30, 50}, 100, false, true, false},
    {"not_before_n_bytes", {30, 500}, 100, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Holds, CtsHoldTest, ::testing::ValuesIn(HOLD_ROWS),
                         [](const ::testing::TestParamInfo<HoldRow> &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrow::board
