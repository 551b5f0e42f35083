// The 8250 model over a line whose CTS is only ever the last state it was told (a network
// serial port): bytes the driver wrote while CTS was on are held once the line has heard
// that CTS went off, and waiting for it to come back does not spin.
#include "platform/uart/uart8250.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "serial/rs.h"

using namespace kestrow;

namespace {

constexpr int DATA = RS_DATA - RS_BASE, MCR = RS_MCR - RS_BASE, LSR = RS_LSR - RS_BASE, MSR = RS_MSR - RS_BASE;

// A line that reports news from its server only when read, as a socket does: what has
// landed is taken by the next receive, and each wait lets the next scripted arrival land.
struct FakeLine : Line {
    struct Arrival {
        int cts_to;  // 1 on, 0 off, -1 unchanged
        std::string bytes;
    };
    std::deque<Arrival> landed, later;
    bool cts = true;
    std::string sent;
    std::vector<std::string> calls;

    void configure(const LineSettings & /*s*/) override {}
    void set_control(bool /*dtr*/, bool rts) override { calls.push_back(rts ? "rts on" : "rts off"); }
    uint8_t modem_status() override { return cts ? MODEM_CTS : 0; }
    bool live_modem_lines() const override { return false; }
    std::size_t send(const uint8_t *p, std::size_t n) override
    {
        EXPECT_TRUE(cts) << "sent after the line was told CTS is off";
        sent.append((const char *)p, n);
        calls.push_back("send " + std::string((const char *)p, n));
        return n;
    }
    std::size_t receive(uint8_t *p, std::size_t n) override
    {
        std::size_t k = 0;
        for (; !landed.empty(); landed.pop_front()) {
            if (landed.front().cts_to >= 0)
                cts = landed.front().cts_to == 1;
            for (char c : landed.front().bytes)
                if (k < n)
                    p[k++] = (uint8_t)c;
        }
        return k;
    }
    void wait(unsigned events, int) override
    {
        calls.push_back((events & WAIT_OUTPUT) ? "wait for room" : "wait");
        if (!later.empty()) {
            landed.push_back(later.front());
            later.pop_front();
        }
    }
};

struct CtsGate : ::testing::Test {
    FakeLine *line = nullptr;
    Uart8250 uart{[this] {
        auto l = std::make_unique<FakeLine>();
        line = l.get();
        return l;
    }};

    // RSputch's steps for each byte, CTS and room seen on.
    void put(const std::string &bytes)
    {
        for (char c : bytes) {
            ASSERT_TRUE(uart.read(MSR) & MSR_CTS);
            ASSERT_TRUE(uart.read(LSR) & LSR_THRE);
            uart.write(DATA, (uint8_t)c);
        }
    }
    // RSgetch's loop, bounded so that a fault fails instead of hanging.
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

TEST_F(CtsGate, MessageHeldAtTheTurnaroundUntilCtsComesBack)
{
    put("DAT");
    line->landed.push_back({0, ""});  // CTS off lands while the message is gathered
    line->later = {{-1, ""}, {1, ""}, {-1, "\x01"}};
    EXPECT_EQ(get(), 0x01);
    EXPECT_EQ(line->sent, "DAT");
    // RTS goes up at once; the bytes wait, without asking for room, until CTS is back.
    std::vector<std::string> expected = {"rts on", "wait", "wait", "send DAT", "wait", "rts off"};
    EXPECT_EQ(line->calls, expected);
}

TEST_F(CtsGate, HeldBytesAreDroppedAtExit)
{
    put("\x80\x12");
    line->landed.push_back({0, ""});
    uart.flush(1000);
    EXPECT_EQ(line->sent, "");
    EXPECT_TRUE(line->calls.empty());
}

TEST_F(CtsGate, WithCtsOnAMessageGoesInOneWriteBeforeRts)
{
    put("DAT");
    line->later = {{-1, "\x7F"}};
    EXPECT_EQ(get(), 0x7F);
    std::vector<std::string> expected = {"send DAT", "rts on", "wait", "rts off"};
    EXPECT_EQ(line->calls, expected);
}

}  // namespace
