// The wait primitive, both ways: poll() (Linux and the BSDs) and select() (macOS, whose poll()
// cannot wait on a tty). Each case runs against both on a pty or a socket pair; they must
// wake for the same things, sleep through the same things, and see a hangup the same way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix/fd_wait.h"
#include "platform/posix/tty_line.h"
#include "pty_pair.h"

namespace {

using kestrow::FdWait;
using kestrow::FdWaitResult;
using Clock = std::chrono::steady_clock;

constexpr int FOREVER = -1;
constexpr int SHORT_MS = 150;  // a wait that must run its whole time

struct Way {
    const char *name;
    FdWait wait;
};

void PrintTo(const Way &way, std::ostream *os) { *os << way.name; }

const Way WAYS[] = {{"poll", kestrow::wait_fd_poll}, {"select", kestrow::wait_fd_select}};

void fill(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char junk[4096] = {};
    while (write(fd, junk, sizeof junk) > 0) {
    }
}

// A line that has gone: poll() says so as a hangup or an error; a wait may also say input
// is there when the read that follows finds the end, as poll() does for a socket.
bool gone(short seen, int fd)
{
    if (seen & (POLLHUP | POLLERR))
        return true;
    char b;
    return (seen & POLLIN) && read(fd, &b, 1) <= 0;
}

class Wait : public testing::TestWithParam<Way> {
protected:
    static FdWaitResult wait(int fd, bool in, bool out, int key_fd, int ms)
    {
        return GetParam().wait(fd, in, out, key_fd, ms);
    }
    testing_support::Pty pty;
};

TEST_P(Wait, InputWakesAWaitForInput)
{
    ASSERT_EQ(write(pty.master(), "x", 1), 1);
    FdWaitResult r = wait(pty.slave(), true, false, -1, FOREVER);
    EXPECT_EQ(r.line & (POLLIN | POLLHUP | POLLERR), POLLIN);
    EXPECT_FALSE(r.key);
}

TEST_P(Wait, ASilentLineRunsTheWholeTime)
{
    auto start = Clock::now();
    FdWaitResult r = wait(pty.slave(), true, false, -1, SHORT_MS);
    EXPECT_EQ(r.line, 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(SHORT_MS));
}

TEST_P(Wait, RoomWakesAWaitForRoom)
{
    FdWaitResult r = wait(pty.slave(), false, true, -1, FOREVER);
    EXPECT_EQ(r.line, POLLOUT);
}

// The board's bytes wait unread while kestrow waits for room to send: they must not end
// that wait over and over (a spin), nor be taken for a hangup.
TEST_P(Wait, InputWaitingDoesNotEndAWaitForRoom)
{
    int sv[2];  // a socket's room, unlike a pty's, is full when a write says so
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fill(sv[0]);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    auto start = Clock::now();
    FdWaitResult r = wait(sv[0], false, true, -1, SHORT_MS);
    EXPECT_EQ(r.line, 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(SHORT_MS));
    close(sv[0]);
    close(sv[1]);
}

TEST_P(Wait, AHangupEndsAWaitForEither)
{
    for (bool in : {true, false}) {
        testing_support::Pty line;
        fill(line.slave());
        line.close_master();
        FdWaitResult r = wait(line.slave(), in, !in, -1, FOREVER);
        EXPECT_TRUE(gone(r.line, line.slave())) << (in ? "input" : "room") << ": " << r.line;
    }
}

TEST_P(Wait, AClosedSocketEndsAWaitForEither)
{
    for (bool in : {true, false}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fill(sv[0]);
        close(sv[1]);
        FdWaitResult r = wait(sv[0], in, !in, -1, FOREVER);
        EXPECT_TRUE(gone(r.line, sv[0])) << (in ? "input" : "room") << ": " << r.line;
        close(sv[0]);
    }
}

TEST_P(Wait, AKeyEndsTheWait)
{
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    ASSERT_EQ(write(keys[1], "q", 1), 1);
    FdWaitResult r = wait(pty.slave(), true, false, keys[0], FOREVER);
    EXPECT_TRUE(r.key);
    EXPECT_EQ(r.line, 0);
    close(keys[0]);
    close(keys[1]);
}

void on_alarm(int) {}

TEST_P(Wait, ASignalEndsTheWaitWithNothingSeen)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the wait sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval t{};
    t.it_value.tv_usec = 50000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &t, nullptr), 0);
    FdWaitResult r = wait(pty.slave(), true, false, -1, FOREVER);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(r.line, 0);
    EXPECT_FALSE(r.key);
}

TEST_P(Wait, AClosedDescriptorIsReported)
{
    int fd = dup(pty.slave());
    close(fd);
    EXPECT_TRUE(wait(fd, true, false, -1, FOREVER).line & POLLNVAL);
}

// A process that inherited many descriptors gets a line past FD_SETSIZE: select() cannot
// take it, and must neither write past its fd_set (ASan sees that) nor give up waiting.
TEST_P(Wait, DescriptorsPastFdSetSizeAreWaitedOn)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlim_t need = FD_SETSIZE + 8;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need)
        GTEST_SKIP() << "the hard limit on open files is " << lim.rlim_max;
    rlimit raised = lim;
    raised.rlim_cur = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int line = dup2(pty.slave(), FD_SETSIZE + 2);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    int key = dup2(keys[0], FD_SETSIZE + 4);
    ASSERT_GE(line, FD_SETSIZE);
    ASSERT_GE(key, FD_SETSIZE);

    ASSERT_EQ(write(pty.master(), "x", 1), 1);
    EXPECT_EQ(wait(line, true, false, key, FOREVER).line & POLLIN, POLLIN);
    char b;
    ASSERT_EQ(read(line, &b, 1), 1);
    EXPECT_EQ(wait(line, true, false, key, SHORT_MS).line, 0);
    ASSERT_EQ(write(keys[1], "q", 1), 1);
    EXPECT_TRUE(wait(line, true, false, key, FOREVER).key);

    for (int fd : {line, key, keys[0], keys[1]})
        close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}

// The line itself, as kestrow drives it: a hangup while it waits for the board's answer or
// for room to send, or met by a send that did not wait (a wait that cannot see a hangup
// finds room), ends the program with the same message whichever way it waits.
TEST_P(Wait, TheLineReportsAHangupTheSameWay)
{
    kestrow::wait_fd = GetParam().wait;
    enum How { WaitToReceive, WaitForRoom, JustSend };
    for (How how : {WaitToReceive, WaitForRoom, JustSend}) {
        EXPECT_EXIT(
            {
                dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
                testing_support::Pty own;            // the parent holds the fixture's master open
                auto line = kestrow::TtyLine::open(own.path());
                if (how != JustSend)
                    fill(own.slave());
                own.close_master();
                for (int k = 0; k < 100; k++) {  // a wait that misses the hangup comes back empty
                    uint8_t b = 0;
                    if (how == WaitToReceive) {
                        line->wait(kestrow::WAIT_INPUT, SHORT_MS);
                        line->receive(&b, 1);
                    } else if (how == WaitForRoom) {
                        line->wait(kestrow::WAIT_OUTPUT, SHORT_MS);
                    } else {
                        line->send(&b, 1);
                    }
                }
                std::_Exit(9);
            },
            testing::ExitedWithCode(4), "Port error: the line hung up")
            << (how == WaitToReceive ? "waiting for input"
                : how == WaitForRoom ? "waiting for room"
                                     : "sending");
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Wait, testing::ValuesIn(WAYS),
                         [](const testing::TestParamInfo<Way> &way) { return std::string(way.param.name); });

}  // namespace
