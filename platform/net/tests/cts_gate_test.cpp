// The driver over a line whose CTS is only ever the last state it was told (a network serial
// port): bytes put while CTS was on are held once the line has heard that CTS went off, and
// waiting for it to come back does not spin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/line/tests/scripted_line.h"

using namespace kestrow;

namespace {

// A network serial port: CTS is only what the server last told, with its input.
struct CtsGate : ::testing::Test, fake::ScriptedDriver {
    CtsGate() { driver.init(57600); }
};

TEST_F(CtsGate, MessageHeldAtTheTurnaroundUntilCtsComesBack)
{
    put("DAT");
    line->landed.push_back({0, ""});  // CTS off lands while the message is gathered
    line->later = {{-1, ""}, {1, ""}, {-1, "\x01"}};
    EXPECT_EQ(get(), 0x01);
    EXPECT_EQ(line->sent, "DAT");
    // RTS goes up at once; the bytes wait, without asking for room, until CTS is back.
    std::vector<std::string> expected = {"rts on", "wait 1000", "wait 1000", "send DAT", "wait 1000", "rts off"};
    EXPECT_EQ(line->calls_but_receives(), expected);
}

TEST_F(CtsGate, HeldBytesAreDroppedAtExit)
{
    put("\x80\x12");
    line->landed.push_back({0, ""});
    driver.flush(1000);
    EXPECT_EQ(line->sent, "");
    EXPECT_EQ(line->calls_but_receives(), std::vector<std::string>{});
}

TEST_F(CtsGate, CtsToldOffBeforeAByteHoldsThatByteUntilItIsBack)
{
    put("D");
    line->cts = false;  // as the server last told it
    line->later = {{1, ""}};
    put("A");
    EXPECT_EQ(line->calls_but_receives(), std::vector<std::string>{"wait 1000"});
}

TEST_F(CtsGate, WithCtsOnAMessageGoesInOneWriteBeforeRts)
{
    put("DAT");
    line->later = {{-1, "\x7F"}};
    EXPECT_EQ(get(), 0x7F);
    std::vector<std::string> expected = {"send DAT", "rts on", "wait 1000", "rts off"};
    EXPECT_EQ(line->calls_but_receives(), expected);
}

}  // namespace
