// kestrow.exe under Wine, on ptys mapped to COM ports through Wine's registry. Where both
// builds can do the same, the Linux build runs the same case beside it: the board must see the
// same bytes, and the user the same transcript (CRLF aside) and exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "board.h"
#include "child.h"
#include "pty_pair.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kestrow-wine-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string &name, const Bytes &content) const
    {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary).write((const char *)content.data(), (std::streamsize)content.size());
        return p;
    }
    // A file of that size that costs no disk.
    std::string sparse(const std::string &name, off_t size) const
    {
        std::string p = file(name, {});
        (void)!truncate(p.c_str(), size);
        return p;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

Bytes random_bytes(std::size_t n, unsigned seed = 1)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &x : b)
        x = (uint8_t)gen();
    return b;
}

// Points the prefix's COMn at a device for as long as it lives.
class MappedPort {
public:
    explicit MappedPort(const std::string &target, int n = 1)
        : link_(std::string(WINE_DIR) + "/com" + std::to_string(n))
    {
        std::error_code ec;
        std::filesystem::remove(link_, ec);
        std::filesystem::create_symlink(target, link_);
    }
    ~MappedPort()
    {
        std::error_code ec;
        std::filesystem::remove(link_, ec);
    }
    MappedPort(const MappedPort &) = delete;
    MappedPort &operator=(const MappedPort &) = delete;

private:
    std::string link_;
};

enum class Build { Linux, Windows };

std::string without_cr(std::string s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    }
    return out;
}

ChildResult run_build(Build b, Args args, const ChildOptions &opt)
{
    if (b == Build::Linux)
        args.insert(args.begin(), KESTROW_BIN);
    else
        args.insert(args.begin(), {WINE_SH, "run", WINE_DIR, KESTROW_EXE});
    ChildResult r = run(args, opt);
    if (b == Build::Windows)
        r.out = without_cr(r.out);  // the console's line ends
    return r;
}

struct Download {
    ChildResult result;
    std::vector<Message> messages;
    Bytes wire, image;
};

// Runs a build against a board on a fresh pty: Linux opens the pty by its path, Windows by
// KESTROW_PORT (COM1 unless opt says otherwise) with COMn mapped to it.
Download download(Build b, const Args &args, Script script, ChildOptions opt = {}, int com = 1)
{
    Pty line;
    Board board(line.master(), std::move(script));
    std::optional<MappedPort> mapped;
    if (b == Build::Windows) {
        mapped.emplace(line.path(), com);
        opt.env.emplace("KESTROW_PORT", "COM1");
    } else {
        opt.env["KESTROW_PORT"] = line.path();
    }
    opt.progress = [&board] { return board.count(); };
    Download d;
    d.result = run_build(b, args, opt);
    board.finish();
    d.messages = board.messages();
    d.wire = board.wire();
    d.image = board.image();
    return d;
}

int silent(const Message &, std::size_t) { return NO_ANSWER; }

// How a board answers: the headers as given, the first frames from the list and any later ones
// with 0x01, then the completion byte. NO_ANSWER for the start identifier: a silent board.
struct Answers {
    int id, address, size;
    Bytes blocks;
    int completion;
};

Script answering(const Answers &a, std::size_t &frame)
{
    return [&a, &frame](const Message &m, std::size_t) {
        switch (m.kind) {
        case Message::ID: return a.id;
        case Message::ADDRESS: return a.address;
        case Message::SIZE: return a.size;
        case Message::FRAME: return frame < a.blocks.size() ? (int)a.blocks[frame++] : 1;
        default: return a.completion;
        }
    };
}

const Answers ACCEPT{1, 1, 1, {}, 0x7E};
const Answers SILENT{NO_ANSWER, NO_ANSWER, NO_ANSWER, {}, NO_ANSWER};

// ---- the same case on both builds

// Standard input for a run: the first descriptor; all are closed after it. None: /dev/null.
using Input = std::function<std::vector<int>(const TempDir &)>;

std::vector<int> pipe_with(const char *bytes, bool keep_open)
{
    int p[2];
    if (pipe(p) != 0)
        return {};
    (void)!write(p[1], bytes, strlen(bytes));
    if (keep_open)
        return {p[0], p[1]};
    close(p[1]);
    return {p[0]};
}

