// The real kestrow, end to end over a pty, against a board that reads the host's messages by
// their layout alone: transcripts, wire bytes and exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "board.h"
#include "child.h"
#include "files.h"
#include "pty_pair.h"

namespace {

using namespace testing_support;

std::vector<std::string> kestrow(std::vector<std::string> args)
{
    args.insert(args.begin(), KESTROW_BIN);
    return args;
}

struct Download {
    ChildResult result;
    std::vector<Message> messages;
    Bytes image;
};

// Runs kestrow on a fresh pty with a board that answers as the script says.
Download download(const std::vector<std::string> &args, Script script, ChildOptions opt = {})
{
    Pty line;
    Board board(line.master(), std::move(script));
    opt.env["KESTROW_PORT"] = line.path();
    Download d;
    d.result = run(kestrow(args), opt);
    board.finish();
    d.messages = board.messages();
    d.image = board.image();
    return d;
}

// ---- the main paths, refusals and resends

struct Case {
    const char *name;
    std::function<Bytes()> content;
    std::vector<std::string> extra_args;  // after the file: the address and anything more
    uint32_t address;
    int id_reply, address_reply, size_reply;
    Bytes block_replies;  // answers to the first frames, in order; 0x01 for the rest
    int completion;
    int exit_code;
};

std::string transcript(const Case &c, std::size_t size)
{
    char head[128];
    std::snprintf(head, sizeof head, "file size = %zu load address = 0x%lx\n", size, (unsigned long)c.address);
    std::string t = head;
    t += "Send start ID...\n";
    if (c.id_reply == 0)
        t += "conect error!\n";
    t += "Send load address...\n";
    if (c.address_reply == 0)
        t += "Can not send load address!\n";
    t += "Send file size...\n";
    if (c.size_reply == 0)
        t += "Can not send file size!\n";
    t += "Send packet data...\nData transfer finished.\n";
    t += c.completion == 0x7E ? "complete!\n" : "Download failed\n";
    return t;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Downloads : public ::testing::TestWithParam<Case> {};

TEST_P(Downloads, TranscriptWireAndStatus)
{
    const Case &c = GetParam();
    TempDir dir;
    Bytes file = c.content();
    std::vector<std::string> args = {dir.file("image.bin", file)};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    std::size_t frame = 0;
    Download d = download(args, [&](const Message &m, std::size_t) {
        switch (m.kind) {
        case Message::ID: return c.id_reply;
        case Message::ADDRESS: return c.address_reply;
        case Message::SIZE: return c.size_reply;
        case Message::FRAME: return frame < c.block_replies.size() ? (int)c.block_replies[frame++] : 1;
        default: return c.completion;
        }
    });

    EXPECT_EQ(d.result.out, transcript(c, file.size()));
    EXPECT_EQ(d.result.err, "");
    EXPECT_EQ(d.result.exit_code, c.exit_code);

    ASSERT_GE(d.messages.size(), 4u);
    EXPECT_EQ(d.messages[0].bytes, (Bytes{'D', 'A', 'T'}));
    EXPECT_EQ(d.messages[1].value(), c.address);
    EXPECT_EQ(d.messages[2].value(), file.size());
    // Every frame carries the block the board is owed next: refused ones come again unchanged.
    std::size_t at = 0, refused = 0;
    for (std::size_t i = 3; i + 1 < d.messages.size(); i++) {
        const Bytes &f = d.messages[i].bytes;
        std::size_t len = std::min<std::size_t>(128, file.size() - at);
        ASSERT_EQ(f.size(), len + 2) << "frame " << i - 3;
        EXPECT_EQ(f[0], len);
        unsigned sum = 0;
        for (std::size_t k = 0; k < len; k++)
            sum += file[at + k];
        EXPECT_EQ(f[1], sum & 0xFF);
        EXPECT_TRUE(std::equal(f.begin() + 2, f.end(), file.begin() + (long)at));
        if (refused < c.block_replies.size() && c.block_replies[refused++] != 1)
            continue;
        at += len;
    }
    EXPECT_EQ(at, file.size());
    EXPECT_EQ(d.messages.back().kind, Message::COMPLETION);
    EXPECT_EQ(d.image, file);
}

Bytes filled(std::size_t n, uint8_t v) { return Bytes(n, v); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Downloads,
    ::testing::Values(
        Case{"Typical", [] { return random_bytes(200); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"Empty", [] { return Bytes(); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"OneByte", [] { return random_bytes(1); }, {"0"}, 0, 1, 1, 1, {}, 0x7E, 0},
        Case{"OneFullBlock", [] { return random_bytes(128); }, {"80000000"}, 0x80000000, 1, 1, 1, {}, 0x7E, 0},
        Case{"FullAndOne", [] { return random_bytes(129); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"TwoFull", [] { return random_bytes(256); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"ChecksumZero", [] { return filled(128, 0x80); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"BytesUnchanged", [] { return Bytes{0x00, 0x01, 0x7E, 0xFF, 0xFF, 0x7E, 0x11, 0x13}; }, {"10000"},
             0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"Resends", [] { return random_bytes(300); }, {"10000"}, 0x10000, 1, 1, 1,
             {0x00, 0x02, 0x7E, 0xFF, 0x01, 0x80, 0x01}, 0x7E, 0},
        Case{"RefusedId", [] { return random_bytes(200); }, {"10000"}, 0x10000, 0, 1, 1, {}, 0x7E, 0},
        Case{"RefusedAddress", [] { return random_bytes(200); }, {"10000"}, 0x10000, 1, 0, 1, {}, 0x7E, 0},
        Case{"RefusedSize", [] { return random_bytes(200); }, {"10000"}, 0x10000, 1, 1, 0, {}, 0x7E, 0},
        Case{"AllRefused", [] { return random_bytes(200); }, {"10000"}, 0x10000, 0, 0, 0, {}, 0x7E, 0},
        Case{"HeadersAcceptAnyNonzero", [] { return random_bytes(10); }, {"10000"}, 0x10000, 0x80, 0xFF, 0x7F, {},
             0x7E, 0},
        Case{"Failed", [] { return random_bytes(200); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x00, 1},
        Case{"FailedNearMiss", [] { return random_bytes(10); }, {"10000"}, 0x10000, 1, 1, 1, {}, 0x7F, 1},
        Case{"AddressForms", [] { return random_bytes(10); }, {" 0X1000"}, 0x1000, 1, 1, 1, {}, 0x7E, 0},
        Case{"AddressNegative", [] { return random_bytes(10); }, {"-1000"}, 0, 1, 1, 1, {}, 0x7E, 0},
        Case{"AddressTooWide", [] { return random_bytes(10); }, {"100000000"}, 0xFFFFFFFF, 1, 1, 1, {}, 0x7E, 0},
        Case{"AddressTrailingJunk", [] { return random_bytes(10); }, {"10000zz"}, 0x10000, 1, 1, 1, {}, 0x7E, 0},
        Case{"ExtraArgumentsIgnored", [] { return random_bytes(10); }, {"10000", "20000", "-x"}, 0x10000, 1, 1, 1,
             {}, 0x7E, 0}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

TEST(LargeDownload, SixtyFiveThousandFiveHundredAndThirtySevenBlocksArriveWhole)
{
    TempDir dir;
    Bytes file = random_bytes(std::size_t{65537} * 128, 7);
    Download d = download({dir.file("big.bin", file), "0"}, accept_all);
    EXPECT_EQ(d.result.exit_code, 0) << d.result.out;
    EXPECT_EQ(d.messages.size(), 3u + 65537u + 1u);
    EXPECT_TRUE(d.image == file);
}

// ---- a command line or data file that cannot be used: the port is never touched

struct UsageCase {
    const char *name;
    std::function<std::vector<std::string>(const TempDir &)> args;
    std::function<std::string(const std::vector<std::string> &)> output;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, OneLineAndStatus2)
{
    TempDir dir;
    std::vector<std::string> args = GetParam().args(dir);
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = dir.path() + "/no-such-port";
    opt.deadline = std::chrono::seconds(20);
    ChildResult r = run(kestrow(args), opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, GetParam().output(args));
    EXPECT_EQ(r.err, "");
}

std::string nothing(const std::vector<std::string> & /*args*/) { return "Nothing load address\n"; }
std::string cannot_open(const std::vector<std::string> &a) { return "Can not open " + a[0] + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, Usage,
    ::testing::Values(
        UsageCase{"NoArguments", [](const TempDir &) { return std::vector<std::string>{}; }, nothing},
        UsageCase{"OnlyAFile", [](const TempDir &d) { return std::vector<std::string>{d.file("f", {1})}; }, nothing},
        UsageCase{"OnlyAMissingFile", [](const TempDir &d) { return std::vector<std::string>{d.path() + "/nope"}; },
                  cannot_open},
        UsageCase{"MissingFile",
                  [](const TempDir &d) { return std::vector<std::string>{d.path() + "/nope", "10000"}; }, cannot_open},
        UsageCase{"Directory", [](const TempDir &d) { return std::vector<std::string>{d.path(), "10000"}; },
                  cannot_open},
        UsageCase{"Fifo",
                  [](const TempDir &d) {
                      std::string p = d.path() + "/fifo";
                      mkfifo(p.c_str(), 0600);
                      return std::vector<std::string>{p, "10000"};
                  },
                  cannot_open},
        UsageCase{"FourGiB",
                  [](const TempDir &d) {
                      std::string p = d.file("huge", {});
                      (void)!truncate(p.c_str(), 0x100000000LL);  // sparse: costs no disk
                      return std::vector<std::string>{p, "10000"};
                  },
                  [](const std::vector<std::string> &a) { return "File too large: " + a[0] + "\n"; }}),
    [](const ::testing::TestParamInfo<UsageCase> &i) { return std::string(i.param.name); });

// ---- the port

// Opening it would make a new pty that nobody answers on, and wait for ever.
const std::string PTMX = "the pty multiplexer, not a serial line (open the pty's other end, /dev/pts/N)";

TEST(Port, ThatCannotBeOpenedSaysWhyAndExits4)
{
    TempDir dir;
    std::string file = dir.file("f", {1, 2, 3});
    struct Row {
        std::string port, why;
    } rows[] = {{dir.path() + "/ttyNONE", "No such file or directory"},
                {"/dev/null", "not a serial device"},
                {"/dev/ptmx", PTMX},
                {dir.path() + "/modem", PTMX}};  // a link to it
    ASSERT_EQ(symlink("/dev/ptmx", (dir.path() + "/modem").c_str()), 0);
    for (const Row &row : rows) {
        ChildOptions opt;
        opt.env["KESTROW_PORT"] = row.port;
        ChildResult r = run(kestrow({file, "10000"}), opt);
        EXPECT_EQ(r.exit_code, 4);
        EXPECT_EQ(r.out, "Can not open port " + row.port + ": " + row.why + "\n");
    }
}

TEST(Port, InUseByAnotherKestrowIsRefused)
{
    TempDir dir;
    std::string file = dir.file("f", {1, 2, 3});
    Pty line;
    Board board(line.master(), [](const Message &, std::size_t) { return NO_ANSWER; });
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = line.path();
    Child first(kestrow({file, "10000"}), opt);
    ASSERT_TRUE(board.wait_for(1));
    ChildResult second = run(kestrow({file, "10000"}), opt);
    EXPECT_EQ(second.exit_code, 4);
    EXPECT_EQ(second.out, "Can not open port " + line.path() + ": in use by another program\n");
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait().signal, SIGTERM);
}

TEST(Port, BoardThatVanishesMidDownloadIsAPortError)
{
    TempDir dir;
    std::string file = dir.file("f", random_bytes(1000));
    auto line = std::make_unique<Pty>();
    auto board = std::make_unique<Board>(line->master(), [](const Message &m, std::size_t) {
        return m.kind == Message::FRAME ? NO_ANSWER : 1;
    });
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = line->path();
    opt.deadline = std::chrono::seconds(20);
    Child host(kestrow({file, "10000"}), opt);
    ASSERT_TRUE(board->wait_for(4));
    board->finish();
    line.reset();  // both ends of the pty go: the host's side hangs up
    ChildResult r = host.wait();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out.substr(r.out.rfind("Send packet data...\n")), "Send packet data...\nPort error: the line hung up\n");
}

TEST(DataFile, ThatShrinksMidDownloadIsNotPaddedWithFiller)
{
    TempDir dir;
    Bytes original = random_bytes(20000);
    std::string file = dir.file("f", original);
    Download d = download({file, "10000"}, [&](const Message &m, std::size_t) {
        if (m.kind == Message::FRAME)
            (void)!truncate(file.c_str(), 200);
        return m.kind == Message::COMPLETION ? 0x7E : 1;
    });
    EXPECT_EQ(d.result.exit_code, 4);
    EXPECT_EQ(d.result.out.substr(d.result.out.rfind("Send packet data...\n")),
              "Send packet data...\nCan not read " + file + "\n");
    // What went out before the end was found is the file's own bytes, and no more.
    EXPECT_LT(d.image.size(), original.size());
    EXPECT_TRUE(std::equal(d.image.begin(), d.image.end(), original.begin()));
    EXPECT_EQ(d.messages.back().kind, Message::FRAME);
}

// ---- keys and signals during a wait

std::string waiting_transcript(std::size_t size)
{
    return "file size = " + std::to_string(size) + " load address = 0x10000\nSend start ID...\n";
}

tcflag_t local_modes(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    return t.c_lflag;
}

// kestrow with a terminal on standard input, waiting on a board that never answers.
class WaitingOnATerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = dir_.file("f", random_bytes(10));
        before_ = local_modes(terminal_.slave());
        ASSERT_TRUE(before_ & ICANON);
        ChildOptions opt;
        opt.env["KESTROW_PORT"] = line_.path();
        opt.stdin_fd = terminal_.slave();
        opt.controlling_tty = true;
        host_ = std::make_unique<Child>(kestrow({file_, "10000"}), opt);
        ASSERT_TRUE(board_.wait_for(1));
    }

    TempDir dir_;
    std::string file_;
    Pty line_;
    Pty terminal_{false};
    tcflag_t before_ = 0;
    Board board_{line_.master(), [](const Message &, std::size_t) { return NO_ANSWER; }};
    std::unique_ptr<Child> host_;
};

TEST_F(WaitingOnATerminal, KeyEndsTheWaitLeavesTheKeyAndRestoresTheTerminal)
{
    // A second of waiting with a silent board: a spinning wait would burn most of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(write(terminal_.master(), "q", 1), 1);
    ChildResult r = host_->wait();

    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, waiting_transcript(10) + "exit:RSgetch()\n");
    EXPECT_LT(r.cpu_seconds, 0.3);
    EXPECT_EQ(local_modes(terminal_.slave()), before_);
    // The key is still there for whatever reads the terminal next.
    termios t{};
    tcgetattr(terminal_.slave(), &t);
    t.c_lflag &= ~(tcflag_t)ICANON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 10;
    tcsetattr(terminal_.slave(), TCSANOW, &t);
    char key = 0;
    EXPECT_EQ(read(terminal_.slave(), &key, 1), 1);
    EXPECT_EQ(key, 'q');
}

class SignalsWhileWaiting : public WaitingOnATerminal, public ::testing::WithParamInterface<int> {};

TEST_P(SignalsWhileWaiting, RestoreTheTerminalAndEndByTheSignal)
{
    kill(host_->pid(), GetParam());
    ChildResult r = host_->wait();
    EXPECT_EQ(r.signal, GetParam());
    EXPECT_EQ(r.out, waiting_transcript(10));
    EXPECT_EQ(local_modes(terminal_.slave()), before_);
}

INSTANTIATE_TEST_SUITE_P(Each, SignalsWhileWaiting, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == SIGINT ? "Int" : i.param == SIGTERM ? "Term" : "Hup");
                         });

TEST(Keyboard, BytesWaitingOnAPipeAreAKeyAndNoInputIsNever)
{
    TempDir dir;
    std::string file = dir.file("f", random_bytes(10));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    Download piped = download({file, "10000"}, [](const Message &, std::size_t) { return NO_ANSWER; },
                              ChildOptions{{}, p[0]});
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(piped.result.exit_code, 3);
    EXPECT_EQ(piped.result.out, waiting_transcript(10) + "exit:RSgetch()\n");

    // Standard input closed: the data file must not take its place and pass for keys while
    // a slow board keeps kestrow waiting.
    ChildOptions closed;
    closed.stdin_closed = true;
    Script slow = [](const Message &m, std::size_t i) {
        if (m.kind == Message::ID)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return accept_all(m, i);
    };
    std::string big = dir.file("big", random_bytes(20000));  // more than stdio reads at once
    EXPECT_EQ(download({big, "10000"}, slow, closed).result.exit_code, 0);

    // Standard input at its end is no key: the board's late answers are waited for.
    int q[2];
    ASSERT_EQ(pipe(q), 0);
    close(q[1]);
    Download ended = download({file, "10000"}, accept_all, ChildOptions{{}, q[0]});
    close(q[0]);
    EXPECT_EQ(ended.result.exit_code, 0);
}

}  // namespace
