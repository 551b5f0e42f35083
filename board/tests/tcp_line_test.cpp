// kestrow-target's TCP lines with hosts of the test's own: one host at a time, hosts that
// leave mid-message or send garbage, a port already taken, and a host that never reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <random>
#include <string>

#include "board_fixture.h"
#include "platform/net/telnet.h"
#include "raw_host.h"
#include "tcp_transport.h"

namespace kestrow::test {
namespace {

using namespace telnet;

// A download of two bytes by a host of the test's own; true when every answer was right.
bool small_download(RawHost &host)
{
    return host.exchange({'D', 'A', 'T'}) == 0x01 && host.exchange(be32(0x400)) == 0x01 &&
           host.exchange(be32(2)) == 0x01 && host.exchange({2, 0x01, 0xFF, 0x02}) == 0x01 && host.exchange({}) == 0x7E;
}

class TcpLine : public BoardTest, public ::testing::WithParamInterface<Line> {
protected:
    void SetUp() override
    {
        line_ = GetParam();
        BoardTest::SetUp();
    }

    // The next download, by kestrow where it speaks the line, else by a host of our own.
    void download_whole(const std::string &where)
    {
        if (line_ == Line::NullModem) {
            RawHost host(line_, where);
            EXPECT_TRUE(small_download(host));
            return;
        }
        Outcome o;
        Bytes file = file_data(3000);
        auto host = start_host(where, write("file", file));
        finish_host(*host, o);
        EXPECT_EQ(o.host_lines, transcript(file.size(), {}, true));
        EXPECT_EQ(o.host_status, 0);
    }

    // The board's next summaries, as they come.
    static std::vector<std::string> summaries(Child &board, std::size_t n)
    {
        std::vector<std::string> v;
        std::string line;
        while (v.size() < n && board.read_line(line, within(RUN_LIMIT)))
            v.push_back(line);
        return v;
    }

    bool log_shows(const std::string &event) const { return log_has("line", event); }
};

// A second host waits while the first is served, and is served when it goes, even mid-message.
TEST_P(TcpLine, OneHostAtATime)
{
    std::string where;
    auto board = start_board({}, where);
    RawHost first(line_, where);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.exchange({'D', 'A', 'T'}), 0x01);
    RawHost second(line_, where);
    ASSERT_TRUE(second.ok());
    second.send({'D', 'A', 'T'});
    second.rts(true);
    first.send({0x00, 0x01});
    first.hang_up();
    EXPECT_EQ(second.receive(), 0x01);
    second.hang_up();
    download_whole(where);

    std::vector<std::string> s = summaries(*board, 3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(has(s[0], "address=none") && has(s[0], "result=failed (host went away)")) << s[0];
    EXPECT_TRUE(has(s[1], "result=failed (host went away)")) << s[1];
    EXPECT_TRUE(has(s[2], "result=complete")) << s[2];
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);

    // The second host's answer went only after the first had gone, and its half message got none.
    Log log = Log::read(path("log"));
    std::size_t gone = log.find_line("host gone"), answers_before = 0;
    std::size_t second_open = log.find_line("host open", log.find_line("host open") + 1);
    for (std::size_t i = 0; i < gone; i++)
        answers_before += log.records[i].kind == "tx";
    EXPECT_EQ(answers_before, 1u);
    EXPECT_LT(gone, second_open);
    EXPECT_EQ(log.count("line", "host open"), 3);
}

// A host that leaves halfway through a message, and one that sends nothing but garbage: the
// board answers neither, and serves the next host.
TEST_P(TcpLine, GarbageAndHalfMessagesAreNeverAnswered)
{
    std::string where;
    auto board = start_board({}, where);
    {
        RawHost half(line_, where);
        EXPECT_EQ(half.exchange({'D', 'A', 'T'}), 0x01);
        half.send({0x00, 0x00, 0x04});
        half.rts(true);
    }
    {
        RawHost garbage(line_, where);
        std::mt19937 rng(4242);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same garbage every run
        Bytes junk(256 * KIB);
        for (uint8_t &b : junk)
            b = rng() % 4 == 0 ? 0xFF : (uint8_t)(rng() % 0x40);  // no 'D': no download starts
        garbage.raw(junk);
    }
    download_whole(where);
    std::vector<std::string> s = summaries(*board, 2);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(has(s[0], "address=none") && has(s[0], "result=failed (host went away)")) << s[0];
    EXPECT_TRUE(has(s[1], "result=complete")) << s[1];
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
    Log log = Log::read(path("log"));
    EXPECT_EQ(log.count("line", "host open"), 3);
    std::size_t third_open = log.find_line("host open", log.find_line("host open", 1) + 1), answers = 0;
    for (std::size_t i = 0; i < third_open; i++)
        answers += log.records[i].kind == "tx";
    EXPECT_EQ(answers, 1u) << "the half message or the garbage was answered";
}

class RtsLine : public TcpLine {};

// A rise of RTS before the message is whole (DOSBox sends one early) brings no answer until
// the last byte is in.
TEST_P(RtsLine, NoAnswerBeforeTheLastByte)
{
    std::string where;
    auto board = start_board({"--once"}, where);
    RawHost host(line_, where);
    host.send({'D', 'A'});
    host.rts(true);
    ASSERT_TRUE(log_shows("rts up"));
    host.send({'T'});
    EXPECT_EQ(host.receive(), 0x01);
    host.hang_up();
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 1);
    Log log = Log::read(path("log"));
    std::vector<std::string> order;
    for (const Log::Record &r : log.records)
        if (r.kind == "rx" || r.kind == "tx" || r.is_line("rts up"))
            order.push_back(r.kind + " " + r.text);
    EXPECT_EQ(order, (std::vector<std::string>{"rx 44 41", "line rts up", "rx 54", "tx 01"}));
}