struct Case {
    const char *name;
    std::function<Args(const TempDir &)> args;
    Answers board;
    Input input;
    int status;  // as both builds end
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

Args image(const TempDir &d, std::size_t size, std::vector<std::string> rest = {"10000"})
{
    Args a = {d.file("image.bin", random_bytes(size))};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

// Intel HEX: 200 bytes at 0x20000, a gap of 56, 300 bytes from 0x20100 across two records
// types 04, CRLF; and the same as S-records.
std::string hex_text(bool srec)
{
    std::string out;
    auto rec = [&](unsigned type, uint32_t address, const Bytes &data) {
        char t[8];
        unsigned sum = 0;
        Bytes f;
        if (srec) {
            f = {(uint8_t)(data.size() + 5), (uint8_t)(address >> 24), (uint8_t)(address >> 16),
                 (uint8_t)(address >> 8), (uint8_t)address};
            out += type == 0 ? "S3" : "S7";
        } else {
            f = {(uint8_t)data.size(), (uint8_t)(address >> 8), (uint8_t)address, (uint8_t)type};
            out += ":";
        }
        f.insert(f.end(), data.begin(), data.end());
        for (uint8_t b : f) {
            std::snprintf(t, sizeof t, "%02X", b);
            out += t;
            sum += b;
        }
        std::snprintf(t, sizeof t, "%02X\r\n", srec ? ~sum & 0xFF : (0x100 - (sum & 0xFF)) & 0xFF);
        out += t;
    };
    Bytes data = random_bytes(500, 5);
    if (!srec)
        rec(4, 0, {0, 2});
    for (std::size_t i = 0; i < 500; i += 20) {
        uint32_t a = 0x20000 + (uint32_t)i + (i >= 200 ? 56 : 0);
        rec(0, srec ? a : a & 0xFFFF, Bytes(data.begin() + (long)i, data.begin() + (long)i + 20));
    }
    if (srec)
        rec(7, 0, {});
    else
        out += ":00000001FF\r\n";
    return out;
}

Args hex_args(const TempDir &d, bool srec, std::vector<std::string> head, std::vector<std::string> rest = {})
{
    std::string t = hex_text(srec);
    head.push_back(d.file(srec ? "image.srec" : "image.hex", Bytes(t.begin(), t.end())));
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

class SameAsLinux : public ::testing::TestWithParam<Case> {};

// What is each system's own: the reason a file did not open (the line after "Can not open"),
// and the serial devices --help gives as examples.
std::string own_words_out(const std::string &out, Build b)
{
    std::string s = out;
    if (b == Build::Windows) {
        for (auto [win, lin] :
             {std::pair<std::string, std::string>{"(COM3)", "(/dev/ttyUSB0)"}, {"(COM1)", "(/dev/ttyS0)"}})
            if (std::size_t at = s.find(win); at != std::string::npos)
                s.replace(at, win.size(), lin);
    }
    const std::string head = "Can not open ";
    if (s.rfind(head, 0) == 0) {
        std::string name = s.substr(head.size(), s.find('\n') - head.size());
        std::size_t reason = s.find('\n') + 1;
        if (s.compare(reason, name.size() + 2, name + ": ") == 0)
            s.replace(reason + name.size() + 2, s.find('\n', reason) - reason - name.size() - 2, "(reason)");
    }
    return s;
}

TEST_P(SameAsLinux, WireTranscriptAndStatus)
{
    const Case &c = GetParam();
    TempDir dir;
    Args args = c.args(dir);
    Download runs[2];
    for (Build b : {Build::Linux, Build::Windows}) {
        std::vector<int> fds = c.input ? c.input(dir) : std::vector<int>{};
        ChildOptions opt;
        opt.stdin_fd = fds.empty() ? -1 : fds[0];
        opt.deadline = std::chrono::seconds(30);
        std::size_t frame = 0;
        runs[(int)b] = download(b, args, answering(c.board, frame), opt);
        for (int fd : fds)
            close(fd);
    }
    const ChildResult &lin = runs[0].result, &win = runs[1].result;
    ASSERT_FALSE(lin.timed_out);
    ASSERT_FALSE(win.timed_out);
    ASSERT_EQ(lin.exit_code, c.status) << lin.out;
    EXPECT_EQ(own_words_out(win.out, Build::Windows), own_words_out(lin.out, Build::Linux));
    EXPECT_EQ(win.exit_code, lin.exit_code);
    EXPECT_EQ(win.err, "");
    EXPECT_TRUE(runs[1].wire == runs[0].wire) << runs[1].wire.size() << " bytes against " << runs[0].wire.size();
    EXPECT_TRUE(runs[1].image == runs[0].image);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, SameAsLinux,
    ::testing::Values(
        Case{"Typical", [](const TempDir &d) { return image(d, 200); }, ACCEPT, nullptr, 0},
        Case{"Empty", [](const TempDir &d) { return image(d, 0); }, ACCEPT, nullptr, 0},
        Case{"FullAndOne", [](const TempDir &d) { return image(d, 129); }, ACCEPT, nullptr, 0},
        Case{"ManyBlocks", [](const TempDir &d) { return image(d, 40000); }, ACCEPT, nullptr, 0},
        Case{"Resends", [](const TempDir &d) { return image(d, 300); },
             Answers{1, 1, 1, {0x00, 0x02, 0x7E, 0xFF, 0x01, 0x80, 0x01}, 0x7E}, nullptr, 0},
        Case{"HeadersRefused", [](const TempDir &d) { return image(d, 200); }, Answers{0, 0, 0, {}, 0x7E}, nullptr, 0},
        Case{"Failed", [](const TempDir &d) { return image(d, 200); }, Answers{1, 1, 1, {}, 0x00}, nullptr, 1},
        Case{"AddressForms", [](const TempDir &d) { return image(d, 10, {" 0X1000"}); }, ACCEPT, nullptr, 0},
        Case{"HexSuffixAndExtraArguments", [](const TempDir &d) { return image(d, 10, {"10000h", "20000", "x"}); },
             ACCEPT, nullptr, 0},
        Case{"BadAddress", [](const TempDir &d) { return image(d, 10, {"10000zz"}); }, ACCEPT, nullptr, 2},
        Case{"IntelHex", [](const TempDir &d) { return hex_args(d, false, {"--format", "ihex"}); }, ACCEPT, nullptr, 0},
        Case{"SrecByContentAtItsAddress", [](const TempDir &d) { return hex_args(d, true, {"-f", "auto"}, {"20000"}); },
             ACCEPT, nullptr, 0},
        Case{"HexAtAnotherAddress", [](const TempDir &d) { return hex_args(d, false, {"-f", "ihex"}, {"0"}); }, ACCEPT,
             nullptr, 2},
        Case{"HexAsSrec", [](const TempDir &d) { return hex_args(d, false, {"-f", "srec"}); }, ACCEPT, nullptr, 2},
        Case{"Help", [](const TempDir &) { return Args{"--help"}; }, ACCEPT, nullptr, 0},
        Case{"NoArguments", [](const TempDir &) { return Args{}; }, ACCEPT, nullptr, 2},
        Case{"OnlyAFile", [](const TempDir &d) { return Args{d.file("f", {1})}; }, ACCEPT, nullptr, 2},
        Case{"MissingFile", [](const TempDir &d) { return Args{d.path() + "/nope", "10000"}; }, ACCEPT, nullptr, 2},
        Case{"Directory", [](const TempDir &d) { return Args{d.path(), "10000"}; }, ACCEPT, nullptr, 2},
        Case{"Fifo",
             [](const TempDir &d) {
                 std::string p = d.path() + "/fifo";
                 mkfifo(p.c_str(), 0600);
                 return Args{p, "10000"};
             },
             ACCEPT, nullptr, 2},
        Case{"FourGiB", [](const TempDir &d) { return Args{d.sparse("huge", 0x100000000LL), "10000"}; }, ACCEPT,
             nullptr, 2},
        Case{"KeyWaitingOnAPipe", [](const TempDir &d) { return image(d, 10); }, SILENT,
             [](const TempDir &) { return pipe_with("x", true); }, 3},
        Case{"PipeAtItsEnd", [](const TempDir &d) { return image(d, 10); }, ACCEPT,
             [](const TempDir &) { return pipe_with("", false); }, 0},
        Case{"PipeHeldOpenAndEmpty", [](const TempDir &d) { return image(d, 10); }, ACCEPT,
             [](const TempDir &) { return pipe_with("", true); }, 0},
        Case{"FileWithBytesLeft", [](const TempDir &d) { return image(d, 10); }, SILENT,
             [](const TempDir &d) {
                 return std::vector<int>{open(d.file("keys", {'x', '\n'}).c_str(), O_RDONLY)};
             }, 3}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });
// clang-format on

// ---- ports

// A bad KESTROW_PROGRESS is refused as on Linux, before the port is opened (there is none).
TEST(ProgressSetting, AnythingButOffOrAutoIsRefusedAsOnLinux)
{
    TempDir dir;
    Args args = {dir.file("f", {1, 2, 3}), "10000"};
    for (const char *value : {"OFF", "on", "1"}) {
        ChildOptions opt;
        opt.env = {{"KESTROW_PROGRESS", value}, {"KESTROW_PORT", "COM99"}};
        ChildResult linux_run = run_build(Build::Linux, args, opt);
        ChildResult windows = run_build(Build::Windows, args, opt);
        EXPECT_EQ(windows.exit_code, 2) << value;
        EXPECT_EQ(windows.exit_code, linux_run.exit_code) << value;
        EXPECT_EQ(windows.out,
                  "KESTROW_PROGRESS must be 'off' or 'auto' (or unset), not '" + std::string(value) + "'\n");
        EXPECT_EQ(windows.out, linux_run.out);
    }
}

TEST(Ports, EveryFormOfTheNameReachesThePort)
{
    TempDir dir;
    Bytes file = random_bytes(300);
    Args args = {dir.file("f", file), "10000"};
    struct Row {
        const char *name;  // as KESTROW_PORT has it; empty: the default
        int com;
    } rows[] = {{"", 1}, {"COM1", 1}, {"com10", 10}, {"COM10", 10}, {"\\\\.\\COM10", 10}};
    for (const Row &row : rows) {
        ChildOptions opt;
        opt.env["KESTROW_PORT"] = row.name;
        Download d = download(Build::Windows, args, accept_all, opt, row.com);
        EXPECT_EQ(d.result.exit_code, 0) << row.name << ": " << d.result.out;
        EXPECT_TRUE(d.image == file) << row.name;
    }
}

// The COM port's DCB gets the rate asked, read back as it was set; the pty's speed, seen from
// the master once the first message has come, is Wine's setting of it.
TEST(Rate, TheComPortRunsTheRateAskedTheOptionWinning)
{
    TempDir dir;
    Bytes file = random_bytes(300);
    struct Row {
        Args options;
        const char *variable;  // KESTROW_BAUD, or null
        speed_t speed;
    } rows[] = {{{}, nullptr, B57600},
                {{"-b", "115200"}, nullptr, B115200},
                {{}, "9600", B9600},
                {{"--baud=38400"}, "9600", B38400}};
    for (const Row &row : rows) {
        Pty line;
        speed_t seen = B0;
        Board board(line.master(), [&](const Message &m, std::size_t i) {
            termios t{};
            if (i == 0 && tcgetattr(line.master(), &t) == 0)
                seen = cfgetospeed(&t);
            return accept_all(m, i);
        });
        MappedPort mapped(line.path());
        ChildOptions opt;
        opt.env["KESTROW_PORT"] = "COM1";
        if (row.variable != nullptr)
            opt.env["KESTROW_BAUD"] = row.variable;
        opt.progress = [&board] { return board.count(); };
        Args args = row.options;
        args.insert(args.end(), {dir.file("f", file), "10000"});
        ChildResult r = run_build(Build::Windows, args, opt);
        board.finish();
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_TRUE(board.image() == file);
        EXPECT_EQ(seen, row.speed) << (row.options.empty() ? "" : row.options[0]);
    }
}

TEST(Ports, ThatCannotBeOpenedSayWhyAndExit4)
{
    TempDir dir;
    Args args = {dir.file("f", {1, 2, 3}), "10000"};
    std::string plain = dir.file("plain", {});
    struct Row {
        std::string port, target;  // target: what COM1 is mapped to, if anything
        std::string why;           // empty: the system's own words
    } rows[] = {
        {"COM99", "", ""},
        {"COM1", dir.path() + "/gone", "not a serial port"},
        {"COM1", plain, "not a serial port"},
        {"COM0", "", "not a COM port name (COM1, COM2, ...)"},
        {"COM01", "", "not a COM port name (COM1, COM2, ...)"},
        {"COM1:", "", "not a COM port name (COM1, COM2, ...)"},
        {"COMX", "", "not a COM port name (COM1, COM2, ...)"},
        {"COM123456", "", "not a COM port name (COM1, COM2, ...)"},
        {"LPT1", "", "not a COM port name (COM1, COM2, ...)"},
        {"/dev/ttyS0", "", "not a COM port name (COM1, COM2, ...)"},
    };
    for (const Row &row : rows) {
        std::optional<MappedPort> mapped;
        if (!row.target.empty())
            mapped.emplace(row.target);
        ChildOptions opt;
        opt.env["KESTROW_PORT"] = row.port;
        ChildResult r = run_build(Build::Windows, args, opt);
        EXPECT_EQ(r.exit_code, 4) << row.port;
        std::string head = "Can not open port " + row.port + ": ";
        if (row.why.empty()) {
            EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
            EXPECT_GT(r.out.size(), head.size() + 1) << r.out;
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        } else {
            EXPECT_EQ(r.out, head + row.why + "\n");
        }
    }
}

// "<head>; serial ports here: ..." naming the prefix's COM1 and COM10 (and whatever else Wine
// maps), in the order of their numbers.
bool lists_the_mapped_ports(const std::string &out, const std::string &head)
{
    std::regex listed(head + "; serial ports here: (COM[0-9]+, )*COM1, (COM[2-9], )*COM10(, COM[0-9]+)*\n");
    return std::regex_match(out, listed);
}

TEST(Ports, AMissingOneListsTheComPortsThatExist)
{
    TempDir dir;
    Args args = {dir.file("f", {1, 2, 3}), "10000"};
    ChildResult r = run_build(Build::Windows, args, ChildOptions{{{"KESTROW_PORT", "COM99"}}});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(lists_the_mapped_ports(r.out, "Can not open port COM99: [^;\n]+")) << r.out;
}

TEST(Ports, InUseByAnotherKestrowIsRefused)
{
    TempDir dir;
    Args args = {dir.file("f", {1, 2, 3}), "10000"};
    Pty line;
    MappedPort mapped(line.path());
    Board board(line.master(), silent);
    int key[2];
    ASSERT_EQ(pipe(key), 0);
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = "COM1";
    opt.stdin_fd = key[0];
    Child first({WINE_SH, "run", WINE_DIR, KESTROW_EXE, args[0], args[1]}, opt);
    ASSERT_TRUE(board.wait_for(1));

    ChildResult second = run_build(Build::Windows, args, ChildOptions{{{"KESTROW_PORT", "COM1"}}});
    EXPECT_EQ(second.exit_code, 4);
    EXPECT_TRUE(lists_the_mapped_ports(second.out, "Can not open port COM1: in use by another program")) << second.out;

    ASSERT_EQ(write(key[1], "x", 1), 1);
    ChildResult r = first.wait();
    close(key[0]);
    close(key[1]);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(without_cr(r.out), "file size = 3 load address = 0x10000\nSend start ID...\nexit:RSgetch()\n");
}

// Windows keeps a COM port's settings for the next program; Wine's ports are ptys, which do
// too. kestrow.exe runs the line at 57600 bit/s: after it, the rate is what it was.
TEST(Ports, SettingsGoBackAsFoundWhenAKeyEndsTheWait)
{
    TempDir dir;
    Args args = {dir.file("f", {1, 2, 3}), "10000"};
    Pty line;
    termios found{}, now{};
    ASSERT_EQ(tcgetattr(line.slave(), &found), 0);
    ASSERT_NE(cfgetospeed(&found), B57600);
    MappedPort mapped(line.path());
    Board board(line.master(), silent);
    int key[2];
    ASSERT_EQ(pipe(key), 0);
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = "COM1";
    opt.stdin_fd = key[0];
    Child host({WINE_SH, "run", WINE_DIR, KESTROW_EXE, args[0], args[1]}, opt);
    ASSERT_TRUE(board.wait_for(1));
    ASSERT_EQ(tcgetattr(line.slave(), &now), 0);
    EXPECT_EQ(cfgetospeed(&now), B57600);
    ASSERT_EQ(write(key[1], "x", 1), 1);
    ChildResult r = host.wait();
    close(key[0]);
    close(key[1]);
    EXPECT_EQ(r.exit_code, 3);
    ASSERT_EQ(tcgetattr(line.slave(), &now), 0);
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&found));
    EXPECT_EQ(cfgetispeed(&now), cfgetispeed(&found));
    EXPECT_EQ(now.c_cflag & (CSIZE | CSTOPB | PARENB), found.c_cflag & (CSIZE | CSTOPB | PARENB));
}

TEST(Ports, BoardThatVanishesMidDownloadIsAPortError)
{
    TempDir dir;
    std::string file = dir.file("f", random_bytes(1000));
    auto line = std::make_unique<Pty>();
    auto mapped = std::make_unique<MappedPort>(line->path());
    Board board(line->master(), [](const Message &m, std::size_t) { return m.kind == Message::FRAME ? NO_ANSWER : 1; });
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = "COM1";
    opt.deadline = std::chrono::seconds(20);
    Child host({WINE_SH, "run", WINE_DIR, KESTROW_EXE, file, "10000"}, opt);
    ASSERT_TRUE(board.wait_for(4));
    board.finish();
    line.reset();  // both ends of the pty go: the port fails under the program
    ChildResult r = host.wait();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 4);
    std::string out = without_cr(r.out);
    EXPECT_EQ(out.substr(out.rfind("Send packet data...\n")), "Send packet data...\nPort error: the line hung up\n");
}

