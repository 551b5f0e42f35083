// What the driver's modem-line requests cost on a serial device, on the stand-in device: a
// pty carries the bytes, a stand-in driver answers (and counts) the requests as a USB
// adapter's driver would.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/kestrow.h"
#include "platform/line/testing/bound_driver.h"
#include "platform/posix/testing/stand_in_device.h"
#include "platform/posix/tty_line.h"

FILE *fp;

namespace {

using kestrow::MODEM_CTS;
using kestrow::stand_in::Device;

// A look at CTS as the driver takes one on a USB bridge: once per message, after its bytes.
uint8_t look(kestrow::TtyLine &line)
{
    uint8_t byte = 0;
    line.send(&byte, 1);
    return line.modem_status();
}

TEST(CountedDriver, ReadingStandsWhileCountersStandAndCtsIsOn)
{
    Device d("ftdi_sio");
    auto line = d.open();
    EXPECT_EQ(look(*line) & MODEM_CTS, MODEM_CTS);
    for (int i = 0; i < 100; i++)
        look(*line);
    EXPECT_EQ(d.state().gets, 1);
    EXPECT_EQ(d.state().count_calls, 101 + 1);  // and one at open, to see that it answers

    d.state().cts(false);
    EXPECT_EQ(look(*line) & MODEM_CTS, 0);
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
    look(*line);
    d.state().counts_fail = true;
    look(*line);
    look(*line);
    EXPECT_EQ(d.state().gets, 3);
    EXPECT_EQ(d.state().count_calls, 1 + 1 + 1);  // open, the first look, the failing one
}

// With CTS on, a bridge's reading stands until bytes are sent; the UART is read every time.
TEST(PerMessage, AReadingStandsUntilBytesAreSent)
{
    for (const char *driver : kestrow::stand_in::DRIVERS) {
        Device d(driver);
        auto line = d.open();
        kestrow::stand_in::DeviceState &s = d.state();
        for (int i = 0; i < 10; i++)
            line->modem_status();
        long looks = s.gets + s.count_calls;
        look(*line);
        bool bridge = kestrow::usb_bridge(driver);
        // ftdi_sio: the counters at open, and at the first look with the reading they call for.
        long first = kestrow::cts_changes_counted(driver) ? 3 : 1;
        EXPECT_EQ(looks, bridge ? first : 10) << driver;
        EXPECT_EQ(s.gets + s.count_calls - looks, 1) << driver;
        EXPECT_EQ(line->cts_per_message(), bridge) << driver;
    }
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
    ::testing::Values(ControlCase{"SameAsOpened", {{false, false}}, 0, 0}, ControlCase{"RtsUp", {{false, true}}, 1, 0},
                      ControlCase{"RtsUpAndDown", {{false, true}, {false, false}}, 1, 1},
                      ControlCase{"RtsUpTwice", {{false, true}, {false, true}}, 1, 0},
                      ControlCase{"BothUpInOne", {{true, true}}, 1, 0},
                      ControlCase{"BothDownInOne", {{true, true}, {false, false}}, 1, 1},
                      ControlCase{"OneUpOneDown", {{false, true}, {true, false}}, 2, 1},
                      ControlCase{"DtrStaysUp", {{true, false}, {true, true}, {true, false}}, 2, 1}),
    [](const ::testing::TestParamInfo<ControlCase> &p) { return std::string(p.param.name); });

// What a block costs each driver with CTS steady: a USB bridge takes the block in one write
// and is asked for CTS once; the UART is looked at before every byte, as the driver does.
struct BlockCost {
    const char *driver;
    long looks;       // TIOCMGET and TIOCGICOUNT together
    long status_usb;  // those of them that would be USB transfers
    long writes;
    long control_usb;  // RTS up and down, where they are USB transfers
};

struct Block : ::testing::TestWithParam<BlockCost> {};

constexpr long SENT = BLOCK_LEN + 2;

TEST_P(Block, RequestsAndWritesPerBlock)
{
    const BlockCost &want = GetParam();
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    ASSERT_EQ(dup2(devnull, STDIN_FILENO), STDIN_FILENO);  // no key can come
    close(devnull);

    Device d(want.driver);
    kestrow::MessageDriver com1 = kestrow::bound::make([&d] { return d.open_counted(); });
    kestrow::bound::Com1 bound(com1);
    RSinit(57600L);
    char block[BLOCK_LEN];
    for (int i = 0; i < BLOCK_LEN; i++)
        block[i] = (char)(i * 7);
    uint8_t ok = BLOCK_OK_ID;
    ASSERT_EQ(write(d.master(), &ok, 1), 1);  // the board's answer, ready when asked for

    PacketWrite(BLOCK_LEN, 0x5A, block);  // the first block reads CTS afresh everywhere
    kestrow::stand_in::DeviceState &s = d.state();
    long looks = s.gets + s.count_calls, control = s.sets + s.clears, usb = s.usb_transfers, writes = s.writes;
    ASSERT_EQ(write(d.master(), &ok, 1), 1);
    EXPECT_EQ((signed char)PacketWrite(BLOCK_LEN, 0x5A, block), BLOCK_OK_ID);
    looks = s.gets + s.count_calls - looks;
    control = s.sets + s.clears - control;
    usb = s.usb_transfers - usb;

    EXPECT_EQ(looks, want.looks);
    EXPECT_EQ(control, 2) << "RTS up for the answer, and down";
    EXPECT_EQ(usb - want.control_usb, want.status_usb);
    EXPECT_EQ(s.writes - writes, want.writes);
    std::string wire;
    char buf[512];
    for (ssize_t n; wire.size() < std::size_t{2} * SENT && (n = read(d.master(), buf, sizeof buf)) > 0;)
        wire.append(buf, (std::size_t)n);
    ASSERT_EQ(wire.size(), std::size_t{2} * SENT);
    EXPECT_EQ(wire.substr(SENT, 2), std::string("\x80\x5A"));
    EXPECT_EQ(wire.substr(SENT + 2), std::string(block, BLOCK_LEN));
}

std::string driver_name(const char *driver)
{
    std::string n = driver;
    for (char &c : n)
        if (c == '-')
            c = '_';
    return n.empty() ? std::string("unknown") : n;
}

INSTANTIATE_TEST_SUITE_P(Drivers, Block,
                         ::testing::Values(BlockCost{"ftdi_sio", 1, 0, 1, 2}, BlockCost{"cp210x", 1, 1, 1, 2},
                                           BlockCost{"ch341-uart", 1, 0, 1, 2}, BlockCost{"pl2303", 1, 0, 1, 2},
                                           BlockCost{"cdc_acm", 1, 0, 1, 2}, BlockCost{"serial8250", SENT, 0, SENT, 0},
                                           BlockCost{"", SENT, 0, SENT, 0}),
                         [](const ::testing::TestParamInfo<BlockCost> &p) { return driver_name(p.param.driver); });

// CTS goes off just after the look that lets a message start: the driver sends the
// bytes it may still send, then nothing until CTS comes back, and then the rest, whole.
// A USB bridge lets the message go whole and holds the next; the UART holds the next byte.
struct Hold {
    const char *driver;
    std::size_t before_hold;  // bytes of the second and third messages sent while CTS is off
};

struct CtsOff : ::testing::TestWithParam<Hold> {};

// Reads exactly n bytes of the wire; false when they do not come.
bool read_wire(int master, std::size_t n, std::string &out)
{
    char buf[512];
    while (n > 0) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1)
            return false;
        ssize_t r = read(master, buf, n < sizeof buf ? n : sizeof buf);
        if (r <= 0)
            return false;
        out.append(buf, (std::size_t)r);
        n -= (std::size_t)r;
    }
    return true;
}

