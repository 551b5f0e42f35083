// kestrow against boards that stop: silent, stalled, hung up or reset at a given message, and
// one that holds an answer until it is told to go on (--pause); each seen from both ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "raw_host.h"

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;

const std::string TIMED_OUT = "Timed out: no answer from the board in 0.5 s";

struct HaltRow {
    const char *name;
    Line line;
    std::vector<std::string> args;
    std::size_t size;
    std::vector<std::string> last;  // kestrow's last two lines
    int host_status;
    std::size_t answers;  // what the board sent before it stopped
    const char *why;      // in the board's summary
};

void PrintTo(const HaltRow &r, std::ostream *os) { *os << r.name; }

class BoardHalts : public BoardTest, public ::testing::WithParamInterface<HaltRow> {
protected:
    void SetUp() override
    {
        line_ = GetParam().line;
        BoardTest::SetUp();
    }
};

TEST_P(BoardHalts, TheHostEndsAsOnARealLine)
{
    const HaltRow &r = GetParam();
    Bytes file = file_data(r.size);
    std::vector<std::string> args = r.args;
    args.push_back("--once");
    std::string where;
    auto board = start_board(args, where);
    Outcome o;
    auto host = start_host(where, write("file", file), {{"KESTROW_TIMEOUT", "0.5"}});
    finish_host(*host, o);
    finish_board(*board, o);

    ASSERT_GE(o.host_lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(o.host_lines.end() - 2, o.host_lines.end()), r.last);
    EXPECT_EQ(o.host_status, r.host_status);
    EXPECT_EQ(o.board_status, 1);
    EXPECT_EQ(o.board_err, "");
    ASSERT_EQ(o.summaries.size(), 1u);
    EXPECT_TRUE(has(o.summaries[0], std::string("result=failed (") + r.why)) << o.summaries[0];
    // Nothing answered from the stop on; what the host sent was the protocol's, up to there.
    Bytes answers = o.log.answers();
    EXPECT_EQ(answers.size(), r.answers);
    Bytes sent = o.log.sent_by_host(), accepted = answers;
    accepted.push_back(0x01);
    Bytes stream = host_stream(file, 0x10000, accepted);
    ASSERT_LE(sent.size(), stream.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), stream.begin()));
}

std::vector<HaltRow> halt_rows()
{
    const std::string closed = "Port error: the server closed the connection";
    const std::string reset = "Port error: Connection reset by peer";
    // clang-format off
    return {
        {"silent_pty", Line::Pty, {"--silent"}, 300, {"Send start ID...", TIMED_OUT}, 5, 0,
         "host went away, no answer from the start id on (--silent)"},
        {"silent_tcp", Line::Tcp, {"--silent"}, 300, {"Send start ID...", TIMED_OUT}, 5, 0,
         "host went away, no answer from the start id on (--silent)"},
        {"silent_rfc2217", Line::Rfc2217, {"--silent"}, 300, {"Send start ID...", TIMED_OUT}, 5, 0,
         "host went away, no answer from the start id on (--silent)"},
        {"stall_mid_download_pty", Line::Pty, {"--stall", "1"}, 600, {"Send packet data...", TIMED_OUT}, 5, 4,
         "host went away, no answer from the block 1 on (--stall)"},
        {"stall_at_the_completion_rfc2217", Line::Rfc2217, {"--stall", "completion"}, 300,
         {"Data transfer finished.", TIMED_OUT}, 5, 6,
         "host went away, no answer from the completion byte on (--stall)"},
        {"hang_up_pty", Line::Pty, {"--hang-up", "size"}, 300, {"Send file size...", "Port error: the line hung up"},
         4, 2, "hung up at the size (--hang-up)"},
        {"hang_up_tcp", Line::Tcp, {"--hang-up", "0"}, 300, {"Send packet data...", closed}, 4, 3,
         "hung up at the block 0 (--hang-up)"},
        {"hang_up_rfc2217", Line::Rfc2217, {"--hang-up", "2"}, 600, {"Send packet data...", closed}, 4, 5,
         "hung up at the block 2 (--hang-up)"},
        {"reset_tcp", Line::Tcp, {"--reset", "0"}, 300, {"Send packet data...", reset}, 4, 3,
         "hung up at the block 0 (--reset)"},
        {"reset_rfc2217", Line::Rfc2217, {"--reset", "id"}, 300, {"Send start ID...", reset}, 4, 0,
         "hung up at the start id (--reset)"},
    };
    // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Rows, BoardHalts, ::testing::ValuesIn(halt_rows()),
                         [](const ::testing::TestParamInfo<HaltRow> &r) { return std::string(r.param.name); });