// ---- the data file

TEST(DataFile, OfTwoGiBOrMoreIsRefusedHereAndJustBelowIsMeasured)
{
    TempDir dir;
    std::string big = dir.sparse("big", 0x80000000LL);
    ChildResult r = run_build(Build::Windows, {big, "10000"}, {});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "File too large: " + big + "\n");

    // One byte less is announced as it is, and its first block read.
    std::string below = dir.sparse("below", 0x7FFFFFFFLL);
    int key[2];
    ASSERT_EQ(pipe(key), 0);
    Pty line;
    MappedPort mapped(line.path());
    Board board(line.master(), [](const Message &m, std::size_t) { return m.kind == Message::FRAME ? NO_ANSWER : 1; });
    ChildOptions opt;
    opt.env["KESTROW_PORT"] = "COM1";
    opt.stdin_fd = key[0];
    Child host({WINE_SH, "run", WINE_DIR, KESTROW_EXE, below, "10000"}, opt);
    ASSERT_TRUE(board.wait_for(4));
    ASSERT_EQ(write(key[1], "x", 1), 1);
    r = host.wait();
    close(key[0]);
    close(key[1]);
    EXPECT_EQ(r.exit_code, 3);
    std::vector<Message> m = board.messages();
    EXPECT_EQ(m[2].value(), 0x7FFFFFFFu);
    Bytes zeros(2 + 128, 0);
    zeros[0] = 0x80;
    EXPECT_EQ(m[3].bytes, zeros);
}

