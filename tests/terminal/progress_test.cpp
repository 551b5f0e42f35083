// The live status line, seen on a real terminal (a pty): it moves while blocks go out, says
// what a long wait is for, is erased before every later line however the run ends, and is
// never drawn where it would land in a file or on a terminal that cannot redraw.
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "child.h"
#include "files.h"
#include "paced_board.h"
#include "terminal.h"
#include "transcript.h"

namespace {

using namespace testing_support;
using namespace terminal_tests;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr unsigned BAUD = 57600;
constexpr int COLUMNS = 100;

// Holds the board's answer to one message until the test lets it go.
class Hold {
public:
    explicit Hold(std::size_t index) : index_(index) {}
    Script script()
    {
        return [this](const Message &m, std::size_t i) {
            if (i == index_) {
                std::unique_lock<std::mutex> lock(mu_);
                held_at_ = Clock::now();
                held_ = true;
                cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
            }
            return accept_all(m, i);
        };
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // When the host's message came in and the board began to sit on it.
    Clock::time_point held_at()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return held_ ? held_at_ : Clock::time_point::max();
    }

private:
    std::size_t index_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false, held_ = false;
    Clock::time_point held_at_;
};

std::map<std::string, std::string> env_for(const PacedBoard &board, const char *term = "xterm")
{
    return {{"KESTROW_PORT", board.port()}, {"TERM", term}};
}

std::string last_line(const std::string &screen_text)
{
    std::string s = screen_text.substr(0, screen_text.size() - 1);
    return s.substr(s.rfind('\n') + 1);
}

// Blocks done of all, bytes of all, percent, rate, time left and resends, in that order.
bool has_every_field(const std::string &d)
{
    unsigned done, all, percent, minutes, seconds, resends;
    float bytes, size, rate;
    char unit[8], size_unit[8], rate_unit[8];
    int end = 0;
    // NOLINTNEXTLINE(cert-err34-c): the count of fields converted is the check
    int n = std::sscanf(d.c_str(), "%u/%u blocks %f %7s of %f %7s %u%% %f %7s %u:%u left %u resends%n", &done, &all,
                        &bytes, unit, &size, size_unit, &percent, &rate, rate_unit, &minutes, &seconds, &resends, &end);
    return n == 12 && end == (int)d.size() && std::string(size_unit) == "KiB" && std::string(rate_unit) == "KiB/s";
}

TEST(StatusLine, MovesWhileBlocksGoOutAndTheScreenEndsWithTheTranscript)
{
    TempDir dir;
    Bytes file = random_bytes(std::size_t{12} * 1024);
    std::string path = dir.file("image.bin", file);
    PacedBoard board(accept_all, BAUD);
    Terminal term(COLUMNS, 30);
    auto began = Clock::now();
    Ending r = finish(start({{KESTROW_BIN, path, "10000"}, env_for(board)}, term), milliseconds(60000));
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::string out = term.settle();

    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(screen(out), transcript(file.size()));
    EXPECT_EQ(board.board().image(), file);

    std::vector<std::string> drawn = drawings(out);
    std::vector<unsigned> blocks;
    bool full_seen = false;
    for (const std::string &d : drawn) {
        unsigned done = 0, all = 0;
        // NOLINTNEXTLINE(cert-err34-c): the count of fields converted is the check
        ASSERT_EQ(std::sscanf(d.c_str(), "%u/%u blocks", &done, &all), 2) << d;
        EXPECT_EQ(all, 96u);
        EXPECT_LT(d.size(), (std::size_t)COLUMNS);
        blocks.push_back(done);
        full_seen = full_seen || has_every_field(d);
    }
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end()));
    EXPECT_LT(blocks.front(), blocks.back());
    EXPECT_TRUE(full_seen) << "no status line with rate and time left";
    EXPECT_LE((double)drawn.size(), 10 * seconds + 1) << "more than ten redraws a second";
}

TEST(StatusLine, IsCutToTheTerminalsWidth)
{
    TempDir dir;
    Bytes file = random_bytes(std::size_t{4} * 1024);
    PacedBoard board(accept_all, BAUD);
    Terminal term(24, 30);
    Ending r = finish(start({{KESTROW_BIN, dir.file("f", file), "10000"}, env_for(board)}, term), milliseconds(60000));
    std::string out = term.settle();
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> drawn = drawings(out);
    ASSERT_FALSE(drawn.empty());
    for (const std::string &d : drawn)
        EXPECT_EQ(d.size(), 23u) << d;
}

// ---- long waits: named after a second, erased by whatever comes next

enum class Then { Answer, Key, Terminate };

