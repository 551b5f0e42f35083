// What a message costs the line at the 8250 model's turnarounds, for each kind of line: the
// calls it makes are the system calls a real line makes.
#include "platform/uart/uart8250.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/rs.h"

using namespace kestrow;

namespace {

constexpr int DATA = RS_DATA - RS_BASE, MCR = RS_MCR - RS_BASE, LSR = RS_LSR - RS_BASE, MSR = RS_MSR - RS_BASE;

enum class Kind { Pty, Network, Device };

// Records every call that would reach the system; the answer lands at the first wait.
struct RecordingLine : Line {
    Kind kind;
    bool cts = true;
    std::string answer;  // lands at the next wait
    std::string landed;
    std::vector<std::string> calls;

    explicit RecordingLine(Kind k) : kind(k) {}
    void configure(const LineSettings &) override {}
    void set_control(bool, bool rts) override { calls.push_back(rts ? "rts on" : "rts off"); }
    uint8_t modem_status() override { return cts ? MODEM_CTS : 0; }
    bool live_modem_lines() const override { return kind == Kind::Device; }
    bool fixed_modem_lines() const override { return kind == Kind::Pty; }
    std::size_t send(const uint8_t *p, std::size_t n) override
    {
        calls.push_back("send " + std::string((const char *)p, n));
        return n;
    }
    std::size_t receive(uint8_t *p, std::size_t n) override
    {
        std::size_t k = landed.copy((char *)p, n);
        landed.erase(0, k);
        calls.push_back(k ? "receive " + std::to_string(k) : "receive none");
        return k;
    }
    void wait(unsigned, int timeout_ms) override
    {
        calls.push_back("wait " + std::to_string(timeout_ms));
        landed += answer;
        answer.clear();
    }
};

struct Turnaround {
    Kind kind;
    std::vector<std::string> calls;
};

struct Message : ::testing::TestWithParam<Turnaround> {
    RecordingLine *line = nullptr;
    Uart8250 uart{[this] {
        auto l = std::make_unique<RecordingLine>(GetParam().kind);
        line = l.get();
        return l;
    }};

    void put(const std::string &bytes)
    {
        for (char c : bytes) {
            ASSERT_TRUE(uart.read(MSR) & MSR_CTS);
            ASSERT_TRUE(uart.read(LSR) & LSR_THRE);
            uart.write(DATA, (uint8_t)c);
        }
    }
    int get()
    {
        uart.write(MCR, MCR_OUT2 | MCR_RTS);
        for (int i = 0; i < 100; i++)
            if (uart.read(LSR) & LSR_DR) {
                int c = uart.read(DATA);
                uart.write(MCR, MCR_OUT2);
                return c;
            }
        return -1;
    }
};

// The second message of a download, as each block is: after an answer, RTS dropped.
TEST_P(Message, CallsFromTheFirstByteToTheAnswer)
{
    uart.write(MCR, MCR_OUT2);
    line->calls.clear();
    line->answer = "\x01";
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
    RecordingLine *line = nullptr;
    Uart8250 uart([&line] {
        auto l = std::make_unique<RecordingLine>(Kind::Device);
        l->cts = false;
        line = l.get();
        return l;
    });
    uart.read(MSR);
    uart.read(MSR);
    EXPECT_EQ(line->calls, (std::vector<std::string>{"wait 5", "receive none"}));
    uart.write(MCR, MCR_OUT2 | MCR_RTS);
    line->calls.clear();
    uart.read(LSR);
    uart.read(LSR);
    EXPECT_EQ(line->calls, (std::vector<std::string>{"receive none", "wait 1000", "receive none"}));
}

}  // namespace