// The board takes a port only when it is free, and says so in one line when it is not.
TEST_P(TcpLine, APortInUseIsAClearError)
{
    std::string where;
    auto board = start_board({}, where);
    std::string port = where.substr(where.rfind(':') + 1);
    Child second({KESTROW_TARGET_BIN, line_name(line_), port});
    ASSERT_TRUE(second.read_to_end(within(RUN_LIMIT)));
    EXPECT_EQ(second.wait(within(RUN_LIMIT)), 1);
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "kestrow-target: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
    board->signal(SIGTERM);
}

std::string tcp_line_name(const ::testing::TestParamInfo<Line> &l) { return std::string(line_name(l.param)).substr(2); }

INSTANTIATE_TEST_SUITE_P(BoardLines, TcpLine, ::testing::Values(Line::Tcp, Line::Rfc2217, Line::NullModem),
                         tcp_line_name);
INSTANTIATE_TEST_SUITE_P(BoardLines, RtsLine, ::testing::Values(Line::Rfc2217, Line::NullModem), tcp_line_name);

// The transport in this process, before a host that sends commands and never reads their
// answers: it takes in only so much before it stops reading, and says it is full.
class Recorder : public board::LineSink {
public:
    void line_bytes(const uint8_t *, std::size_t n) override { events += n; }
    void line_rts(bool) override { events++; }
    void line_note(const std::string &) override { events++; }
    void line_host(bool present) override { host = present; }
    std::size_t events = 0;
    bool host = false;
};

TEST(BoardTcpTransport, AHostThatNeverReadsIsHeldBack)
{
    auto line = board::TcpTransport::listen(board::TcpLine::Rfc2217, "127.0.0.1", 0);
    int fd = connect_to(line->where());
    ASSERT_GE(fd, 0);
    Recorder sink;
    for (int i = 0; i < 100 && !sink.host; i++)
        line->wait(std::chrono::milliseconds(100), false, 4096, sink);
    ASSERT_TRUE(sink.host);
    // SET-BAUDRATE over and over: each is answered, and the answers are never read.
    Bytes flood = {IAC, WILL, OPT_COM_PORT};
    for (int i = 0; i < 4096; i++) {
        const uint8_t rate[] = {1, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
        put_subnegotiation(flood, OPT_COM_PORT, rate, sizeof rate);
    }
    std::size_t at = 0;
    auto push = [&] {
        ssize_t n = ::send(fd, flood.data() + at, flood.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        at += n > 0 ? (std::size_t)n : 0;
        if (at == flood.size())
            at = 3;  // round again, past the option
        line->wait(std::chrono::milliseconds(0), false, 4096, sink);
    };
    const uint8_t byte = 0x01;
    bool full = false;
    for (int round = 0; round < 1000000 && !full; round++) {
        push();
        full = line->send(&byte, 1) == 0;
    }
    ASSERT_TRUE(full) << "the board's answers were never held back";
    std::size_t taken = sink.events;
    for (int round = 0; round < 2000; round++)
        push();
    EXPECT_EQ(sink.events, taken) << "the host's commands were still read";
    close(fd);
    for (int i = 0; i < 100 && sink.host; i++)
        line->wait(std::chrono::milliseconds(100), false, 4096, sink);
    EXPECT_FALSE(sink.host);
}

}  // namespace
}  // namespace kestrow::test
