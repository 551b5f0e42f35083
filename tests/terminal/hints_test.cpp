// The pieces behind the status line and the port errors, each on its own: what a wait is
// named after a second, the progress text, and the hints a failed open adds.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "child.h"
#include "files.h"
#include "platform/posix/port_hint.h"
#include "platform/status/status_text.h"
#include "platform/status/wait_notice.h"
#include "terminal.h"

namespace {

using namespace kestrow;
using testing_support::TempDir;

// ---- naming a long wait

struct WaitRow {
    const char *name;
    Stalled what;  // what the driver says the wait is for
    bool keys;
    const char *named;  // nullptr: never named
};

void PrintTo(const WaitRow &r, std::ostream *os) { *os << r.name; }

// Waits that take exactly as long as they are allowed to, on a clock of the test's own.
class NamedWait : public ::testing::TestWithParam<WaitRow> {
protected:
    void SetUp() override
    {
        notice =
            std::make_unique<WaitNotice>([this](const std::string &what) { told.emplace_back(clock, what); },
                                         [this] { return clock; }, "COM7", GetParam().keys, [this] { return resumes; });
    }
    // Waits as the driver does until the clock reaches end_ms; nothing ever comes.
    void wait_until(int64_t end_ms, int timeout_ms)
    {
        while (clock < end_ms) {
            int t = notice->waiting(GetParam().what, timeout_ms);
            clock += t >= 0 ? t : 60000;
            notice->waited();
        }
    }