// ---- the console

std::string waiting_transcript(std::size_t size)
{
    return "file size = " + std::to_string(size) + " load address = 0x10000\nSend start ID...\n";
}

bool same_modes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

// kestrow.exe waiting for a silent board, with a console on a pty as its controlling terminal.
class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcgetattr(terminal_.slave(), &before_);
        ChildOptions opt;
        opt.env["KESTROW_PORT"] = "COM1";
        opt.stdin_fd = terminal_.slave();
        opt.controlling_tty = true;
        opt.deadline = std::chrono::seconds(20);
        host_ = std::make_unique<Child>(
            Args{WINE_SH, "run", WINE_DIR, KESTROW_EXE, dir_.file("f", random_bytes(10)), "10000"}, opt);
        ASSERT_TRUE(board_.wait_for(1));
    }
    // What the user types, as the terminal sends it.
    ChildResult type(const char *keys)
    {
        EXPECT_EQ(write(terminal_.master(), keys, strlen(keys)), (ssize_t)strlen(keys));
        ChildResult r = host_->wait();
        r.out = without_cr(r.out);
        return r;
    }
    bool restored()
    {
        termios after{};
        tcgetattr(terminal_.slave(), &after);
        return same_modes(after, before_);
    }

    TempDir dir_;
    Pty line_;
    MappedPort mapped_{line_.path()};
    Board board_{line_.master(), silent};
    Pty terminal_{false};
    termios before_{};
    std::unique_ptr<Child> host_;
};

TEST_F(Console, KeyEndsAWaitWithoutSpinning)
{
    // A second of waiting with a silent board: a spinning wait would burn most of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ChildResult r = type("q");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, waiting_transcript(10) + "exit:RSgetch()\n");
    EXPECT_LT(r.cpu_seconds, 0.3);
    EXPECT_TRUE(restored());
}

TEST_F(Console, CtrlCEndsAsInterrupted)
{
    ChildResult r = type("\x03");
    EXPECT_EQ(r.exit_code, 0xC000013A & 0xFF);  // STATUS_CONTROL_C_EXIT, as far as 8 bits go
    EXPECT_EQ(r.out, waiting_transcript(10));
    EXPECT_TRUE(restored());
}

}  // namespace
