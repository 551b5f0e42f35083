// The driver and the link operations against a scripted UART: register sequences, wire bytes,
// and the keyboard abort of every wait.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "download/kestrow.h"
#include "fake_uart.h"
#include "serial/rs.h"
#include "serial/rsdrv.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Driver : public ::testing::Test {
protected:
    void SetUp() override { fake.reset(); }
};

// ---- RSinit

struct RateCase {
    long bps;
    int dll, dlm;
};

class RSinitRates : public Driver, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RSinitRates, ProgramsDivisorAndFrameInOrder)
{
    RSinit(GetParam().bps);
    std::vector<Access> want = {{'W', RS_LCR, 0x80},
                                {'W', RS_DATA, GetParam().dll},
                                {'W', RS_DLM, GetParam().dlm},
                                {'W', RS_LCR, 0x03},
                                {'W', RS_MCR, 0x08}};
    EXPECT_EQ(fake.log, want) << fake.dump();
}

INSTANTIATE_TEST_SUITE_P(Rates, RSinitRates,
                         ::testing::Values(RateCase{57600, 2, 0}, RateCase{9600, 12, 0}, RateCase{19200, 6, 0},
                                           RateCase{115200, 1, 0}, RateCase{300, 0x80, 0x01}, RateCase{38400, 3, 0},
                                           RateCase{14400, 8, 0}, RateCase{50, 0x00, 0x09}));

// ---- RSputch and RSgetch

TEST_F(Driver, PutchWaitsForCtsWithoutTouchingTheTransmitter)
{
    fake.cts_off_reads = 3;
    EXPECT_EQ(RSputch('Z'), 'Z');
    std::vector<Access> want;
    for (int i = 0; i < 3; i++) {
        want.push_back({'R', RS_MSR, 0x00});
        want.push_back({'K', 0, 0});
    }
    want.push_back({'R', RS_MSR, MSR_CTS});
    want.push_back({'R', RS_LSR, LSR_THRE});
    want.push_back({'W', RS_DATA, 'Z'});
    EXPECT_EQ(fake.log, want) << fake.dump();
}

TEST_F(Driver, PutchWaitsForTheTransmitterAndAsksForKeysOnlyWhileNotReady)
{
    fake.thre_busy_reads = 2;
    RSputch('\xFF');
    std::vector<Access> want;
    for (int i = 0; i < 2; i++) {
        want.push_back({'R', RS_MSR, MSR_CTS});
        want.push_back({'R', RS_LSR, 0x00});
        want.push_back({'K', 0, 0});
    }
    want.push_back({'R', RS_MSR, MSR_CTS});
    want.push_back({'R', RS_LSR, LSR_THRE});
    want.push_back({'W', RS_DATA, 0xFF});
    EXPECT_EQ(fake.log, want) << fake.dump();
}

TEST_F(Driver, GetchWithAByteWaitingRaisesRtsOnlyAroundTheRead)
{
    fake.rx = {0xFF};
    EXPECT_EQ((uint8_t)RSgetch(), 0xFF);
    std::vector<Access> want = {
        {'W', RS_MCR, 0x0A}, {'R', RS_LSR, LSR_DR | LSR_THRE}, {'R', RS_DATA, 0xFF}, {'W', RS_MCR, 0x08}};
    EXPECT_EQ(fake.log, want) << fake.dump();
}

// ---- link operations: what goes on the line and what comes back

struct ReplyCase {
    uint8_t reply;
    int header_result;  // ConectCheck, SendLongData
    int block_result;   // PacketWrite
};

class Replies : public Driver, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, HeadersAcceptAnyNonzeroAndBlocksReturnTheSignedByte)
{
    const ReplyCase &c = GetParam();
    fake.rx = {c.reply, c.reply, c.reply};
    EXPECT_EQ(ConectCheck("DAT"), c.header_result);
    EXPECT_EQ(SendLongData(0x12345678), c.header_result);
    const char block[] = {'\x01', '\x02', '\xFF'};
    EXPECT_EQ(PacketWrite(3, 258, block), c.block_result);
    Bytes want = {'D', 'A', 'T', 0x12, 0x34, 0x56, 0x78, 0x03, 0x02, 0x01, 0x02, 0xFF};
    EXPECT_EQ(fake.sent(), want);
}

