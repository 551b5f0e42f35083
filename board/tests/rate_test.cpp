// The rate a host sets, as the board sees it on a pty (the pair's settings) and over RFC 2217
// (SET-BAUDRATE): at the board's rate a download goes through; at another the host gets what a
// real board would give it, no answer, and the board's log says why; unpaced, any rate does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "raw_host.h"

namespace kestrow::test {
namespace {

const std::string GARBAGE = "each hears the other's bytes as garbage";

// A host of the test's own on the pty, raw, at the rate it sets.
class PtyHost {
public:
    explicit PtyHost(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~PtyHost()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    PtyHost(const PtyHost &) = delete;
    PtyHost &operator=(const PtyHost &) = delete;

    bool ok() const { return fd_ >= 0; }
    void rate(speed_t code) const
    {
        termios t{};
        ASSERT_EQ(tcgetattr(fd_, &t), 0);
        cfmakeraw(&t);
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }
    void send(const Bytes &b) const { ASSERT_EQ(::write(fd_, b.data(), b.size()), (ssize_t)b.size()); }
    int receive() const
    {
        pollfd p{fd_, POLLIN, 0};
        uint8_t b;
        if (poll(&p, 1, (int)RUN_LIMIT.count()) != 1 || read(fd_, &b, 1) != 1)
            return -1;
        return b;
    }

private:
    int fd_;
};

class BoardRate : public BoardTest, public ::testing::WithParamInterface<Line> {
protected:
    void SetUp() override
    {
        line_ = GetParam();
        BoardTest::SetUp();
    }
    static std::string kind(const ::testing::TestParamInfo<Line> &l) { return line_name(l.param) + 2; }

    // kestrow, which runs at 57600 bit/s, against a board with args.
    Outcome kestrow_to(const std::vector<std::string> &args, std::unique_ptr<Child> &board)
    {
        std::string where;
        board = start_board(args, where);
        Outcome o;
        auto host = start_host(where, write("file", file_data(300)), {{"KESTROW_TIMEOUT", "0.5"}});
        finish_host(*host, o);
        return o;
    }
};

TEST_P(BoardRate, KestrowAtTheBoardsRateGoesThrough)
{
    std::unique_ptr<Child> board;
    Outcome o = kestrow_to({"--once", "--baud", "57600"}, board);
    EXPECT_EQ(o.host_lines, transcript(300, {}, true));
    finish_board(*board, o);
    EXPECT_EQ(o.board_status, 0);
    EXPECT_EQ(o.log.count("line", "host at 57600 bit/s, as the board"), 1);
}

TEST_P(BoardRate, KestrowAtAnotherRateGetsNoAnswer)
{
    std::unique_ptr<Child> board;
    Outcome o = kestrow_to({"--baud", "115200"}, board);
    ASSERT_GE(o.host_lines.size(), 2u);
    EXPECT_EQ(o.host_lines.back(), "Timed out: no answer from the board in 0.5 s");
    EXPECT_EQ(o.host_status, 5);
    ASSERT_TRUE(log_has("line", "host gone"));  // and the bytes before it are in the log
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
    Log log = Log::read(path("log"));
    EXPECT_EQ(log.count("line", "host at 57600 bit/s, board at 115200: " + GARBAGE), 1);
    EXPECT_TRUE(log.answers().empty());
    EXPECT_FALSE(log.all("rx").empty()) << "the board heard nothing at all";
    EXPECT_EQ(log.count("board", "start id"), 0) << "garbage taken for a start id";
}

// A host at 9600, then at the board's rate: only the second start id is heard, and answered.
TEST_P(BoardRate, OnlyTheStartAtTheBoardsRateIsHeard)
{
    std::string where;
    auto board = start_board({"--baud", "57600"}, where);
    const Bytes dat{'D', 'A', 'T'};
    int answer = -1;
    if (line_ == Line::Pty) {
        PtyHost host(where);
        ASSERT_TRUE(host.ok());
        host.rate(B9600);
        host.send(dat);
        // The rate is read with the bytes it came with: once the log has it, they are in.
        ASSERT_TRUE(log_has("line", "host at 9600 bit/s, board at 57600: " + GARBAGE));
        host.rate(B57600);
        host.send(dat);
        answer = host.receive();
    } else {
        RawHost host(line_, where);
        ASSERT_TRUE(host.ok());
        host.rate(9600);
        host.send(dat);
        host.rate(57600);
        answer = host.exchange(dat);
    }
    EXPECT_EQ(answer, 0x01);
    ASSERT_TRUE(log_has("line", "host gone"));  // the host's end: the log is whole up to it
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
    Log log = Log::read(path("log"));
    EXPECT_EQ(log.answers(), Bytes{0x01});
    EXPECT_EQ(log.count("line", "host at 9600 bit/s, board at 57600: " + GARBAGE), 1);
    EXPECT_EQ(log.count("line", "host at 57600 bit/s, as the board"), 1);
    Bytes heard = log.all("rx");
    ASSERT_GT(heard.size(), 3u);
    EXPECT_EQ(Bytes(heard.end() - 3, heard.end()), dat);
    EXPECT_NE(Bytes(heard.begin(), heard.begin() + 3), dat);
}

// Unpaced, the board takes any rate.
TEST_P(BoardRate, UnpacedAnyRateIsHeard)
{
    std::string where;
    auto board = start_board({}, where);
    const Bytes dat{'D', 'A', 'T'};
    int answer = -1;
    if (line_ == Line::Pty) {
        PtyHost host(where);
        ASSERT_TRUE(host.ok());
        host.rate(B1200);
        host.send(dat);
        answer = host.receive();
    } else {
        RawHost host(line_, where);
        ASSERT_TRUE(host.ok());
        host.rate(1200);
        answer = host.exchange(dat);
    }
    EXPECT_EQ(answer, 0x01);
    ASSERT_TRUE(log_has("line", "host gone"));  // the host's end: the log is whole up to it
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
    EXPECT_EQ(Log::read(path("log")).count("line", "host at 1200 bit/s; the board is unpaced (--baud 0)"), 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, BoardRate, ::testing::Values(Line::Pty, Line::Rfc2217),
                         [](const ::testing::TestParamInfo<Line> &l) { return std::string(line_name(l.param) + 2); });

// A host that sets no rate finds the pty at the board's.
TEST_F(BoardTest, APtyStartsAtTheBoardsRate)
{
    std::string where;
    auto board = start_board({"--baud", "19200"}, where);
    int fd = open(where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
    EXPECT_EQ(::write(fd, "DAT", 3), 3);
    pollfd p{fd, POLLIN, 0};
    uint8_t answer = 0;
    EXPECT_EQ(poll(&p, 1, (int)RUN_LIMIT.count()), 1);
    EXPECT_EQ(read(fd, &answer, 1), 1);
    EXPECT_EQ(answer, 0x01);
    close(fd);
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
}

}  // namespace
}  // namespace kestrow::test
