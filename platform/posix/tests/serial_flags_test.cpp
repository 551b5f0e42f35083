// ASYNC_LOW_LATENCY on the stand-in device: set where the driver honours it, and the flags
// as found put back on every way out of the program. Each way out is a forked child driving
// the real driver and device line; its device state lives in memory shared with the
// test, which reads it once the child has gone.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "download/kestrow.h"
#include "download/status.h"
#include "platform/line/fail.h"
#include "platform/line/stall.h"
#include "platform/line/testing/bound_driver.h"
#include "platform/posix/testing/stand_in_device.h"
#include "serial/rsdrv.h"

FILE *fp;

namespace {

using kestrow::stand_in::Device;
using kestrow::stand_in::DeviceState;

#ifndef ASYNC_SKIP_TEST  // built without <linux/serial.h>: two flags of Linux's numbering
#define ASYNC_SKIP_TEST (1 << 6)
#define ASYNC_SPD_HI (1 << 4)
#endif
constexpr int FOUND = ASYNC_SKIP_TEST | ASYNC_SPD_HI;  // what the flags held before kestrow

// A device state the child writes and the test reads.
struct SharedState {
    DeviceState *state;
    SharedState()
    {
        void *p = mmap(nullptr, sizeof(DeviceState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        state = new (p) DeviceState;
        state->flags = FOUND;
    }
    ~SharedState()
    {
        state->~DeviceState();
        munmap(state, sizeof(DeviceState));
    }
    SharedState(const SharedState &) = delete;
    SharedState &operator=(const SharedState &) = delete;
};

// Waits for what a child does, as events: only a hang reaches the deadline.
template <typename Done>
bool until(Done done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

enum class Way { Complete, Failed, KeyAbort, PortError, Timeout, Sigint, Sigterm, Sighup };

struct WayCase {
    const char *name;
    Way way;
    int status;  // the exit status, or the signal that ended it
};

struct WayOut : ::testing::TestWithParam<WayCase> {};

// The child waits for the board's answer, as kestrow does after every message, until the
// test ends the wait one way or another.
[[noreturn]] void child(Device &device, int keys, Way way)
{
    dup2(keys, STDIN_FILENO);
    device.close_master();  // the board's end is the test's alone, so that it can hang up
    // Owned as the program's own port is, by a static that the way out destroys. The wait
    // times out only where that is the way out, after KESTROW_TIMEOUT's smallest limit.
    kestrow::StallLimit stall{};
    if (way == Way::Timeout)
        stall = {1000,
                 [] {
                     auto now = std::chrono::steady_clock::now().time_since_epoch();
                     return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
                 },
                 [](kestrow::Stalled) { kestrow::fail_timeout("Timed out"); }, nullptr};
    static kestrow::MessageDriver com1 =
        kestrow::bound::make([&device] { return std::unique_ptr<kestrow::Line>(device.open()); }, stall);
    kestrow::bound::com1 = &com1;
    RSinit(57600L);
    char c = RSgetch();
    std::exit(c == DONE_ID ? ST_COMPLETE : ST_FAILED);
}

TEST_P(WayOut, PutsTheFlagsAndSettingsBackAsFound)
{
    const WayCase &w = GetParam();
    SharedState shared;
    DeviceState &s = *shared.state;
    Device device("ftdi_sio", shared.state);
    // The line's settings before the child opens it (a pty's own, cooked at 38400 bit/s),
    // seen from a descriptor of the test's that outlives the board's end.
    termios found{}, now{};
    int watch = open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_EQ(tcgetattr(watch, &found), 0);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(keys[1]);
        close(watch);
        child(device, keys[0], w.way);
    }
    close(keys[0]);
    // In the wait: the latency flag set, RTS up for the answer.
    ASSERT_TRUE(until([&] { return s.sets > 0 && (s.control & TIOCM_RTS) != 0; }));
    EXPECT_EQ(s.flags, FOUND | ASYNC_LOW_LATENCY);
    EXPECT_EQ(s.serial_sets, 1);

    char answer = w.way == Way::Complete ? (char)DONE_ID : (char)0x55;
    switch (w.way) {
    case Way::Complete:
    case Way::Failed: ASSERT_EQ(write(device.master(), &answer, 1), 1); break;
    case Way::KeyAbort: ASSERT_EQ(write(keys[1], "q", 1), 1); break;
    case Way::PortError: device.close_master(); break;
    case Way::Timeout: break;  // the child's own limit ends the wait
    case Way::Sigint: kill(pid, SIGINT); break;
    case Way::Sigterm: kill(pid, SIGTERM); break;
    case Way::Sighup: kill(pid, SIGHUP); break;
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(keys[1]);
    if (w.way >= Way::Sigint) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "ended by the signal, as the shell expects";
        EXPECT_EQ(WTERMSIG(status), w.status);
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), w.status);
    }
    EXPECT_EQ(s.flags, FOUND);
    EXPECT_EQ(s.serial_sets, 2) << "set once, put back once";
    if (w.way == Way::PortError) {  // the board hung up: the line has no settings left to see
        close(watch);
        return;
    }
    ASSERT_EQ(tcgetattr(watch, &now), 0);
    close(watch);
    EXPECT_EQ(now.c_lflag, found.c_lflag) << "left raw";
    EXPECT_EQ(now.c_iflag, found.c_iflag);
    EXPECT_EQ(now.c_oflag, found.c_oflag);
    EXPECT_EQ(now.c_cflag, found.c_cflag);
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&found)) << "left at 57600 bit/s";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WayOut,
    ::testing::Values(WayCase{"Complete", Way::Complete, ST_COMPLETE}, WayCase{"Failed", Way::Failed, ST_FAILED},
                      WayCase{"KeyAbort", Way::KeyAbort, ST_ABORTED}, WayCase{"PortError", Way::PortError, ST_IOERR},
                      WayCase{"Timeout", Way::Timeout, ST_TIMEOUT}, WayCase{"Sigint", Way::Sigint, SIGINT},
                      WayCase{"Sigterm", Way::Sigterm, SIGTERM}, WayCase{"Sighup", Way::Sighup, SIGHUP}),
    [](const ::testing::TestParamInfo<WayCase> &p) { return std::string(p.param.name); });