struct WaitCase {
    const char *name;
    std::size_t held;  // the message whose answer the board sits on
    bool keys;         // standard input is the terminal
    Then then;
    const char *notice;
    const char *ends_after;  // the transcript up to this line, then `last`
    const char *last;
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class LongWait : public ::testing::TestWithParam<WaitCase> {};

constexpr std::size_t FILE_SIZE = 1000;  // 8 frames: messages 3..10, the completion is 11
const char ANSWER[] = "waiting for the board's answer";
const char KEY_HINT[] = ", press any key to abandon";

TEST_P(LongWait, IsNamedAfterASecondAndErasedByTheNextLine)
{
    const WaitCase &c = GetParam();
    TempDir dir;
    Bytes file = random_bytes(FILE_SIZE);
    Hold hold(c.held);
    PacedBoard board(hold.script(), 0);
    const std::string notice = c.notice + (" on " + board.port()) + (c.keys ? KEY_HINT : "");
    Terminal term(COLUMNS, 30);
    termios before{};
    tcgetattr(term.slave(), &before);
    pid_t pid = start({{KESTROW_BIN, dir.file("f", file), "10000"}, env_for(board), c.keys}, term);

    ASSERT_TRUE(term.wait_for([&](const std::string &o) { return screen(o).find(notice) != std::string::npos; }))
        << screen(term.output());
    auto shown = Clock::now();
    // The board may take the message in a little after the host began to wait for its answer.
    EXPECT_GE(shown - hold.held_at(), milliseconds(900)) << "named before a second had passed";
    EXPECT_EQ(last_line(screen(term.output())), notice);
    switch (c.then) {
    case Then::Answer: hold.release(); break;
    case Then::Key: ASSERT_EQ(write(term.master(), "k", 1), 1); break;
    case Then::Terminate: kill(pid, SIGTERM); break;
    }
    Ending r = finish(pid, milliseconds(30000));
    hold.release();
    std::string out = term.settle();

    std::string expected = transcript_upto(FILE_SIZE, c.ends_after) + c.last;
    EXPECT_EQ(screen(out), expected);
    EXPECT_EQ(r.exit_code, c.then == Then::Answer ? 0 : c.then == Then::Key ? 3 : -1);
    EXPECT_EQ(r.signal, c.then == Then::Terminate ? SIGTERM : 0);
    termios after{};
    tcgetattr(term.slave(), &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "terminal not restored";
}

INSTANTIATE_TEST_SUITE_P(Cases, LongWait,
                         ::testing::Values(WaitCase{"StartId", 0, false, Then::Answer, ANSWER, "complete!", ""},
                                           WaitCase{"Block", 5, false, Then::Answer, ANSWER, "complete!", ""},
                                           WaitCase{"Completion", 11, false, Then::Answer, ANSWER, "complete!", ""},
                                           WaitCase{"KeyAbandonsABlock", 5, true, Then::Key, ANSWER,
                                                    "Send packet data...", "exit:RSgetch()\n"},
                                           WaitCase{"KeyAbandonsTheStartId", 0, true, Then::Key, ANSWER,
                                                    "Send start ID...", "exit:RSgetch()\n"},
                                           WaitCase{"SignalDuringABlock", 5, true, Then::Terminate, ANSWER,
                                                    "Send packet data...", ""}),
                         [](const ::testing::TestParamInfo<WaitCase> &i) { return std::string(i.param.name); });

TEST(StatusLine, IsErasedBeforeAPortError)
{
    TempDir dir;
    Bytes file = random_bytes(std::size_t{12} * 1024);
    PacedBoard board(accept_all, BAUD);
    Terminal term(COLUMNS, 30);
    pid_t pid = start({{KESTROW_BIN, dir.file("f", file), "10000"}, env_for(board)}, term);
    ASSERT_TRUE(term.wait_for([](const std::string &o) { return drawings(o).size() >= 2; }));
    board.unplug();
    Ending r = finish(pid, milliseconds(30000));
    std::string out = term.settle();
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(screen(out), transcript_upto(file.size(), "Send packet data...") + "Port error: the line hung up\n");
}

// A stop signal that stops nothing (a process group no shell watches, as here: kestrow leads
// its own session) still gives the terminal back for a moment: it must be taken again at once,
// or keys would wait for Enter for the rest of the run.
TEST(StatusLine, AStopThatDoesNotStopKeepsSingleKeys)
{
    TempDir dir;
    Bytes file = random_bytes(std::size_t{12} * 1024);
    PacedBoard board(accept_all, BAUD);
    Terminal term(COLUMNS, 30);
    pid_t pid = start({{KESTROW_BIN, dir.file("f", file), "10000"}, env_for(board), true}, term);
    ASSERT_TRUE(term.wait_for([](const std::string &o) { return drawings(o).size() >= 2; }));
    kill(pid, SIGTSTP);
    std::size_t seen = drawings(term.output()).size();
    ASSERT_TRUE(term.wait_for([&](const std::string &o) { return drawings(o).size() >= seen + 2; }))
        << "no status line after the stop";
    termios now{};
    tcgetattr(term.slave(), &now);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u) << "single-key mode not taken again";
    Ending r = finish(pid, milliseconds(60000));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(screen(term.settle()), transcript(file.size()));
}

// ---- where it is never drawn: the output is the transcript, byte for byte

struct PlainCase {
    const char *name;
    bool terminal;                  // standard output a terminal (else a pipe)
    const char *term;               // TERM, or "\x7f" for none
    const char *progress = "\x7f";  // KESTROW_PROGRESS, or "\x7f" for none
};

void PrintTo(const PlainCase &c, std::ostream *os) { *os << c.name; }

class Plain : public ::testing::TestWithParam<PlainCase> {};

// A board slow enough to answer that a status line would say so.
Script slow_answer(std::size_t index, int ms)
{
    return [=](const Message &m, std::size_t i) {
        if (i == index)
            std::this_thread::sleep_for(milliseconds(ms));
        return accept_all(m, i);
    };
}

TEST_P(Plain, OutputIsExactlyTheTranscript)
{
    const PlainCase &c = GetParam();
    TempDir dir;
    Bytes file = random_bytes(std::size_t{4} * 1024);
    std::string path = dir.file("f", file);
    PacedBoard board(slow_answer(5, 1300), BAUD);
    std::map<std::string, std::string> env = env_for(board, c.term);
    if (c.terminal || std::string(c.progress) != "\x7f")  // a terminal's start() unsets "\x7f"
        env["KESTROW_PROGRESS"] = c.progress;
    std::string out;
    if (c.terminal) {
        Terminal term(COLUMNS, 30);
        termios t{};
        tcgetattr(term.slave(), &t);
        t.c_oflag &= ~(tcflag_t)OPOST;  // bytes as written, no newline translation
        tcsetattr(term.slave(), TCSANOW, &t);
        Ending r = finish(start({{KESTROW_BIN, path, "10000"}, env}, term), milliseconds(60000));
        EXPECT_EQ(r.exit_code, 0);
        out = term.settle();
    } else {
        ChildOptions opt;
        opt.env = env;
        ChildResult r = run({KESTROW_BIN, path, "10000"}, opt);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        out = r.out;
    }
    EXPECT_EQ(out, transcript(file.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Plain,
                         ::testing::Values(PlainCase{"PipeWithATerminalType", false, "xterm"},
                                           PlainCase{"DumbTerminal", true, "dumb"},
                                           PlainCase{"TerminalWithoutAType", true, "\x7f"},
                                           PlainCase{"TerminalWithProgressOff", true, "xterm", "off"},
                                           PlainCase{"PipeWithProgressAuto", false, "xterm", "auto"}),
                         [](const ::testing::TestParamInfo<PlainCase> &i) { return std::string(i.param.name); });

// ---- KESTROW_PROGRESS: off and auto, empty as unset; anything else is refused before the port

TEST(ProgressSetting, OffAndAutoOnATerminal)
{
    for (const char *value : {"auto", ""}) {
        TempDir dir;
        Bytes file = random_bytes(std::size_t{4} * 1024);
        PacedBoard board(slow_answer(5, 1300), BAUD);
        Terminal term(COLUMNS, 30);
        std::map<std::string, std::string> env = env_for(board);
        env["KESTROW_PROGRESS"] = value;
        Ending r = finish(start({{KESTROW_BIN, dir.file("f", file), "10000"}, env}, term), milliseconds(60000));
        std::string out = term.settle();
        EXPECT_EQ(r.exit_code, 0) << value;
        EXPECT_EQ(screen(out), transcript(file.size())) << value;
        EXPECT_FALSE(drawings(out).empty()) << "'" << value << "' drew no status line";
    }
}

TEST(ProgressSetting, AnythingElseIsRefusedBeforeThePortIsOpened)
{
    TempDir dir;
    std::string path = dir.file("f", random_bytes(300));
    const std::pair<const char *, const char *> rows[] = {
        {"OFF", "OFF"}, {"on", "on"}, {"0", "0"}, {" off", " off"}, {"auto ", "auto "}, {"of\033[2Jf", "of?[2Jf"}};
    for (const auto &[value, echoed] : rows) {
        ChildOptions opt;
        opt.env = {{"KESTROW_PORT", dir.path() + "/no-such-port"}, {"KESTROW_PROGRESS", value}};
        ChildResult r = run({KESTROW_BIN, path, "10000"}, opt);
        EXPECT_EQ(r.exit_code, 2) << value;
        EXPECT_EQ(r.out, "KESTROW_PROGRESS must be 'off' or 'auto' (or unset), not '" + std::string(echoed) + "'\n");
    }
}

}  // namespace