bool quiet(int master)
{
    pollfd p{master, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

TEST_P(CtsOff, SendingStopsWithinOneMessage)
{
    const Hold &h = GetParam();
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    ASSERT_EQ(dup2(devnull, STDIN_FILENO), STDIN_FILENO);
    close(devnull);

    Device d(h.driver);
    kestrow::stand_in::DeviceState &s = d.state();
    kestrow::MessageDriver com1 = kestrow::bound::make([&d] { return std::unique_ptr<kestrow::Line>(d.open()); });
    kestrow::bound::Com1 bound(com1);
    RSinit(57600L);
    char block[BLOCK_LEN];
    for (int i = 0; i < BLOCK_LEN; i++)
        block[i] = (char)(i * 3 + 1);
    std::atomic<int> answered{0};
    std::thread host([&] {
        for (int k = 0; k < 3; k++)
            answered += PacketWrite(BLOCK_LEN, 0x11, block) == BLOCK_OK_ID;
    });
    const char ok = BLOCK_OK_ID;
    std::string wire;
    bool whole = read_wire(d.master(), SENT, wire);
    s.cts_off_after_look = true;  // the next look lets the second message start
    EXPECT_TRUE(whole);
    EXPECT_EQ(write(d.master(), &ok, 1), 1);
    EXPECT_TRUE(read_wire(d.master(), h.before_hold, wire));
    if (h.before_hold == SENT) {
        EXPECT_EQ(write(d.master(), &ok, 1), 1);
    }
    // The driver waits: it keeps looking at CTS, and sends nothing.
    long looks = s.looks_with_cts_off;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.looks_with_cts_off < looks + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(s.looks_with_cts_off, looks + 3);
    EXPECT_TRUE(quiet(d.master())) << "a byte went out while CTS was off";

    s.cts(true, kestrow::cts_changes_counted(h.driver));
    if (h.before_hold < SENT) {  // the rest of the second message, then its answer
        EXPECT_TRUE(read_wire(d.master(), 2 * SENT - wire.size(), wire));
        EXPECT_EQ(write(d.master(), &ok, 1), 1);
    }
    EXPECT_TRUE(read_wire(d.master(), SENT, wire));
    EXPECT_EQ(write(d.master(), &ok, 1), 1);
    host.join();
    EXPECT_EQ(answered, 3);
    ASSERT_EQ(wire.size(), std::size_t{3} * SENT);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(wire.substr(k * SENT + 2, BLOCK_LEN), std::string(block, BLOCK_LEN)) << "message " << k;
}

// cdc_acm reports CTS always on: nothing to stop for.
INSTANTIATE_TEST_SUITE_P(Drivers, CtsOff,
                         ::testing::Values(Hold{"ftdi_sio", SENT}, Hold{"cp210x", SENT}, Hold{"ch341-uart", SENT},
                                           Hold{"pl2303", SENT}, Hold{"serial8250", 1}, Hold{"", 1}),
                         [](const ::testing::TestParamInfo<Hold> &p) { return driver_name(p.param.driver); });

}  // namespace
