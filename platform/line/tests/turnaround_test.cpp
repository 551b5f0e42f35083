// What a message costs the line at the driver's turnarounds, for each kind of line: the calls
// it makes are the system calls a real line makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_line.h"

using namespace kestrow;

namespace {

using fake::Abandoned;
using fake::ScriptedDriver;
using fake::ScriptedLine;

enum class Kind { Pty, Network, Device, Bridge };

void make(ScriptedLine &l, Kind k)
{
    l.live = k == Kind::Device || k == Kind::Bridge;
    l.per_message = k == Kind::Bridge;
    l.fixed = k == Kind::Pty;
}

struct Turnaround {
    Kind kind;
    std::vector<std::string> calls;
    int cts_reads;  // for the three bytes
};

struct Message : ::testing::TestWithParam<Turnaround>, ScriptedDriver {
    Message() : ScriptedDriver([](ScriptedLine &l) { make(l, GetParam().kind); }) {}
};

// The second message of a download, as each block is: after an answer, RTS dropped.
TEST_P(Message, CallsFromTheFirstByteToTheAnswer)
{
    driver.init(57600);
    line->calls.clear();
    line->later = {{-1, "\x01"}};  // the answer lands at the next wait
    put("DAT");
    EXPECT_EQ(get(), 0x01);
    EXPECT_EQ(line->calls, GetParam().calls);
    EXPECT_EQ(line->cts_reads, GetParam().cts_reads);
    EXPECT_EQ(line->sent, "DAT");
    // The console is asked once for the message; after that, only what the wait saw.
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(key_tests, 2);
}

const char *name(Kind k)
{
    switch (k) {
    case Kind::Pty: return "Pty";
    case Kind::Network: return "Network";
    case Kind::Device: return "Device";
    default: return "Bridge";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Message,
    ::testing::Values(
        // No read before the message nor before the wait: the wait comes first.
        Turnaround{Kind::Pty, {"send DAT", "rts on", "wait 1000", "receive 1", "rts off"}, 0},
        // CTS is told with the input, so the input is read before the message goes.
        Turnaround{Kind::Network, {"receive none", "send DAT", "rts on", "wait 1000", "receive 1", "rts off"}, 4},
        // CTS gates each byte; waiting for the answer is waiting for input alone.
        Turnaround{Kind::Device, {"send D", "send A", "send T", "rts on", "wait 1000", "receive 1", "rts off"}, 3},
        // CTS read once, before the message, which goes in one write.
        Turnaround{Kind::Bridge, {"send DAT", "rts on", "wait 1000", "receive 1", "rts off"}, 1}),
    [](const ::testing::TestParamInfo<Turnaround> &p) { return std::string(name(p.param.kind)); });

TEST(Waits, CtsHeldOffOnADeviceIsLookedAtOftenAndAKeyEndsIt)
{
    ScriptedDriver s([](ScriptedLine &l) {
        make(l, Kind::Device);
        l.cts = false;
    });
    s.key_at = 2;
    try {
        s.put("D");
        FAIL() << "sent under CTS off";
    } catch (const Abandoned &a) {
        EXPECT_EQ(a.message, "exit:RSputch()\n");
    }
    EXPECT_EQ(s.line->calls, (std::vector<std::string>{"wait 5", "receive none", "wait 5", "receive none"}));
}

TEST(Waits, AnAnswerIsWaitedForWithRtsUpUntilAKey)
{
    ScriptedDriver s([](ScriptedLine &l) { make(l, Kind::Device); });
    s.key_at = 2;
    try {
        s.get();
        FAIL() << "an answer that never came";
    } catch (const Abandoned &a) {
        EXPECT_EQ(a.message, "exit:RSgetch()\n");
    }
    // Nothing went out: the answer may be there already, so the input is read first.
    EXPECT_EQ(s.line->calls, (std::vector<std::string>{"rts on", "receive none", "wait 1000", "receive none",
                                                       "wait 1000", "receive none"}));
}

TEST(Waits, AFullLineIsWaitedOnForRoomAndTheMessageFinished)
{
    ScriptedDriver s([](ScriptedLine &l) {
        make(l, Kind::Pty);
        l.full_sends = 1;
    });
    s.put("DAT");
    s.line->later = {{-1, ""}, {-1, "\x01"}};
    EXPECT_EQ(s.get(), 0x01);
    EXPECT_EQ(s.line->calls_but_receives(), (std::vector<std::string>{"send none", "rts on", "wait for room 1000",
                                                                      "send DAT", "wait 1000", "rts off"}));
}

// PacketWrite tests the key before each data byte: a key already there when the block starts
// is seen by the third byte, with no look at the console between, and what was gathered goes
// out at the end.
TEST(Keys, AKeyWaitingAtAMessagesStartIsSeenAndItsBytesStillGo)
{
    ScriptedDriver s([](ScriptedLine &l) { make(l, Kind::Pty); });
    s.key_at = 0;
    s.put("\x80\x12");
    EXPECT_TRUE(s.driver.key());
    EXPECT_EQ(s.line->sent, "");
    s.driver.flush(1000);
    EXPECT_EQ(s.line->sent, "\x80\x12");
    EXPECT_EQ(s.looks, 1);
    EXPECT_EQ(s.key_tests, 1);
}

TEST(Keys, NoKeyIsNoCostPerByte)
{
    ScriptedDriver s([](ScriptedLine &l) { make(l, Kind::Pty); });
    s.driver.init(57600);
    s.line->later = {{-1, "\x01"}};
    s.put(std::string(130, 'x'));
    EXPECT_FALSE(s.driver.key());
    EXPECT_EQ(s.get(), 0x01);
    EXPECT_EQ(s.key_tests, 2);
}

}  // namespace

namespace {

// What the driver tells its watch (the wait notices): each wait by what it is for.
struct Recorder : WaitWatch {
    std::vector<std::string> told;
    int waiting(Stalled what, int timeout_ms) override
    {
        told.push_back(what == Stalled::Answer ? "answer" : what == Stalled::Cts ? "cts" : "room");
        return timeout_ms;
    }
    void waited() override {}
    void moved() override { told.push_back("moved"); }
};

TEST(Watch, EachWaitIsToldWhatItIsForAndTheEndsFlushIsNot)
{
    ScriptedDriver s([](ScriptedLine &l) {
        make(l, Kind::Network);
        l.full_sends = 1;
    });
    Recorder r;
    s.driver.watch(&r);
    s.driver.init(57600);
    s.line->cts = false;
    s.line->later = {{1, ""}, {-1, ""}, {-1, "\x01"}};
    s.put("D");
    EXPECT_EQ(s.get(), 0x01);
    EXPECT_EQ(r.told, (std::vector<std::string>{"cts", "room", "moved", "answer", "moved"}));
    r.told.clear();
    s.line->full_sends = 1;
    s.put("A");
    s.driver.flush(1000);
    EXPECT_EQ(s.line->sent, "DA");
    EXPECT_EQ(r.told, (std::vector<std::string>{"moved"}));
}

}  // namespace