// Where the flag is not honoured, refused, or there already, the line is left as it is.
struct Untouched {
    const char *name;
    const char *driver;
    int refuse_get, refuse_set, flags;
    long sets;  // TIOCSSERIAL requests, all refused or none
};

struct LeftAlone : ::testing::TestWithParam<Untouched> {};

TEST_P(LeftAlone, NothingChangesNothingIsSaid)
{
    const Untouched &u = GetParam();
    Device device(u.driver);
    DeviceState &s = device.state();
    s.flags = u.flags;
    s.refuse_get_serial = u.refuse_get;
    s.refuse_set_serial = u.refuse_set;
    testing::internal::CaptureStdout();
    {
        auto line = device.open();
        EXPECT_EQ(s.flags, u.flags);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.flags, u.flags);
    EXPECT_EQ(s.serial_sets, u.sets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftAlone,
    ::testing::Values(Untouched{"GetRefused", "ftdi_sio", ENOTTY, 0, FOUND, 0},
                      Untouched{"SetRefused", "ftdi_sio", 0, EPERM, FOUND, 1},
                      Untouched{"AlreadyLow", "ftdi_sio", 0, 0, FOUND | ASYNC_LOW_LATENCY, 0},
                      Untouched{"Cp210x", "cp210x", 0, 0, FOUND, 0}, Untouched{"Ch341", "ch341-uart", 0, 0, FOUND, 0},
                      Untouched{"Pl2303", "pl2303", 0, 0, FOUND, 0}, Untouched{"CdcAcm", "cdc_acm", 0, 0, FOUND, 0},
                      Untouched{"Serial8250", "serial8250", 0, 0, FOUND, 0}, Untouched{"Unknown", "", 0, 0, FOUND, 0}),
    [](const ::testing::TestParamInfo<Untouched> &p) { return std::string(p.param.name); });

}  // namespace
