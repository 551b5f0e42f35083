// KESTROW_TIMEOUT: the values taken and refused, and the driver ending a wait on the line
// that goes the whole limit with no byte moving, on a clock that only the line's waits move.
#include "platform/line/message_driver.h"
#include "platform/line/stall.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kestrow;

namespace {

struct Limit {
    const char *text;
    int64_t ms;  // 0: none; -1: refused
};

void PrintTo(const Limit &l, std::ostream *os) { *os << "'" << l.text << "'"; }

class Limits : public ::testing::TestWithParam<Limit> {};

TEST_P(Limits, ParseToMillisecondsOrRefuse) { EXPECT_EQ(parse_stall_limit(GetParam().text), GetParam().ms); }

INSTANTIATE_TEST_SUITE_P(
    Values, Limits,
    ::testing::Values(Limit{"", 0}, Limit{"10", 10000}, Limit{"2.5", 2500}, Limit{"0.001", 1}, Limit{"007", 7000},
                      Limit{"0.0001", 1},  // a fraction of a millisecond rounds up, never to 0
                      Limit{"1.0005", 1001}, Limit{"1.000000000000000000001", 1001}, Limit{"1.2340", 1234},
                      Limit{"1000000", 1000000000}, Limit{"999999.999", 999999999}, Limit{"0", -1}, Limit{"0.0", -1},
                      Limit{"0.000", -1}, Limit{"-1", -1}, Limit{"+5", -1}, Limit{"abc", -1}, Limit{"1e999", -1},
                      Limit{"1e3", -1}, Limit{"inf", -1}, Limit{"nan", -1}, Limit{" 5", -1}, Limit{"5 ", -1},
                      Limit{"5s", -1}, Limit{"5.", -1}, Limit{".5", -1}, Limit{"1.2.3", -1}, Limit{"0x10", -1},
                      Limit{"1,5", -1}, Limit{"1000000.001", -1}, Limit{"1000001", -1},
                      Limit{"99999999999999999999999999", -1}),  // no overflow into a small value
    [](const ::testing::TestParamInfo<Limit> &i) { return "Row" + std::to_string(i.index); });

TEST(Limits, UnsetIsNone) { EXPECT_EQ(parse_stall_limit(nullptr), 0); }

TEST(Messages, SayWhatWasAwaitedAndTheLimitAsWritten)
{
    EXPECT_EQ(stall_message(Stalled::Answer, 10000), "Timed out: no answer from the board in 10 s");
    EXPECT_EQ(stall_message(Stalled::Cts, 2500), "Timed out: clear-to-send off for 2.5 s");
    EXPECT_EQ(stall_message(Stalled::Output, 1), "Timed out: the line took no byte for 0.001 s");
    // At another rate than 57600 the board may run at its own: the rate is named.
    EXPECT_EQ(stall_message(Stalled::Answer, 10000, 115200),
              "Timed out: no answer from the board in 10 s at 115200 bit/s");
    EXPECT_EQ(stall_message(Stalled::Answer, 10000, 57600), "Timed out: no answer from the board in 10 s");
    EXPECT_EQ(stall_message(Stalled::Cts, 2500, 9600), "Timed out: clear-to-send off for 2.5 s");
    EXPECT_EQ(seconds_text(1230), "1.23");
    EXPECT_EQ(seconds_text(1000000000), "1000000");
    EXPECT_EQ(printable("a\x1b[2Jb\x7f"), "a?[2Jb?");
}

// ---- the driver

constexpr int64_t LIMIT = 2500;

enum class Kind { Pty, Network, Device, Bridge };

// A line on which time passes only in waits: each sleeps its whole timeout, and input
// scheduled for a moment lands when the clock gets there.
struct SleepingLine : Line {
    Kind kind;
    int64_t &now;
    bool cts = true;
    std::vector<std::pair<int64_t, uint8_t>> schedule;  // (when, byte), in order
    std::string landed;
    std::vector<int> waits;
    std::function<void()> in_wait;  // what happens to the program while a wait sleeps

    SleepingLine(Kind k, int64_t &clock) : kind(k), now(clock) {}
    void configure(const LineSettings &) override {}
    void set_control(bool, bool) override {}
    uint8_t modem_status() override { return cts ? MODEM_CTS : 0; }
    bool live_modem_lines() const override { return kind == Kind::Device || kind == Kind::Bridge; }
    bool fixed_modem_lines() const override { return kind == Kind::Pty; }
    bool cts_per_message() const override { return kind == Kind::Bridge; }
    bool full = false;  // the line takes nothing
    std::size_t send(const uint8_t *, std::size_t n) override { return full ? 0 : n; }
    std::size_t receive(uint8_t *p, std::size_t n) override
    {
        std::size_t k = landed.copy((char *)p, n);
        landed.erase(0, k);
        return k;
    }
    void wait(unsigned, int timeout_ms) override
    {
        EXPECT_GE(timeout_ms, 0);
        waits.push_back(timeout_ms);
        now += timeout_ms;
        if (in_wait)
            in_wait();
        while (!schedule.empty() && schedule.front().first <= now) {
            landed += (char)schedule.front().second;
            schedule.erase(schedule.begin());
        }
    }
};

struct Expired {
    Stalled what;
    int64_t at;
};

struct Abandoned {};

struct Model {
    int64_t now = 1000000;  // any start: only differences count
    unsigned long resumes = 0;
    SleepingLine *line = nullptr;
    std::size_t key_at_wait = SIZE_MAX;  // a key from this wait on
    MessageDriver driver;

