// The real kestrow against kestrow-target over a pty, a raw TCP socket and RFC 2217: clean
// downloads of several sizes and every fault, checked from both ends (kestrow's transcript
// and status; the board's summary, log, image and status); and the board's own ways.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "board_fixture.h"

namespace kestrow::test {
namespace {

using namespace std::chrono_literals;

struct Case {
    const char *name;
    std::size_t size;
    std::vector<std::string> args;
    Refused refused;
    bool complete;
    std::vector<std::string> summary_has;
    std::function<void(const Outcome &)> check;
};

struct LineCase {
    Line line;
    Case c;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << line_name(c.line) << " " << c.c.name; }

// RTS rises once for every answer the host waits for, after the whole message (the host
// sends each message whole), and falls only once an answer has come. The completion byte
// answers no message: on a line that lets answers go while RTS is up, the board may send it
// while RTS is still up from the last block's wait, and a loaded machine can delay that send
// past the host's drop of RTS; the host raises RTS for it afterwards and finds it waiting.
void rts_only_while_waiting(const Log &log)
{
    bool up = false;
    int rises = 0, answers = 0;
    const Log::Record *completion = nullptr;
    for (const Log::Record &r : log.records)
        if (r.kind == "tx")
            completion = &r;
    for (const Log::Record &r : log.records) {
        if (r.is_line("rts up")) {
            up = true;
            rises++;
        } else if (r.is_line("rts down")) {
            EXPECT_GE(answers, rises) << "at " << r.t << ": RTS fell before its answer";
            up = false;
        } else if (r.kind == "rx") {
            EXPECT_FALSE(up) << "at " << r.t << ": data with RTS up";
        } else if (r.kind == "tx") {
            EXPECT_TRUE(up || &r == completion) << "at " << r.t << ": an answer with RTS down";
            answers++;
        }
    }
    EXPECT_EQ(rises, answers);
}

class BoardDownload : public BoardTest, public ::testing::WithParamInterface<LineCase> {
protected:
    void SetUp() override
    {
        line_ = GetParam().line;
        BoardTest::SetUp();
    }
};

TEST_P(BoardDownload, BothEndsAgree)
{
    const Case &c = GetParam().c;
    Bytes file = file_data(c.size);
    Outcome o = download(file, c.args);

    EXPECT_EQ(o.host_lines, transcript(c.size, c.refused, c.complete));
    EXPECT_EQ(o.host_status, c.complete ? 0 : 1);
    EXPECT_EQ(o.board_status, c.complete ? 0 : 1) << o.board_err;
    EXPECT_EQ(o.board_err, "");
    ASSERT_EQ(o.summaries.size(), 1u);
    const std::string &summary = o.summaries[0];
    EXPECT_TRUE(has(summary, "address=0x10000 size=" + std::to_string(c.size) + " ")) << summary;
    EXPECT_EQ(has(summary, "completion=0x7e result=complete"), c.complete) << summary;
    for (const std::string &part : c.summary_has)
        EXPECT_TRUE(has(summary, part)) << summary << "\nlacks: " << part;
    if (c.complete) {
        EXPECT_TRUE(o.image == file) << "image of " << o.image.size() << " bytes differs from the file";
    }

    // Every byte of the traffic is what the answers make a host send, and nothing else.
    Bytes answers = o.log.answers();
    ASSERT_GE(answers.size(), 4u);
    EXPECT_EQ(o.log.sent_by_host(), host_stream(file, 0x10000, answers));
    EXPECT_EQ(answers.back() == 0x7E, c.complete);
    int frames_refused = 0;
    for (std::size_t i = 3; i + 1 < answers.size(); i++)
        frames_refused += answers[i] != 0x01;
    EXPECT_EQ(frames_refused, o.log.refused_frames());
    EXPECT_EQ(o.log.count("summary"), 1);
    if (GetParam().line == Line::Rfc2217)
        rts_only_while_waiting(o.log);
    if (c.check)
        c.check(o);
}

std::string blocks(std::size_t size)
{
    std::string n = std::to_string((size + 127) / 128);
    return "received=" + std::to_string(size) + " blocks=" + n + "/" + n + " ";
}

Case clean(const char *name, std::size_t size) { return {name, size, {}, {}, true, {blocks(size) + "refused=0"}, {}}; }

// Each hit of the noise is seen: it costs exactly one refused frame.
void noise_is_caught(const Outcome &o)
{
    int hits = o.log.count("noise");
    EXPECT_GT(hits, 0);
    EXPECT_EQ(hits, o.log.refused_frames());
}

// Every answer leaves at least the turnaround after the message it answers.
void answers_wait(const Outcome &o)
{
    double last_rx = -1;
    for (const Log::Record &r : o.log.records) {
        if (r.kind == "rx")
            last_rx = r.t;
        if (r.kind == "tx") {
            EXPECT_GE(r.t - last_rx, 0.030 - 1e-5) << "answer at " << r.t;
        }
    }
}

// Each byte takes 10 bit times each way, one after another: from the first byte in to the
// last answer out, every byte but the first has had its time on the line.
void paced_at(const Log &log, double baud)
{
    double first = -1, last = 0;
    for (const Log::Record &r : log.records) {
        if (r.kind == "rx" && first < 0)
            first = r.t;
        if (r.kind == "tx")
            last = r.t;
    }
    std::size_t bytes = log.all("rx").size() - 1 + log.answers().size();
    EXPECT_GE(last - first, (double)bytes * 10 / baud - 1e-5);
}

// kestrow runs at 57600 bit/s: a board at another rate would hear it as garbage.
void paced(const Outcome &o) { paced_at(o.log, 57600); }

void image_empty(const Outcome &o) { EXPECT_TRUE(o.image.empty()); }

// 0xFF is Telnet's IAC too: over RFC 2217 it travels doubled, and still reads as one byte.
void headers_ff(const Outcome &o)
{
    Bytes answers = o.log.answers();
    ASSERT_GE(answers.size(), 3u);
    EXPECT_EQ(Bytes(answers.begin(), answers.begin() + 3), (Bytes{0xFF, 0xFF, 0xFF}));
}

void cts_hold_ignored(const Outcome &o) { EXPECT_EQ(o.log.count("line", "--cts-hold has no effect"), 1); }

// No data byte arrives while the board has told the host that CTS is off, but for those on
// their way before the host can have read the notification. The host reads the board's bytes
// in order: once the board has sent an answer after the notification, whatever the host
// sends was sent after it had read the notification. So the bytes allowed are those of the
// message under way, before that answer (at most one frame); none when the host had never
// been told CTS was on.
void cts_obeyed(const Log &log)
{
    const std::size_t end = log.records.size();
    for (std::size_t off = log.find_line("cts off"); off < end; off = log.find_line("cts off", off + 1)) {
        std::size_t on = log.find_line("cts on", off), in_flight = 0;
        bool told_on = log.find_line("cts on") < off, answered = false;
        for (std::size_t i = off + 1; i < on; i++) {
            const Log::Record &r = log.records[i];
            answered |= r.kind == "tx";
            if (r.kind != "rx")
                continue;
            EXPECT_TRUE(told_on && !answered) << "at " << r.t << ": data while the host knew CTS was off";
            in_flight += r.bytes.size();
        }
        EXPECT_LE(in_flight, 130u) << "more than a frame on its way as CTS went off at " << log.records[off].t;
    }
}

// Held from the connection on: the host hears CTS off before anything else, and waits.
void held_from_the_start(const Outcome &o)
{
    std::size_t open = o.log.find_line("host open");
    ASSERT_LT(open + 1, o.log.records.size());
    EXPECT_TRUE(o.log.records[open + 1].is_line("cts off"));
    cts_obeyed(o.log);
}

// Held once 145 bytes of the download are in: 4 bytes into block 1 (headers 11, block 0 130).
void held_mid_block(const Outcome &o)
{
    std::size_t off = o.log.find_line("cts off"), before = 0;
    ASSERT_LT(off, o.log.records.size());
    for (std::size_t i = 0; i < off; i++)
        before += o.log.records[i].kind == "rx" ? o.log.records[i].bytes.size() : 0;
    EXPECT_GE(before, 145u);
    EXPECT_LT(before, 11u + 2 * 130);
    cts_obeyed(o.log);
}

std::vector<Case> cases()
{
    // clang-format off
    return {
        clean("empty", 0),
        clean("one_byte", 1),
        clean("one_block", 128),
        clean("a_block_and_a_byte", 129),
        clean("several_hundred_kib", 300 * KIB + 77),
        {"refuse_id", 300, {"--refuse", "id"}, {true, false, false}, false, {"result=failed (start id refused)"}, {}},
        {"refuse_address", 300, {"--refuse", "address"}, {false, true, false}, false, {"(load address refused)"}, {}},
        {"refuse_size", 300, {"--refuse", "size"}, {false, false, true}, false, {"(size refused)"}, {}},
        {"refuse_all", 300, {"--refuse", "size,id,address"}, {true, true, true}, false,
         {blocks(300), "completion=0x00 result=failed (start id refused, load address refused, size refused)"}, {}},
        {"nak_list", 1000, {"--nak", "0,3,7"}, {}, true, {blocks(1000) + "refused=3 (nak=3)"}, {}},
        {"nak_rate", 64 * KIB, {"--nak-rate", "0.3", "--seed", "5"}, {}, true, {blocks(64 * KIB), "(nak="}, {}},
        {"noise", 64 * KIB, {"--noise", "0.002", "--seed", "11"}, {}, true, {blocks(64 * KIB)}, noise_is_caught},
        {"fail", 300, {"--fail"}, {}, false, {blocks(300) + "refused=0", "completion=0x00 result=failed (--fail)"}, {}},
        {"size_over_memory", 2000, {"--memory", "1999"}, {false, false, true}, false,
         {"completion=0x00 result=failed (size larger than the memory of 1999 bytes)"}, image_empty},
        {"size_equal_to_memory", 2000, {"--memory", "2000"}, {}, true, {blocks(2000)}, {}},
        {"turnaround", 300, {"--turnaround", "30"}, {}, true, {blocks(300)}, answers_wait},
        {"baud", 1000, {"--baud", "57600"}, {}, true, {blocks(1000)}, paced},
        {"headers_answered_ff", 300, {"--header-answer", "0xff"}, {}, true, {blocks(300)}, headers_ff},
    };
    // clang-format on
}

std::vector<LineCase> on(Line line, const std::vector<Case> &own)
{
    std::vector<LineCase> v;
    for (const std::vector<Case> &list : {cases(), own})
        for (const Case &c : list)
            v.push_back({line, c});
    return v;
}

std::string case_name(const ::testing::TestParamInfo<LineCase> &c) { return c.param.c.name; }

INSTANTIATE_TEST_SUITE_P(
    Pty, BoardDownload,
    ::testing::ValuesIn(on(
        Line::Pty, {{"cts_hold_on_a_pty", 300, {"--cts-hold", "500@10"}, {}, true, {blocks(300)}, cts_hold_ignored}})),
    case_name);
INSTANTIATE_TEST_SUITE_P(
    Tcp, BoardDownload,
    ::testing::ValuesIn(
        on(Line::Tcp,
           {{"cts_hold_on_a_raw_socket", 300, {"--cts-hold", "500@10"}, {}, true, {blocks(300)}, cts_hold_ignored},
            {"listen_given", 300, {"--listen", "127.0.0.1"}, {}, true, {blocks(300)}, {}}})),
    case_name);
INSTANTIATE_TEST_SUITE_P(
    Rfc2217, BoardDownload,
    ::testing::ValuesIn(
        on(Line::Rfc2217,
           {{"cts_held_from_the_start", 1000, {"--cts-hold", "300"}, {}, true, {blocks(1000)}, held_from_the_start},
            {"cts_held_mid_block", 1000, {"--cts-hold", "300@145"}, {}, true, {blocks(1000)}, held_mid_block},
            {"cts_held_mid_block_on_a_paced_line",
             1000,
             {"--cts-hold", "300@145", "--baud", "57600"},
             {},
             true,
             {blocks(1000)},
             held_mid_block}})),
    case_name);

// Unless told otherwise the board runs at 57600 bit/s, as the board it stands for.
TEST_F(BoardTest, PacedAt57600ByDefault)
{
    Child board({KESTROW_TARGET_BIN, "--pty", "--once", "--log", path("log")});
    std::string first;
    ASSERT_TRUE(board.read_line(first, within(RUN_LIMIT))) << board.err();
    Outcome o;
    auto host = start_host(first.substr(std::string("listening on ").size()), write("file", file_data(2000)));
    finish_host(*host, o);
    EXPECT_EQ(o.host_status, 0);
    EXPECT_TRUE(board.read_to_end(within(RUN_LIMIT)));
    EXPECT_EQ(board.wait(within(RUN_LIMIT)), 0);
    paced_at(Log::read(path("log")), 57600);
}

TEST_F(BoardTest, TheSameSeedGivesTheSameRun)
{
    Bytes file = file_data(20000);
    std::vector<std::string> args{"--noise", "0.004", "--nak-rate", "0.2", "--seed", "77"};
    Outcome a = download(file, args), b = download(file, args);
    ASSERT_EQ(a.summaries.size(), 1u);
    EXPECT_EQ(a.summaries, b.summaries);
    EXPECT_EQ(a.log.all("rx"), b.log.all("rx"));
    EXPECT_EQ(a.log.answers(), b.log.answers());
    args.back() = "78";
    Outcome c = download(file, args);
    EXPECT_NE(a.log.all("rx"), c.log.all("rx"));
}

TEST_F(BoardTest, AHostGoingAwayEndsTheDownload)
{
    std::string port;
    auto board = start_board({"--once", "--turnaround", "20"}, port);
    auto host = start_host(port, write("file", file_data(100 * std::size_t{128})));
    std::string line;
    while (host->read_line(line, within(RUN_LIMIT)) && line != "Send packet data...") {
    }
    ASSERT_EQ(line, "Send packet data...");
    host->signal(SIGKILL);
    Outcome o;
    finish_board(*board, o);
    EXPECT_EQ(o.board_status, 1);
    ASSERT_EQ(o.summaries.size(), 1u);
    EXPECT_TRUE(has(o.summaries[0], "blocks=")) << o.summaries[0];
    EXPECT_FALSE(has(o.summaries[0], "blocks=100/100")) << o.summaries[0];
    EXPECT_TRUE(has(o.summaries[0], "completion=none result=failed (host went away)")) << o.summaries[0];
    EXPECT_EQ(o.log.count("line", "host gone"), 1);
}

// A host that leaves with answers unread, then two kestrows in turn: each is served afresh.
TEST_F(BoardTest, ServesOneHostAfterAnother)
{
    std::string port;
    auto board = start_board({}, port);
    {
        int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "DAT", 3), 3);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1);  // the answer is there; it is left unread
        close(fd);
    }
    // The answers are dropped when the board sees the host go, which its log tells. A host
    // that opens before then may still meet them, as on any line that holds a byte.
    for (Deadline end = within(RUN_LIMIT); Log::read(path("log")).count("line", "host gone") == 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the board never saw the host go";
        std::this_thread::sleep_for(1ms);
    }
    Bytes first = file_data(1000), second = file_data(3000);
    for (const Bytes *file : {&first, &second}) {
        Outcome o;
        auto host = start_host(port, write("file", *file));
        finish_host(*host, o);
        EXPECT_EQ(o.host_lines, transcript(file->size(), {}, true));
        EXPECT_EQ(o.host_status, 0);
    }
    std::string line;
    std::vector<std::string> summaries;
    while (summaries.size() < 3 && board->read_line(line, within(RUN_LIMIT)))
        summaries.push_back(line);
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_TRUE(has(summaries[0], "result=failed (host went away)")) << summaries[0];
    EXPECT_TRUE(has(summaries[1], blocks(1000) + "refused=0") && has(summaries[1], "result=complete")) << summaries[1];
    EXPECT_TRUE(has(summaries[2], blocks(3000) + "refused=0") && has(summaries[2], "result=complete")) << summaries[2];
    EXPECT_TRUE(slurp(path("image")) == second);
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
}

