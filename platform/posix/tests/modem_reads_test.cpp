// What the driver's modem-line requests cost on a serial device, on the stand-in device: a
// pty carries the bytes, a stand-in driver answers (and counts) the requests as a USB
// adapter's driver would.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "download/kestrow.h"
#include "platform/posix/tty_line.h"
#include "platform/uart/uart8250.h"
#include "platform/posix/testing/stand_in_device.h"
#include "serial/rs.h"

FILE *fp;

namespace {

kestrow::Uart8250 *com1;

// The port the driver reaches, for as long as it is in scope.
struct Com1 {
    explicit Com1(kestrow::Uart8250 &uart) { com1 = &uart; }
    ~Com1() { com1 = nullptr; }
    Com1(const Com1 &) = delete;
    Com1 &operator=(const Com1 &) = delete;
};

}  // namespace

void out_port(int port, int value) { com1->write(port - RS_BASE, (uint8_t)value); }
int in_port(int port) { return com1->read(port - RS_BASE); }

namespace {

using kestrow::MODEM_CTS;
using kestrow::stand_in::Device;

TEST(CountedDriver, ReadingStandsWhileCountersStandAndCtsIsOn)
{
    Device d("ftdi_sio");
    auto line = d.open();
    EXPECT_EQ(line->modem_status() & MODEM_CTS, MODEM_CTS);
    for (int i = 0; i < 100; i++)
        line->modem_status();
    EXPECT_EQ(d.state().gets, 1);
    EXPECT_EQ(d.state().count_calls, 101 + 1);  // and one at open, to see that it answers

    d.state().cts(false);
    EXPECT_EQ(line->modem_status() & MODEM_CTS, 0);
    EXPECT_EQ(d.state().gets, 2);
}

TEST(CountedDriver, WhileCtsIsOffEveryLookReadsSoAMissedCountCannotHoldUp)
{
    Device d("ftdi_sio");
    auto line = d.open();
    d.state().cts(false);
    line->modem_status();
    line->modem_status();
    EXPECT_EQ(d.state().gets, 2);
    d.state().cts(true, false);  // the count is missed
    EXPECT_EQ(line->modem_status() & MODEM_CTS, MODEM_CTS);
    EXPECT_EQ(d.state().gets, 3);
}

TEST(CountedDriver, CountersThatFailLaterFallBackToReadingEachTime)
{
    Device d("ftdi_sio");
    auto line = d.open();
    line->modem_status();
    d.state().counts_fail = true;
    line->modem_status();
    line->modem_status();
    EXPECT_EQ(d.state().gets, 3);
    EXPECT_EQ(d.state().count_calls, 1 + 1 + 1);  // open, the first look, the failing one
}

// A request goes out only for a line that changes: on a USB bridge each one is a round trip.
struct ControlCase {
    const char *name;
    std::vector<std::pair<bool, bool>> steps;  // DTR, RTS asked for, in turn, from the open
    long sets, clears;
};

struct ModemControl : ::testing::TestWithParam<ControlCase> {};

TEST_P(ModemControl, OnlyLinesThatChangeAreAskedFor)
{
    Device d("ftdi_sio");
    auto line = d.open();
    long opened = d.state().clears;  // the open drops both lines that opening raised
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(d.state().control, 0);
    bool dtr = false, rts = false;
    for (auto [want_dtr, want_rts] : GetParam().steps) {
        line->set_control(want_dtr, want_rts);
        dtr = want_dtr;
        rts = want_rts;
    }
    EXPECT_EQ(d.state().sets, GetParam().sets);
    EXPECT_EQ(d.state().clears - opened, GetParam().clears);
    EXPECT_EQ(d.state().control, (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ModemControl,
    ::testing::Values(ControlCase{"SameAsOpened", {{false, false}}, 0, 0},
                      ControlCase{"RtsUp", {{false, true}}, 1, 0},
                      ControlCase{"RtsUpAndDown", {{false, true}, {false, false}}, 1, 1},
                      ControlCase{"RtsUpTwice", {{false, true}, {false, true}}, 1, 0},
                      ControlCase{"BothUpInOne", {{true, true}}, 1, 0},
                      ControlCase{"BothDownInOne", {{true, true}, {false, false}}, 1, 1},
                      ControlCase{"OneUpOneDown", {{false, true}, {true, false}}, 2, 1},
                      ControlCase{"DtrStaysUp", {{true, false}, {true, true}, {true, false}}, 2, 1}),
    [](const ::testing::TestParamInfo<ControlCase> &p) { return std::string(p.param.name); });

// A block through the real driver, CTS steady: what each byte sent costs in requests.
struct Block : ::testing::TestWithParam<const char *> {};

TEST_P(Block, ModemRequestsPerByteSent)
{
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    ASSERT_EQ(dup2(devnull, STDIN_FILENO), STDIN_FILENO);  // no key can come
    close(devnull);

    Device d(GetParam());
    kestrow::Uart8250 uart([&d] { return std::unique_ptr<kestrow::Line>(d.open()); });
    Com1 bound(uart);
    char block[BLOCK_LEN];
    for (int i = 0; i < BLOCK_LEN; i++)
        block[i] = (char)(i * 7);
    uint8_t ok = BLOCK_OK_ID;
    ASSERT_EQ(write(d.master(), &ok, 1), 1);  // the board's answer, ready when asked for

    PacketWrite(BLOCK_LEN, 0x5A, block);  // the first look at MSR opens the line
    kestrow::stand_in::DeviceState &s = d.state();
    long gets = s.gets, counts = s.count_calls, control = s.sets + s.clears;
    ASSERT_EQ(write(d.master(), &ok, 1), 1);
    EXPECT_EQ((signed char)PacketWrite(BLOCK_LEN, 0x5A, block), BLOCK_OK_ID);
    gets = s.gets - gets;
    counts = s.count_calls - counts;
    control = s.sets + s.clears - control;

    EXPECT_EQ(control, 2) << "RTS up for the answer, and down";
    const int sent = BLOCK_LEN + 2;
    if (kestrow::cts_changes_counted(GetParam())) {
        EXPECT_EQ(gets, 0);
        EXPECT_EQ(counts, sent);
    } else {
        EXPECT_EQ(gets, sent);
        EXPECT_EQ(counts, 0);
    }
    std::string wire;
    char buf[512];
    for (ssize_t n; wire.size() < std::size_t{2} * sent && (n = read(d.master(), buf, sizeof buf)) > 0;)
        wire.append(buf, (std::size_t)n);
    ASSERT_EQ(wire.size(), std::size_t{2} * sent);
    EXPECT_EQ(wire.substr(sent, 2), std::string("\x80\x5A"));
    EXPECT_EQ(wire.substr(sent + 2), std::string(block, BLOCK_LEN));
}

INSTANTIATE_TEST_SUITE_P(Drivers, Block, ::testing::ValuesIn(kestrow::stand_in::DRIVERS),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             std::string n = p.param;
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n.empty() ? std::string("unknown") : n;
                         });

}  // namespace