INSTANTIATE_TEST_SUITE_P(AllReplies, Replies,
                         ::testing::Values(ReplyCase{0x00, 0, 0}, ReplyCase{0x01, 1, 1}, ReplyCase{0x02, 1, 2},
                                           ReplyCase{0x7E, 1, 126}, ReplyCase{0x7F, 1, 127}, ReplyCase{0x80, 1, -128},
                                           ReplyCase{0xFF, 1, -1}));

TEST_F(Driver, LongDataGoesMostSignificantByteFirst)
{
    fake.rx = {1};
    SendLongData(300);
    EXPECT_EQ(fake.sent(), (Bytes{0x00, 0x00, 0x01, 0x2C}));
}

TEST_F(Driver, PacketWriteTestsForAKeyBeforeEveryDataByteOnly)
{
    fake.rx = {1};
    char block[128];
    for (char &b : block)
        b = '\x80';
    PacketWrite(128, 0x4000, block);
    // Length and checksum, then a key test in front of each data byte's send.
    ASSERT_GE(fake.log.size(), 6u);
    EXPECT_EQ(fake.log[2], (Access{'W', RS_DATA, 0x80}));
    EXPECT_EQ(fake.log[5], (Access{'W', RS_DATA, 0x00}));
    int keys = 0;
    for (std::size_t i = 6; i < fake.log.size(); i++) {
        if (fake.log[i].op == 'K') {
            keys++;
            EXPECT_EQ(fake.log[i + 1], (Access{'R', RS_MSR, MSR_CTS}));
        }
    }
    EXPECT_EQ(keys, 128);
    EXPECT_EQ(fake.sent().size(), 130u);
}

// ---- keyboard abort: run in a child, since it ends the process

struct Ending {
    int status = -1;
    std::string out;
    std::string log;  // the fake's record, then whether fp was closed
};

int report_fd = -1;

void report_at_exit()
{
    std::string s = fake.dump() + (fp == nullptr ? "fp closed\n" : "fp open\n");
    (void)!write(report_fd, s.data(), s.size());
}

std::string read_all(int fd)
{
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0)
        s.append(b, (size_t)n);
    return s;
}

