// The board's waits at the line's pace: exact, not rounded up to whole milliseconds, and
// never early. A scripted line hands the board "DAT" at once and records each wait asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "board.h"
#include "event_log.h"
#include "faults.h"
#include "transport.h"

namespace kestrow::board {
namespace {

using Clock = std::chrono::steady_clock;

struct Answered {};  // ends the board's loop once the answer is out

class ScriptedLine : public Transport {
public:
    std::vector<WaitTime> waits;
    Clock::time_point handed{}, answered{};

    std::string where() const override { return "scripted"; }
    bool modem_lines() const override { return false; }
    RtsRule rts_rule() const override { return RtsRule::None; }
    bool host_present() const override { return present_; }
    void set_cts(bool) override {}
    bool hang_up(bool) override { return false; }
    std::size_t send(const uint8_t *, std::size_t) override
    {
        answered = Clock::now();
        throw Answered{};
    }
    void wait(WaitTime timeout, bool, std::size_t, LineSink &sink) override
    {
        if (!present_) {
            present_ = true;
            sink.line_host(true);
            static const uint8_t dat[] = {'D', 'A', 'T'};
            handed = Clock::now();
            sink.line_bytes(dat, sizeof dat);
            return;
        }
        waits.push_back(timeout);
        ASSERT_LT(waits.size(), 100000u) << "the board spins";
        ASSERT_GE(timeout, WaitTime::zero()) << "a wait without limit while bytes are due";
        std::this_thread::sleep_for(timeout);
    }

private:
    bool present_ = false;
};

TEST(BoardPacedWaits, EndWhenTheNextByteIsDueNotAtTheNextMillisecond)
{
    ScriptedLine line;
    BoardConfig config;
    config.baud = 57600;
    EventLog log;
    std::FILE *summary = std::tmpfile();
    ASSERT_NE(summary, nullptr);
    Board board(line, config, FaultPlan{}, log, summary);
    EXPECT_THROW(board.run(), Answered);
    std::fclose(summary);

    const auto byte_time = std::chrono::nanoseconds(1000000000LL * 10 / 57600);  // 173.6 us
    ASSERT_FALSE(line.waits.empty());
    for (WaitTime w : line.waits)
        EXPECT_LE(w, byte_time);
    // Three bytes in and the answer out, each a byte time on the line.
    EXPECT_GE(line.answered - line.handed, 4 * byte_time);
}

}  // namespace
}  // namespace kestrow::board
