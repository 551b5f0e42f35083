// kestrow-target's own files and addresses, as a careless script gives them: a FIFO nobody
// reads, one file for two outputs, a file that cannot take what is written, the data file
// kestrow is about to send, and the resolver's wider numeric address forms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
        {"log_fifo_unread",
         [](const TempDir &d) { fifo(d, "log"); },
         {"--log", "log"},
         "log: No such device or address"},
        {"image_fifo_unread",
         [](const TempDir &d) { fifo(d, "image"); },
         {"--image", "image"},
         "image: No such device or address"},
        {"log_a_folder", [](const TempDir &d) { d.file("log/x", {}); }, {"--log", "log"}, "log: Is a directory"},
        {"image_and_log_one_path",
         [](const TempDir &) {},
         {"--image", "out", "--log", "out"},
         "--image and --log name one file"},
        {"image_and_log_hard_links",
         [](const TempDir &d) { ASSERT_EQ(link(d.file("a", {1}).c_str(), (d.path() + "/b").c_str()), 0); },
         {"--image", "a", "--log", "b"},
         "--image and --log name one file"},
    };
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFiles, ::testing::ValuesIn(refused_files()),
                         [](const ::testing::TestParamInfo<FileCase> &c) { return std::string(c.param.name); });

// kestrow-target with its standard output on a file of the test's choosing and its standard
// error on a pipe read here, started with no shell between.
class Redirected {
public:
    Redirected(const std::string &out, const std::vector<std::string> &args)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> all{KESTROW_TARGET_BIN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        argv.reserve(all.size() + 1);
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        err_fd_ = p[0];
    }
    ~Redirected()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0)
            close(err_fd_);
    }
    Redirected(const Redirected &) = delete;
    Redirected &operator=(const Redirected &) = delete;

    // The next line of standard error; false at its end or the deadline.
    bool read_line(std::string &line)
    {
        auto end = std::chrono::steady_clock::now() + LIMIT;
        for (;;) {
            std::size_t nl = err_.find('\n');
            if (nl != std::string::npos) {
                line = err_.substr(0, nl);
                err_.erase(0, nl + 1);
                return true;
            }
            if (!more(end))
                return false;
        }
    }
    // Reads standard error to its end, then the exit status (-1 at the deadline).
    int finish(std::string &rest)
    {
        auto end = std::chrono::steady_clock::now() + LIMIT;
        while (more(end)) {
        }
        rest = err_;
        int raw = 0;
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= end || waitpid(pid_, &raw, 0) != pid_)
            return -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }

private:
    bool more(std::chrono::steady_clock::time_point end)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{err_fd_, POLLIN, 0};
        char buf[4096];
        if (left.count() <= 0 || poll(&p, 1, (int)left.count()) != 1)
            return false;
        ssize_t n = read(err_fd_, buf, sizeof buf);
        if (n <= 0)
            return false;
        err_.append(buf, (std::size_t)n);
        return true;
    }

    pid_t pid_ = -1;
    int err_fd_ = -1;
    int status_ = -1;
    std::string err_;
};

// The standard output as the log or the image.
TEST(OwnOutputs, AFileThatIsAlsoTheStandardOutputIsRefused)
{
    TempDir dir;
    for (const char *option : {"--log", "--image"}) {
        std::string out = dir.path() + "/out";
        Redirected board(out, {"--tcp", "0", "--baud", "0", option, out});
        std::string err;
        EXPECT_EQ(board.finish(err), 2) << option;
        EXPECT_TRUE(has(err, std::string(option) + " " + out + " is the standard output")) << err;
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
    EXPECT_EQ(slurp(image), std::string("\x7F"
                                        "ELF\x01\x02\x03"));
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
    Redirected board("/dev/full", {"--tcp", "0", "--baud", "0", "--once", "--log", "/dev/stderr"});
    std::string line;
    const std::string listening = " line listening 127.0.0.1:";
    while (board.read_line(line) && !has(line, listening)) {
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
    std::string rest;
    EXPECT_EQ(board.finish(rest), 1);
    EXPECT_TRUE(has(rest, "result=complete")) << rest;
    EXPECT_TRUE(has(rest, "kestrow-target: cannot write the standard output")) << rest;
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
    EXPECT_EQ(board::numeric_address(GetParam().text), GetParam().numeric);
    if (GetParam().numeric)
        return;
    try {
        board::TcpTransport::listen(board::TcpLine::Raw, GetParam().text, 0);
        ADD_FAILURE() << "listened on " << GetParam().text;
    } catch (const std::runtime_error &e) {
        EXPECT_TRUE(has(e.what(), "not a numeric IPv4 or IPv6 address")) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ListenAddress,
    ::testing::Values(AddressCase{"127.0.0.1", true}, AddressCase{"::1", true}, AddressCase{"[::1]", true},
                      AddressCase{"127.1", false}, AddressCase{"1.2.3", false}, AddressCase{"017.0.0.1", false},
                      AddressCase{"0x7f.0.0.1", false}, AddressCase{"2130706433", false}, AddressCase{"1.2.3:1", false},
                      AddressCase{"[::1", false}, AddressCase{"::1%lo", false}, AddressCase{"127.0.0.1 ", false},
                      AddressCase{"", false}),
    [](const ::testing::TestParamInfo<AddressCase> &c) { return "case" + std::to_string(c.index); });

}  // namespace
}  // namespace kestrow::test
