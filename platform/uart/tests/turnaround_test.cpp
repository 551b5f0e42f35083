// What a message costs the line at the 8250 model's turnarounds, for each kind of line: the
// calls it makes are the system calls a real line makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_line.h"

using namespace kestrow;

namespace {

using fake::LSR;
using fake::MCR;
using fake::MSR;
using fake::ScriptedLine;
using fake::ScriptedUart;

enum class Kind { Pty, Network, Device };

void make(ScriptedLine &l, Kind k)
{
    l.live = k == Kind::Device;
    l.fixed = k == Kind::Pty;
}

struct Turnaround {
    Kind kind;
    std::vector<std::string> calls;
};

struct Message : ::testing::TestWithParam<Turnaround>, ScriptedUart {
    Message() : ScriptedUart([](ScriptedLine &l) { make(l, GetParam().kind); }) {}
};

// The second message of a download, as each block is: after an answer, RTS dropped.
TEST_P(Message, CallsFromTheFirstByteToTheAnswer)
{
    uart.write(MCR, MCR_OUT2);
    line->calls.clear();
    line->later = {{-1, "\x01"}};  // the answer lands at the next wait
    put("DAT");
    EXPECT_EQ(get(), 0x01);
    EXPECT_EQ(line->calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Message,
    ::testing::Values(
        // No read before the message nor before the wait: the wait comes first.
        Turnaround{Kind::Pty, {"send DAT", "rts on", "wait 1000", "receive 1", "rts off"}},
        // CTS is told with the input, so the input is read before the message goes.
        Turnaround{Kind::Network, {"receive none", "send DAT", "rts on", "wait 1000", "receive 1", "rts off"}},
        // CTS gates each byte; waiting for the answer is waiting for input alone.
        Turnaround{Kind::Device, {"send D", "send A", "send T", "rts on", "wait 1000", "receive 1", "rts off"}}),
    [](const ::testing::TestParamInfo<Turnaround> &p) {
        return std::string(p.param.kind == Kind::Pty ? "Pty" : p.param.kind == Kind::Network ? "Network" : "Device");
    });

TEST(Waits, CtsHeldOffOnADeviceIsLookedAtOftenAndAnAnswerIsNot)
{
    ScriptedUart s([](ScriptedLine &l) {
        make(l, Kind::Device);
        l.cts = false;
    });
    Uart8250 &uart = s.uart;
    uart.read(MSR);
    uart.read(MSR);
    EXPECT_EQ(s.line->calls, (std::vector<std::string>{"wait 5", "receive none"}));
    uart.write(MCR, MCR_OUT2 | MCR_RTS);
    s.line->calls.clear();
    uart.read(LSR);
    uart.read(LSR);
    EXPECT_EQ(s.line->calls, (std::vector<std::string>{"receive none", "wait 1000", "receive none"}));
}

}  // namespace
