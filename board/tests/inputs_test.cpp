// kestrow-target's own files and addresses, as a careless script gives them: a FIFO nobody
// reads, one file for two outputs, a file that cannot take what is written, the data file
// kestrow is about to send, and the resolver's wider numeric address forms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "child.h"
#include "files.h"
#include "tcp_transport.h"

namespace kestrow::test {
namespace {

using testing_support::Bytes;
using testing_support::Child;
using testing_support::TempDir;
using testing_support::within;

constexpr std::chrono::milliseconds LIMIT{60000};  // only a hang gets near it

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FileCase {
    const char *name;
    std::function<void(const TempDir &)> prepare;
    std::vector<std::string> args;  // DIR/ in front of a relative path
    const char *says;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class RefusedFiles : public ::testing::TestWithParam<FileCase> {};

// Each is refused in one line with status 2 before the line exists: never a hang.
TEST_P(RefusedFiles, BeforeTheLineInOneLine)
{
    TempDir dir;
    GetParam().prepare(dir);
    std::vector<std::string> argv{KESTROW_TARGET_BIN, "--tcp", "0", "--baud", "0"};
    for (const std::string &a : GetParam().args)
        argv.push_back(a.rfind("--", 0) == 0 || a[0] == '/' ? a : dir.path() + "/" + a);
    Child board(argv);
    ASSERT_TRUE(board.read_to_end(within(LIMIT))) << "the board hung";
    EXPECT_EQ(board.wait(within(LIMIT)), 2);
    EXPECT_EQ(board.out(), "");
    EXPECT_TRUE(has(board.err(), GetParam().says)) << board.err();
    EXPECT_EQ(std::count(board.err().begin(), board.err().end(), '\n'), 1) << board.err();
}

void fifo(const TempDir &d, const char *name) { ASSERT_EQ(mkfifo((d.path() + "/" + name).c_str(), 0600), 0); }

std::vector<FileCase> refused_files()
{
    return {
        {"log_fifo_unread", [](const TempDir &d) { fifo(d, "log"); }, {"--log", "log"}, "log: No such device or address"},
        {"image_fifo_unread", [](const TempDir &d) { fifo(d, "image"); }, {"--image", "image"},
         "image: No such device or address"},
        {"log_a_folder", [](const TempDir &d) { d.file("log/x", {}); }, {"--log", "log"}, "log: Is a directory"},
        {"image_and_log_one_path", [](const TempDir &) {}, {"--image", "out", "--log", "out"},
         "--image and --log name one file"},
        {"image_and_log_hard_links",
         [](const TempDir &d) { ASSERT_EQ(link(d.file("a", {1}).c_str(), (d.path() + "/b").c_str()), 0); },
         {"--image", "a", "--log", "b"}, "--image and --log name one file"},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFiles, ::testing::ValuesIn(refused_files()),
                         [](const ::testing::TestParamInfo<FileCase> &c) { return std::string(c.param.name); });

// The standard output as the log or the image, through a shell that points it at a file.
TEST(OwnOutputs, AFileThatIsAlsoTheStandardOutputIsRefused)
{
    TempDir dir;
    for (const char *option : {"--log", "--image"}) {
        std::string out = dir.path() + "/out";
        Child board({"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\"", KESTROW_TARGET_BIN, "--tcp", "0", "--baud", "0",
                     option, out},
                    {{{"OUT", out}}});
        ASSERT_TRUE(board.read_to_end(within(LIMIT)));
        EXPECT_EQ(board.wait(within(LIMIT)), 2) << option;
        EXPECT_TRUE(has(board.err(), std::string(option) + " " + out + " is the standard output")) << board.err();
    }
}

// kestrow-target --image FILE started before kestrow FILE: the file still holds its bytes
// when the board is ready, so kestrow sends what it held.
TEST(OwnOutputs, TheImageKeepsItsBytesUntilADownload)
{
    TempDir dir;
    std::string image = dir.file("firmware.bin", {0x7F, 'E', 'L', 'F', 1, 2, 3});
    Child board({KESTROW_TARGET_BIN, "--tcp", "0", "--baud", "0", "--image", image});
    std::string line;
    ASSERT_TRUE(board.read_line(line, within(LIMIT)));
    EXPECT_TRUE(has(line, "listening on")) << line;
    EXPECT_EQ(slurp(image), std::string("\x7F" "ELF\x01\x02\x03"));
    board.signal(SIGTERM);
    board.wait(within(LIMIT));
}

// A log that cannot be written ends the board at once with the reason, not a run whose log
// is silently lost.
TEST(OwnOutputs, ALogThatCannotBeWrittenEndsTheBoard)
{
    Child board({KESTROW_TARGET_BIN, "--tcp", "0", "--baud", "0", "--log", "/dev/full"});
    ASSERT_TRUE(board.read_to_end(within(LIMIT))) << "the board went on without its log";
    EXPECT_EQ(board.wait(within(LIMIT)), 1);
    EXPECT_TRUE(has(board.err(), "kestrow-target: cannot write /dev/full: No space left on device")) << board.err();
}

int connect_to(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// --once whose summary never reached standard output (here /dev/full) is no success, though
// the download was complete.
TEST(OwnOutputs, ALostSummaryIsNoSuccess)
{
    // Standard error is the test's pipe and carries the log; standard output is /dev/full.
    Child board({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/full", KESTROW_TARGET_BIN, "--tcp", "0", "--baud",
                 "0", "--once", "--log", "/dev/stderr"});
    std::string line;
    const std::string listening = " line listening 127.0.0.1:";
    while (board.read_line(line, within(LIMIT)) && !has(line, listening)) {
    }
    ASSERT_TRUE(has(line, listening)) << line;
    int fd = connect_to((uint16_t)std::stoi(line.substr(line.rfind(':') + 1)));
    ASSERT_GE(fd, 0);
    // A download of nothing: the start id, address 0x400, size 0; four answers.
    const uint8_t message[] = {'D', 'A', 'T', 0, 0, 4, 0, 0, 0, 0, 0};
    ASSERT_EQ(send(fd, message, sizeof message, MSG_NOSIGNAL), (ssize_t)sizeof message);
    Bytes answers;
    uint8_t buf[16];
    pollfd p{fd, POLLIN, 0};
    while (answers.size() < 4 && poll(&p, 1, (int)LIMIT.count()) == 1) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answers.insert(answers.end(), buf, buf + n);
    }
    EXPECT_EQ(answers, (Bytes{0x01, 0x01, 0x01, 0x7E}));
    close(fd);
    ASSERT_TRUE(board.read_to_end(within(LIMIT)));
    EXPECT_EQ(board.wait(within(LIMIT)), 1);
    EXPECT_TRUE(has(board.out(), "result=complete")) << board.out();
    EXPECT_TRUE(has(board.out(), "kestrow-target: cannot write the standard output")) << board.out();
}

struct AddressCase {
    const char *text;
    bool numeric;
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class ListenAddress : public ::testing::TestWithParam<AddressCase> {};

// What --listen takes is what the line listens on: the resolver's wider numeric forms read
// "127.1" as 127.0.0.1 and "017.0.0.1" as 15.0.0.1, so each is refused before any socket.
TEST_P(ListenAddress, OneRuleForTheOptionAndTheSocket)
{
    EXPECT_EQ(target::numeric_address(GetParam().text), GetParam().numeric);
    if (GetParam().numeric)
        return;
    try {
        target::TcpTransport::listen(target::TcpLine::Raw, GetParam().text, 0);
        ADD_FAILURE() << "listened on " << GetParam().text;
    } catch (const std::runtime_error &e) {
        EXPECT_TRUE(has(e.what(), "not a numeric IPv4 or IPv6 address")) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ListenAddress,
    ::testing::Values(AddressCase{"127.0.0.1", true}, AddressCase{"::1", true}, AddressCase{"[::1]", true},
                      AddressCase{"127.1", false}, AddressCase{"1.2.3", false}, AddressCase{"017.0.0.1", false},
                      AddressCase{"0x7f.0.0.1", false}, AddressCase{"2130706433", false},
                      AddressCase{"1.2.3:1", false}, AddressCase{"[::1", false}, AddressCase{"::1%lo", false},
                      AddressCase{"127.0.0.1 ", false}, AddressCase{"", false}),
    [](const ::testing::TestParamInfo<AddressCase> &c) { return "case" + std::to_string(c.index); });

}  // namespace
}  // namespace kestrow::test
