// What the driver's per-byte MSR reads cost on a serial device, with a pty playing the
// device: the pty carries the bytes, a fake ModemPort answers (and counts) the modem-line
// requests as a USB adapter's driver would.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "download/kestrow.h"
#include "platform/posix/tty_line.h"
#include "platform/uart/uart8250.h"
#include "pty_pair.h"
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

struct FakePort : kestrow::ModemPort {
    std::string name;
    int bits = TIOCM_CTS | TIOCM_DSR;
    serial_icounter_struct c{};
    bool counts_work = true;
    int gets = 0, count_calls = 0;

    explicit FakePort(std::string driver) : name(std::move(driver)) {}
    bool set(int, int) override { return true; }
    bool clear(int, int) override { return true; }
    bool get(int, int &b) override
    {
        gets++;
        b = bits;
        return true;
    }
    bool counts(int, serial_icounter_struct &out) override
    {
        count_calls++;
        if (!counts_work) {
            errno = EIO;
            return false;
        }
        out = c;
        return true;
    }
    std::string driver(int) override { return name; }
    // CTS changes as the adapter reports it; counted says whether the driver counts it.
    void cts(bool on, bool counted = true)
    {
        bits = on ? (bits | TIOCM_CTS) : (bits & ~TIOCM_CTS);
        if (counted)
            c.cts++;
    }
};

struct Device {
    testing_support::Pty pty;
    FakePort *port = nullptr;
    std::unique_ptr<kestrow::TtyLine> line;

    explicit Device(const std::string &driver)
    {
        auto p = std::make_unique<FakePort>(driver);
        port = p.get();
        line = kestrow::TtyLine::open(pty.path(), std::move(p));
    }
};

TEST(CountedDriver, ReadingStandsWhileCountersStandAndCtsIsOn)
{
    Device d("ftdi_sio");
    EXPECT_EQ(d.line->modem_status() & MODEM_CTS, MODEM_CTS);
    for (int i = 0; i < 100; i++)
        d.line->modem_status();
    EXPECT_EQ(d.port->gets, 1);
    EXPECT_EQ(d.port->count_calls, 101 + 1);  // and one at open, to see that it answers

    d.port->cts(false);
    EXPECT_EQ(d.line->modem_status() & MODEM_CTS, 0);
    EXPECT_EQ(d.port->gets, 2);
}

TEST(CountedDriver, WhileCtsIsOffEveryLookReadsSoAMissedCountCannotHoldUp)
{
    Device d("ftdi_sio");
    d.port->cts(false);
    d.line->modem_status();
    d.line->modem_status();
    EXPECT_EQ(d.port->gets, 2);
    d.port->cts(true, false);  // the count is missed
    EXPECT_EQ(d.line->modem_status() & MODEM_CTS, MODEM_CTS);
    EXPECT_EQ(d.port->gets, 3);
}

TEST(CountedDriver, CountersThatFailLaterFallBackToReadingEachTime)
{
    Device d("ftdi_sio");
    d.line->modem_status();
    d.port->counts_work = false;
    d.line->modem_status();
    d.line->modem_status();
    EXPECT_EQ(d.port->gets, 3);
    EXPECT_EQ(d.port->count_calls, 1 + 1 + 1);  // open, the first look, the failing one
}

// A block through the real driver, CTS steady: what each byte sent costs in requests.
struct Block : ::testing::TestWithParam<const char *> {};

TEST_P(Block, ModemRequestsPerByteSent)
{
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    ASSERT_EQ(dup2(devnull, STDIN_FILENO), STDIN_FILENO);  // no key can come
    close(devnull);

    Device d(GetParam());
    kestrow::TtyLine *line = d.line.release();
    kestrow::Uart8250 uart([line] { return std::unique_ptr<kestrow::Line>(line); });
    Com1 bound(uart);
    char block[BLOCK_LEN];
    for (int i = 0; i < BLOCK_LEN; i++)
        block[i] = (char)(i * 7);
    uint8_t ok = BLOCK_OK_ID;
    ASSERT_EQ(write(d.pty.master(), &ok, 1), 1);  // the board's answer, ready when asked for

    PacketWrite(BLOCK_LEN, 0x5A, block);  // the first look at MSR opens the line
    int gets = d.port->gets, counts = d.port->count_calls;
    ASSERT_EQ(write(d.pty.master(), &ok, 1), 1);
    EXPECT_EQ((signed char)PacketWrite(BLOCK_LEN, 0x5A, block), BLOCK_OK_ID);
    gets = d.port->gets - gets;
    counts = d.port->count_calls - counts;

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
    for (ssize_t n; wire.size() < std::size_t{2} * sent && (n = read(d.pty.master(), buf, sizeof buf)) > 0;)
        wire.append(buf, (std::size_t)n);
    ASSERT_EQ(wire.size(), std::size_t{2} * sent);
    EXPECT_EQ(wire.substr(sent, 2), std::string("\x80\x5A"));
    EXPECT_EQ(wire.substr(sent + 2), std::string(block, BLOCK_LEN));
}

INSTANTIATE_TEST_SUITE_P(Drivers, Block, ::testing::Values("ftdi_sio", "cp210x", "serial8250", ""),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             std::string n = p.param;
                             return n.empty() ? std::string("unknown") : n;
                         });

}  // namespace