class BoardPause : public BoardTest, public ::testing::WithParamInterface<Line> {
protected:
    void SetUp() override
    {
        line_ = GetParam();
        BoardTest::SetUp();
    }
};

// The answer to block 2 waits for the signal, however long; then the download completes.
TEST_P(BoardPause, HoldsTheAnswerUntilSigusr1)
{
    Bytes file = file_data(1000);
    std::string where;
    auto board = start_board({"--once", "--pause", "2"}, where);
    auto host = start_host(where, write("file", file));
    ASSERT_TRUE(log_has("board", "block 2: the answer waits for SIGUSR1 (--pause)"));
    board->signal(SIGUSR1);
    Outcome o;
    finish_host(*host, o);
    finish_board(*board, o);
    EXPECT_EQ(o.host_lines, transcript(file.size(), {}, true));
    EXPECT_EQ(o.board_status, 0) << o.board_err;
    EXPECT_TRUE(o.image == file);
    std::size_t released = o.log.records.size(), before = 0;
    for (std::size_t i = 0; i < o.log.records.size() && released == o.log.records.size(); i++) {
        const Log::Record &r = o.log.records[i];
        before += r.kind == "tx";
        if (r.kind == "board" && r.text == "SIGUSR1: the held answer goes")
            released = i;
    }
    ASSERT_LT(released, o.log.records.size());
    EXPECT_EQ(before, 5u) << "the headers and blocks 0 and 1 only, before the signal";
}

INSTANTIATE_TEST_SUITE_P(Lines, BoardPause, ::testing::Values(Line::Pty, Line::Tcp),
                         [](const ::testing::TestParamInfo<Line> &l) { return std::string(line_name(l.param) + 2); });

// Over RFC 2217 an answer waits for the host's RTS: a signal that comes before it rose still
// lets the held answer go once it does.
TEST_F(BoardTest, APauseLetGoBeforeTheHostWaitsEndsWhenItDoes)
{
    line_ = Line::Rfc2217;
    std::string where;
    auto board = start_board({"--pause", "id"}, where);
    {
        RawHost host(line_, where);
        ASSERT_TRUE(host.ok());
        host.send({'D', 'A', 'T'});
        ASSERT_TRUE(log_has("board", "start id: the answer waits for SIGUSR1 (--pause)"));
        board->signal(SIGUSR1);
        ASSERT_TRUE(log_has("board", "SIGUSR1: the answer to hold goes when it is due"));
        host.rts(true);
        EXPECT_EQ(host.receive(), 0x01);
    }
    ASSERT_TRUE(log_has("line", "host gone"));
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
}

// A board ended by a signal leaves its log whole: the bytes it has read, to the last.
TEST_F(BoardTest, ASignalLeavesTheLogWhole)
{
    std::string where;
    auto board = start_board({}, where);
    int fd = open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "DAT\x00\x01", 5), 5);  // a start id and half an address, in one write
    pollfd p{fd, POLLIN, 0};
    uint8_t answer = 0;
    ASSERT_EQ(poll(&p, 1, ms_until(within(RUN_LIMIT))), 1);
    ASSERT_EQ(read(fd, &answer, 1), 1);  // all five bytes have been read
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
    close(fd);
    Log log = Log::read(path("log"));
    EXPECT_EQ(log.all("rx"), (Bytes{'D', 'A', 'T', 0x00, 0x01}));
    ASSERT_FALSE(log.records.empty());
    EXPECT_EQ(log.records.back().text, "ended by SIGTERM");
}

// The log begins with the board's start on the monotonic clock this process reads too.
TEST_F(BoardTest, TheLogStartsWithTheClock)
{
    auto seconds = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    double before = seconds(std::chrono::steady_clock::now());
    std::string where;
    auto board = start_board({}, where);
    double after = seconds(std::chrono::steady_clock::now());
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
    Log log = Log::read(path("log"));
    ASSERT_GE(log.records.size(), 2u);
    EXPECT_EQ(log.records[0].kind, "clock");
    EXPECT_EQ(log.records[1].text, "listening " + where);
    double at = std::stod(log.records[0].text);
    EXPECT_GE(at, before - 1e-6);
    EXPECT_LE(at, after);
}

}  // namespace
}  // namespace kestrow::test