Ending run_until_exit(const std::function<void()> &body)
{
    int out[2], rep[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(rep), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(rep[0]);
        report_fd = rep[1];
        fp = std::tmpfile();
        std::atexit(report_at_exit);
        body();
        _exit(99);  // the body was meant to end the process
    }
    close(out[1]);
    close(rep[1]);
    Ending e;
    e.out = read_all(out[0]);
    e.log = read_all(rep[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    close(out[0]);
    close(rep[0]);
    return e;
}

// A rate the UART's clock does not divide into would run the wire at another: refused, with
// not a register touched. 56000 once went out as 57600, and 1000000 as a divisor of 0.
TEST_F(Driver, RSinitRefusesARateNoDivisorGivesTouchingNoRegister)
{
    for (long bps : {56000L, 250000L, 1000000L, 14400L * 7, 110L}) {
        Ending e = run_until_exit([bps] { RSinit(bps); });
        EXPECT_EQ(e.status, 4) << bps;
        EXPECT_EQ(e.out, "Can not open port COM1: no 8250 divisor gives " + std::to_string(bps) + " bit/s\n");
        EXPECT_EQ(e.log, "fp open\n") << bps;
    }
}

struct AbortCase {
    const char *name;
    std::function<void()> setup_and_run;
    const char *message;
    const char *log_tail;  // how the record must end
};

void PrintTo(const AbortCase &c, std::ostream *os) { *os << c.name; }

class KeyboardAbort : public Driver, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(KeyboardAbort, PrintsItsMessageClosesTheFileAndExits3)
{
    Ending e = run_until_exit(GetParam().setup_and_run);
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(e.out, GetParam().message);
    std::string tail = std::string(GetParam().log_tail) + "fp closed\n";
    ASSERT_GE(e.log.size(), tail.size()) << e.log;
    EXPECT_EQ(e.log.substr(e.log.size() - tail.size()), tail) << e.log;
}

const char BLOCK[2] = {'\x11', '\x22'};

INSTANTIATE_TEST_SUITE_P(Waits, KeyboardAbort,
                         ::testing::Values(
                             // CTS never comes: nothing reaches the transmitter.
                             AbortCase{"Putch",
                                       [] {
                                           fake.cts_off_reads = 1000;
                                           fake.key_from = 2;
                                           RSputch('x');
                                       },
                                       "exit:RSputch()\n", "R 3FE 00\nK 000 00\nR 3FE 00\nK 000 01\n"},
                             // The board never answers: RTS is left up.
                             AbortCase{"Getch",
                                       [] {
                                           fake.key_from = 1;
                                           RSgetch();
                                       },
                                       "exit:RSgetch()\n", "W 3FC 0A\nR 3FD 20\nK 000 00\nR 3FD 20\nK 000 01\n"},
                             // A key already waiting: length and checksum go out, no data byte does.
                             AbortCase{"PacketWrite",
                                       [] {
                                           fake.key_from = 0;
                                           PacketWrite(2, 0x33, BLOCK);
                                       },
                                       "exit:PacketWrite()\n",
                                       "R 3FE 10\nR 3FD 20\nW 3F8 02\nR 3FE 10\nR 3FD 20\nW 3F8 33\nK 000 01\n"},
                             // The length byte itself can be abandoned, inside RSputch.
                             AbortCase{"PacketWriteLength",
                                       [] {
                                           fake.cts_off_reads = 1000;
                                           fake.key_from = 0;
                                           PacketWrite(2, 0x33, BLOCK);
                                       },
                                       "exit:RSputch()\n", "R 3FE 00\nK 000 01\n"}),
                         [](const ::testing::TestParamInfo<AbortCase> &i) { return std::string(i.param.name); });

// ---- the load address

struct AddressCase {
    const char *text;
    int ok;
    uint32_t value;  // when ok
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }
void PrintTo(const RateCase &c, std::ostream *os) { *os << c.bps; }
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << "reply " << (int)c.reply; }

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, TheWholeArgumentIsAHexNumberOfAtMost32Bits)
{
    uint32_t v = 0x5A5A5A5A;
    EXPECT_EQ(ParseAddress(GetParam().text, &v), GetParam().ok) << '"' << GetParam().text << '"';
    EXPECT_EQ(v, GetParam().ok ? GetParam().value : 0x5A5A5A5Au) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(Accepted, Address,
                         ::testing::Values(AddressCase{"1000", 1, 0x1000}, AddressCase{"0x1000", 1, 0x1000},
                                           AddressCase{"0X1000", 1, 0x1000}, AddressCase{"+1000", 1, 0x1000},
                                           AddressCase{"  \t1000", 1, 0x1000}, AddressCase{" +0x1000", 1, 0x1000},
                                           AddressCase{"1000h", 1, 0x1000}, AddressCase{"1000H", 1, 0x1000},
                                           AddressCase{"0x1000h", 1, 0x1000}, AddressCase{"0", 1, 0},
                                           AddressCase{"0h", 1, 0}, AddressCase{"12345678", 1, 0x12345678},
                                           AddressCase{"abcDEF", 1, 0xABCDEF}, AddressCase{"FFFFFFFF", 1, 0xFFFFFFFF},
                                           AddressCase{"00000000ffffffff", 1, 0xFFFFFFFF}));

// Each of these was once loaded somewhere (most of them at 0): now refused.
INSTANTIATE_TEST_SUITE_P(Refused, Address,
                         ::testing::Values(AddressCase{"zz", 0, 0}, AddressCase{"10000zz", 0, 0},
                                           AddressCase{"10000g", 0, 0}, AddressCase{"-1000", 0, 0},
                                           AddressCase{" -0x1000", 0, 0}, AddressCase{"+-1", 0, 0},
                                           AddressCase{"0x", 0, 0}, AddressCase{"", 0, 0}, AddressCase{"   ", 0, 0},
                                           AddressCase{"h", 0, 0}, AddressCase{"0xh", 0, 0},
                                           AddressCase{"1000hh", 0, 0}, AddressCase{"1000 ", 0, 0},
                                           AddressCase{"10 00", 0, 0}, AddressCase{"++1", 0, 0},
                                           AddressCase{"0x0x10", 0, 0}, AddressCase{"100000000", 0, 0},
                                           AddressCase{"1FFFFFFFFF", 0, 0}, AddressCase{"123456789abcdef0123", 0, 0}));

}  // namespace