    Model(Kind kind, bool cts, int64_t limit = LIMIT)
        : driver(
              [this, kind, cts] {
                  auto l = std::make_unique<SleepingLine>(kind, now);
                  l->cts = cts;
                  line = l.get();
                  return l;
              },
              {limit, [this] { return now; },
               [this](Stalled what) {
                   throw Expired{what, now};
               },
               [this] { return resumes; }},
              [this](bool) { return line != nullptr && line->waits.size() >= key_at_wait; },
              [](const char *) { throw Abandoned{}; })
    {
        driver.init(57600);
    }

    void put(uint8_t c) { driver.put(c); }
    int get() { return driver.get(); }
};

struct StallCase {
    const char *name;
    Kind kind;
    bool cts;  // as the line has it when the driver starts to send
    Stalled expected;
    bool full = false;  // the line takes no byte
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class Stalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stalls, EndTheWaitAtTheLimitAndSayWhatItWasFor)
{
    const StallCase &c = GetParam();
    Model m(c.kind, c.cts);
    m.line->full = c.full;
    int64_t start = m.now;
    try {
        m.put('D');
        m.put('A');
        m.put('T');
        m.get();
        FAIL() << "the wait did not end";
    } catch (const Expired &e) {
        EXPECT_EQ(e.what, c.expected);
        EXPECT_EQ(e.at - start, LIMIT);  // no sleep ran past the limit
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, Stalls,
                         ::testing::Values(StallCase{"AnswerOnAPty", Kind::Pty, true, Stalled::Answer},
                                           StallCase{"AnswerOverANetwork", Kind::Network, true, Stalled::Answer},
                                           StallCase{"AnswerOnADevice", Kind::Device, true, Stalled::Answer},
                                           StallCase{"AnswerOnABridge", Kind::Bridge, true, Stalled::Answer},
                                           StallCase{"CtsOffOverANetwork", Kind::Network, false, Stalled::Cts},
                                           StallCase{"CtsOffOnADevice", Kind::Device, false, Stalled::Cts},
                                           StallCase{"CtsOffOnABridge", Kind::Bridge, false, Stalled::Cts},
                                           StallCase{"NoRoomOnAPty", Kind::Pty, true, Stalled::Output, true},
                                           StallCase{"NoRoomOnADevice", Kind::Device, true, Stalled::Output, true},
                                           StallCase{"NoRoomOverANetwork", Kind::Network, true, Stalled::Output, true}),
                         [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

TEST(Stalls, EveryByteThatMovesStartsTheCountAgain)
{
    Model m(Kind::Pty, true);
    int64_t start = m.now;
    // Each answer comes just inside the limit, counted from the message before it: ten
    // exchanges take four limits' time, and none is a stall.
    for (int i = 0; i < 10; i++) {
        m.line->schedule.push_back({m.now + LIMIT - 1, (uint8_t)i});
        m.put((uint8_t)i);
        EXPECT_EQ(m.get(), i);
    }
    EXPECT_GT(m.now - start, 4 * LIMIT);
    // Then one that does not come.
    m.put(0x55);
    EXPECT_THROW(m.get(), Expired);
}

// Ctrl-Z in the middle of a wait, fg long after: the time stopped is no stall, and the wait
// has its whole limit again from the continue. Without the continue the same time is one.
TEST(Stalls, AStopIsNoStall)
{
    for (bool continued : {true, false}) {
        Model m(Kind::Pty, true);
        m.put('D');
        int64_t resumed_at = -1;
        m.line->in_wait = [&m, &resumed_at, continued] {
            if (resumed_at >= 0 || m.line->waits.size() < 3)
                return;
            m.now += 10 * LIMIT;  // stopped
            resumed_at = m.now;
            m.resumes += continued;
        };
        try {
            m.get();
            FAIL() << "the wait did not end";
        } catch (const Expired &e) {
            if (continued)
                EXPECT_EQ(e.at - resumed_at, LIMIT);
            else
                EXPECT_EQ(e.at, resumed_at);  // the limit had long passed: the next look ends it
        }
    }
}

TEST(Stalls, CtsHeldOnANetworkLineAfterTheMessageIsACtsStall)
{
    // The driver saw CTS on for every byte; the server told CTS off before they went.
    Model m(Kind::Network, true);
    m.put('D');
    m.line->cts = false;
    try {
        m.get();
        FAIL() << "the wait did not end";
    } catch (const Expired &e) {
        EXPECT_EQ(e.what, Stalled::Cts);
    }
}

TEST(Stalls, WithoutALimitSleepsAreAsBeforeAndNeverEnd)
{
    Model m(Kind::Pty, true, 0);
    m.key_at_wait = 50;
    m.put('D');
    EXPECT_THROW(m.get(), Abandoned);
    for (int w : m.line->waits)
        EXPECT_EQ(w, 1000);
    EXPECT_EQ(m.line->waits.size(), 50u);
}

}  // namespace