    int64_t clock = 5000;
    unsigned resumes = 0;
    std::unique_ptr<WaitNotice> notice;
    std::vector<std::pair<int64_t, std::string>> told;
};

TEST_P(NamedWait, OnceAtOneSecondOnAnyPollInterval)
{
    for (int timeout : {5, 1000, -1}) {
        told.clear();
        int64_t began = clock;
        wait_until(began + 3500, timeout);
        if (GetParam().named == nullptr) {
            EXPECT_TRUE(told.empty());
        } else {
            ASSERT_EQ(told.size(), 1u) << "timeout " << timeout;
            EXPECT_EQ(told[0].first, began + 1000) << "timeout " << timeout;
            EXPECT_EQ(told[0].second, GetParam().named);
        }
        // Something moving on the line is the end of that wait: the next one starts afresh.
        notice->moved();
    }
}

TEST_P(NamedWait, AnswerInTimeIsNeverNamed)
{
    for (int k = 0; k < 10; k++) {
        wait_until(clock + 900, 5);
        notice->moved();
    }
    EXPECT_TRUE(told.empty());
}

// A stop (Ctrl-Z) erased the notice; after fg the same wait is named again at once.
TEST_P(NamedWait, AgainAtOnceAfterAStop)
{
    wait_until(clock + 1500, 5);
    resumes++;
    int64_t resumed = clock;
    wait_until(clock + 1500, 5);
    if (GetParam().named == nullptr) {
        EXPECT_TRUE(told.empty());
        return;
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_LE(told[1].first, resumed + 5);
    EXPECT_EQ(told[1].second, GetParam().named);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NamedWait,
    ::testing::Values(WaitRow{"AnswerAtATerminal", Stalled::Answer, true,
                              "waiting for the board's answer on COM7, press any key to abandon"},
                      WaitRow{"AnswerWithNoKeys", Stalled::Answer, false, "waiting for the board's answer on COM7"},
                      WaitRow{"ClearToSendAtATerminal", Stalled::Cts, true,
                              "waiting for clear-to-send from the board on COM7, press any key to abandon"},
                      WaitRow{"ClearToSendWithNoKeys", Stalled::Cts, false,
                              "waiting for clear-to-send from the board on COM7"},
                      WaitRow{"LineTakingBytes", Stalled::Output, true, nullptr}),
    [](const ::testing::TestParamInfo<WaitRow> &i) { return std::string(i.param.name); });

// ---- the progress text

struct TextRow {
    ProgressState state;
    const char *text;
};

TEST(ProgressText, ShowsEveryFieldInUnitsThatFit)
{
    const TextRow rows[] = {
        {{0, 192, 24576, 0, 0, 0}, "0/192 blocks  0 B of 24.0 KiB  0%  0 resends"},
        {{4, 192, 24576, 0, 512, 499}, "4/192 blocks  512 B of 24.0 KiB  2%  0 resends"},
        {{96, 192, 24576, 1, 12288, 2000}, "96/192 blocks  12.0 KiB of 24.0 KiB  50%  6.0 KiB/s  0:02 left  1 resend"},
        {{2, 2, 200, 3, 256, 1000}, "2/2 blocks  200 B of 200 B  100%  256 B/s  0:00 left  3 resends"},
        {{8192, 65537, 8388736, 2, 1048576, 190000},
         "8192/65537 blocks  1.00 MiB of 8.00 MiB  12%  5.4 KiB/s  22:10 left  2 resends"},
        {{1, 819200, 104857600, 0, 128, 1000},
         "1/819200 blocks  128 B of 100.00 MiB  0%  128 B/s  227:33:19 left  0 resends"},
    };
    for (const TextRow &r : rows)
        EXPECT_EQ(progress_text(r.state), r.text);
}

// ---- the serial ports a failed open lists

TEST(SerialPorts, StableNamesFirstThenAdaptersThenUartsThatExist)
{
    TempDir root;
    std::string dev = root.path() + "/dev", sys = root.path() + "/sys";
    for (const char *name :
         {"ttyUSB1", "ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyS10", "ttyprintk", "tty0"})
        root.file(std::string("dev/") + name, {});
    for (auto [name, type] : {std::pair{"ttyS0", "4"}, {"ttyS1", "0"}, {"ttyS10", "4\n"}})
        root.file(std::string("sys/class/tty/") + name + "/type", testing_support::Bytes(type, type + strlen(type)));
    std::filesystem::create_directories(dev + "/serial/by-id");
    std::filesystem::create_symlink("../../ttyUSB1", dev + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
    std::filesystem::create_symlink("../../ttyACM7", dev + "/serial/by-id/usb-gone-if00");  // dangling

    EXPECT_EQ(serial_ports(dev, sys), (std::vector<std::string>{
                                          dev + "/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0 (ttyUSB1)",
                                          dev + "/serial/by-id/usb-gone-if00",
                                          dev + "/ttyUSB2",
                                          dev + "/ttyUSB10",
                                          dev + "/ttyACM0",
                                          dev + "/ttyS0",
                                          dev + "/ttyS10",
                                      }));
    EXPECT_TRUE(serial_ports(root.path() + "/none", sys).empty());
}

// macOS and the BSDs: the call-out device of each pair, never the dial-in one, which would
// wait in open for carrier.
TEST(SerialPorts, CallOutDevicesWhereTheSystemMakesThem)
{
    TempDir root;
    std::string dev = root.path() + "/dev";
    for (const char *name : {"cu.usbserial-A50285BI", "tty.usbserial-A50285BI", "cu.Bluetooth-Incoming-Port",
                             "tty.Bluetooth-Incoming-Port", "cuaU0", "ttyU0", "cuse"})
        root.file(std::string("dev/") + name, {});
    EXPECT_EQ(serial_ports(dev, root.path() + "/sys"), (std::vector<std::string>{
                                                           dev + "/cu.Bluetooth-Incoming-Port",
                                                           dev + "/cu.usbserial-A50285BI",
                                                           dev + "/cuaU0",
                                                       }));
}

// ---- the hints, as kestrow prints them

std::string data_file(const TempDir &dir) { return dir.file("f", {1, 2, 3}); }

// Every name in "; serial ports here: A (ttyX), B" exists.
void expect_real_ports(const std::string &hint)
{
    if (hint == "; no serial ports found")
        return;
    const std::string lead = "; serial ports here: ";
    ASSERT_EQ(hint.compare(0, lead.size(), lead), 0) << hint;
    std::stringstream list(hint.substr(lead.size()));
    std::string item;
    while (std::getline(list, item, ',')) {
        std::string name = item.substr(item.find_first_not_of(' '));
        if (std::size_t space = name.find(' '); space != std::string::npos)
            name.resize(space);
        if (name == "and")
            break;
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    }
}

TEST(PortHint, AMissingDeviceListsThePortsThatExist)
{
    TempDir dir;
    for (std::string port : {"/dev/ttyKESTROW-NONE", "ttyKESTROW-NONE"}) {
        testing_support::ChildOptions opt;
        opt.env["KESTROW_PORT"] = port;
        testing_support::ChildResult r = testing_support::run({KESTROW_BIN, data_file(dir), "10000"}, opt);
        EXPECT_EQ(r.exit_code, 4);
        std::string lead = "Can not open port " + port + ": No such file or directory";
        ASSERT_EQ(r.out.compare(0, lead.size(), lead), 0) << r.out;
        ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "not one line: " << r.out;
        expect_real_ports(r.out.substr(lead.size(), r.out.size() - lead.size() - 1));
    }
}

// Access is checked against another user, so this needs root to set one up.
TEST(PortHint, PermissionDeniedNamesTheGroupToJoin)
{
    const passwd *nobody = getpwnam("nobody");
    const group *dialout = getgrnam("dialout");
    if (geteuid() != 0 || nobody == nullptr || dialout == nullptr)
        GTEST_SKIP() << "needs root, the user nobody and the group dialout";
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string file = data_file(dir);
    chmod(file.c_str(), 0644);
    // A copy that nobody can reach wherever the clone sits (a 0700 home or mktemp -d).
    std::string kestrow = dir.path() + "/kestrow";
    std::filesystem::copy_file(KESTROW_BIN, kestrow);
    chmod(kestrow.c_str(), 0755);
    struct Row {
        gid_t group;
        std::string hint;
    } rows[] = {
        {dialout->gr_gid, "; to use it, join the group dialout (sudo usermod -aG dialout $USER) and log in again"},
        {0, ""},  // a group no one joins to use a port
    };
    for (const Row &row : rows) {
        std::string port = dir.file("ttyLOCKED", {});
        ASSERT_EQ(chown(port.c_str(), 0, row.group), 0);
        chmod(port.c_str(), 0660);
        terminal_tests::Terminal term(100, 10);
        terminal_tests::TerminalRun run{{kestrow, file, "10000"}, {{"KESTROW_PORT", port}}};
        run.uid = nobody->pw_uid;
        run.gid = nobody->pw_gid;
        terminal_tests::Ending e = terminal_tests::finish(terminal_tests::start(run, term), std::chrono::seconds(20));
        EXPECT_EQ(e.exit_code, 4);
        EXPECT_EQ(terminal_tests::screen(term.settle()),
                  "Can not open port " + port + ": Permission denied" + row.hint + "\n");
    }
}

}  // namespace