// A host written out here, byte by byte, so its timing is the test's own.
class RawHost {
public:
    explicit RawHost(const std::string &port) : fd_(open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~RawHost() { hang_up(); }
    void hang_up()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    void send(const Bytes &b) const { ASSERT_EQ(::write(fd_, b.data(), b.size()), (ssize_t)b.size()); }
    // The next byte from the board, or -1 when none came or the line hung up.
    int receive()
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

TEST_F(BoardTest, TheCompletionByteOutlivesTheSummary)
{
    std::string port;
    auto board = start_board({"--once"}, port);
    RawHost host(port);
    ASSERT_TRUE(host.ok());
    for (const Bytes &message : {Bytes{'D', 'A', 'T'}, be32(0x400), be32(2)}) {
        host.send(message);
        EXPECT_EQ(host.receive(), 0x01);
    }
    host.send({2, 0x03, 0x01, 0x02});
    EXPECT_EQ(host.receive(), 0x01);
    // The board has reported and ends as soon as the host lets it; the byte must still come.
    std::string summary;
    ASSERT_TRUE(board->read_line(summary, within(RUN_LIMIT)));
    EXPECT_TRUE(has(summary, "address=0x400 size=2 received=2 blocks=1/1")) << summary;
    // Not a synchronisation: a board that does not wait for its host leaves within this
    // time; one that waits never does, however slow the machine.
    EXPECT_EQ(board->wait(within(300ms)), -1) << "the board went before the host had its last byte";
    EXPECT_EQ(host.receive(), 0x7E);
    host.hang_up();
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 0);
    EXPECT_TRUE(slurp(path("image")) == Bytes({0x01, 0x02}));
}

// The board held still while one host leaves with bytes unread and the next opens and sends
// its start: the board sees both at one look, and the start must reach the next host's
// download, not the one that has gone (its host would wait for an answer for ever).
TEST_F(BoardTest, ServesAHostThatCameWhileItWasNotLooking)
{
    std::string port;
    auto board = start_board({}, port);
    {
        RawHost served(port);  // so that the board is in its loop, not starting up
        served.send({'D', 'A', 'T'});
        ASSERT_EQ(served.receive(), 0x01);
    }
    board->signal(SIGSTOP);
    RawHost(port).send({0x80, 0x11, 0x22});  // what was left of a block
    RawHost next(port);
    next.send({'D', 'A', 'T'});
    board->signal(SIGCONT);
    EXPECT_EQ(next.receive(), 0x01);
    for (const Bytes &message : {be32(0x400), be32(2), Bytes{2, 0x03, 0x01, 0x02}}) {
        next.send(message);
        EXPECT_EQ(next.receive(), 0x01);
    }
    EXPECT_EQ(next.receive(), 0x7E);
    std::string line, summary;
    while (board->read_line(line, within(RUN_LIMIT)) && !has(line, "address=0x400"))
        EXPECT_TRUE(has(line, "result=failed (host went away)")) << line;
    EXPECT_TRUE(has(line, "size=2 received=2 blocks=1/1") && has(line, "result=complete")) << line;
    EXPECT_TRUE(slurp(path("image")) == Bytes({0x01, 0x02}));
    board->signal(SIGTERM);
    EXPECT_EQ(board->wait(within(RUN_LIMIT)), 128 + SIGTERM);
}

struct BadArgs {
    const char *name;
    std::vector<std::string> args;
    const char *says;
};

void PrintTo(const BadArgs &b, std::ostream *os) { *os << b.name; }

class BoardOptions : public ::testing::TestWithParam<BadArgs> {};

TEST_P(BoardOptions, OneLineAndStatus2)
{
    std::vector<std::string> argv{KESTROW_TARGET_BIN};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Child board(argv);
    ASSERT_TRUE(board.read_to_end(within(RUN_LIMIT)));
    EXPECT_EQ(board.wait(within(RUN_LIMIT)), 2);
    EXPECT_EQ(board.out(), "");
    std::vector<std::string> err = lines(board.err());
    ASSERT_EQ(err.size(), 1u) << board.err();
    EXPECT_EQ(err[0].rfind("kestrow-target: ", 0), 0u) << err[0];
    EXPECT_TRUE(has(err[0], GetParam().says)) << err[0];
}

std::vector<BadArgs> bad_args()
{
    return {
        {"no_line", {"--once"}, "--pty"},
        {"unknown_option", {"--pty", "--bogus"}, "'--bogus'"},
        {"missing_value", {"--pty", "--nak"}, "--nak needs a value"},
        {"stray_argument", {"--pty", "image.bin"}, "'image.bin'"},
        {"nak_rate_above_one", {"--pty", "--nak-rate", "1.5"}, "--nak-rate"},
        {"noise_of_one", {"--pty", "--noise", "1"}, "--noise"},
        {"noise_not_a_number", {"--pty", "--noise=abc"}, "'abc'"},
        {"nak_not_indexes", {"--pty", "--nak", "3,x"}, "--nak"},
        {"refuse_unknown_header", {"--pty", "--refuse", "id,crc"}, "--refuse"},
        {"baud_below_50", {"--pty", "--baud", "49"}, "--baud wants 0 (unpaced) or a rate from 50 to 4000000"},
        {"baud_too_high", {"--pty", "--baud", "4000001"}, "--baud wants 0 (unpaced)"},
        {"turnaround_negative", {"--pty", "--turnaround", "-5"}, "--turnaround"},
        {"turnaround_over_a_minute",
         {"--pty", "--turnaround", "60001"},
         "--turnaround wants a whole number from 0 to 60000, not '60001'"},
        {"stall_nowhere",
         {"--pty", "--stall", "block3"},
         "--stall wants id, address, size, completion or a block index (from 0), not 'block3'"},
        {"pause_without_a_place", {"--pty", "--pause"}, "--pause needs a value"},
        {"reset_on_a_pty", {"--pty", "--reset", "1"}, "--reset is for the TCP lines"},
        {"header_answer_that_refuses", {"--pty", "--header-answer", "0x00"}, "0x00 would refuse"},
        {"header_answer_not_a_byte", {"--pty", "--header-answer", "256"}, "--header-answer wants a byte"},
        {"memory_too_large", {"--pty", "--memory", "8G"}, "--memory"},
        {"cts_hold_bad", {"--pty", "--cts-hold", "10@"}, "--cts-hold"},
        {"seed_not_a_number", {"--pty", "--seed", "0x10"}, "--seed"},
        {"image_unwritable", {"--pty", "--image", "/nonexistent/dir/image"}, "/nonexistent/dir/image"},
        {"tcp_without_a_port", {"--tcp"}, "--tcp needs a value"},
        {"tcp_port_too_large", {"--tcp", "65536"}, "--tcp wants a whole number from 0 to 65535"},
        {"rfc2217_port_not_a_number", {"--rfc2217", "x"}, "'x'"},
        {"two_lines", {"--pty", "--nullmodem", "0"}, "one line at a time: --pty and --nullmodem"},
        {"listen_on_a_pty", {"--pty", "--listen", "127.0.0.1"}, "--listen is for the TCP lines"},
        {"listen_not_numeric", {"--tcp", "0", "--listen", "localhost"}, "--listen wants a numeric"},
        {"listen_alone", {"--listen", "127.0.0.1"}, "no line given"},
    };
}

INSTANTIATE_TEST_SUITE_P(Options, BoardOptions, ::testing::ValuesIn(bad_args()),
                         [](const ::testing::TestParamInfo<BadArgs> &b) { return std::string(b.param.name); });

TEST(BoardHelp, ShowsUsageAndExits0)
{
    for (const char *ask : {"--help", "-h"}) {
        Child board({KESTROW_TARGET_BIN, ask});
        ASSERT_TRUE(board.read_to_end(within(RUN_LIMIT)));
        EXPECT_EQ(board.wait(within(RUN_LIMIT)), 0);
        EXPECT_EQ(board.out().rfind("Usage: kestrow-target --pty", 0), 0u) << ask;
        EXPECT_TRUE(has(board.out(), "no effect"));
        for (const char *line : {"--tcp PORT", "--rfc2217 PORT", "--nullmodem PORT", "--listen ADDR", "--version",
                                 "--silent", "before each answer (0 to 60000)"})
            EXPECT_TRUE(has(board.out(), line)) << line;
        EXPECT_EQ(board.err(), "");
    }
}

TEST(BoardHelp, VersionIsOneLineAndExits0)
{
    for (const char *ask : {"--version", "-V"}) {
        Child board({KESTROW_TARGET_BIN, ask});
        ASSERT_TRUE(board.read_to_end(within(RUN_LIMIT)));
        EXPECT_EQ(board.wait(within(RUN_LIMIT)), 0);
        EXPECT_EQ(board.out(), "kestrow-target " KESTROW_VERSION "\n") << ask;
        EXPECT_EQ(board.err(), "");
    }
}

TEST(BoardHelp, NoArgumentsPointAtHelp)
{
    Child board({KESTROW_TARGET_BIN});
    ASSERT_TRUE(board.read_to_end(within(RUN_LIMIT)));
    EXPECT_EQ(board.wait(within(RUN_LIMIT)), 2);
    EXPECT_EQ(board.out(), "");
    EXPECT_TRUE(has(board.err(), "kestrow-target --help")) << board.err();
    EXPECT_EQ(lines(board.err()).size(), 1u) << board.err();
}

}  // namespace
}  // namespace kestrow::test
