// The rate a serial device runs at: set (a standard rate, or any other where the system can),
// then read back from the driver; more than 1 % off what was asked is refused, naming the rate
// it reports, before any byte is sent. The stand-in device reports as the named driver does
// (driver_reports), on a pty, which itself takes any rate. ftdi_sio and serial8250 report a
// rate in their range as asked, whatever their chip runs: only what they set instead of it
// (above their range) can be refused.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/posix/testing/stand_in_device.h"

namespace {

using kestrow::stand_in::Device;

struct RateCase {
    const char *name;
    const char *driver;
    uint32_t asked;
    uint32_t reported;  // by the driver: accepted within 1 % of asked
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

class LineRate : public ::testing::TestWithParam<RateCase> {};

bool standard(uint32_t bps) { return kestrow::standard_speed(bps) != B0; }

// Ends the child with the line's verdict on stderr, where the death test reads it.
void configure_at(const Device &device, uint32_t bps)
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    auto line = device.open();
    line->configure({bps, 8, 'N', 1});
    std::exit(0);
}

TEST_P(LineRate, SetReadBackAndJudged)
{
    const RateCase &c = GetParam();
    Device device(c.driver);
    std::string asked = std::to_string(c.asked) + " bit/s";
    uint64_t off = c.reported > c.asked ? c.reported - c.asked : c.asked - c.reported;
    if (!standard(c.asked) && !kestrow::ANY_RATE) {
        EXPECT_EXIT(configure_at(device, c.asked), ::testing::ExitedWithCode(4),
                    "Can not open port " + device.path() + ": this system sets only the standard rates \\(50 to "
                    "115200\\), not " + asked);
        return;
    }
    if (off * 100 > c.asked) {
        EXPECT_EXIT(configure_at(device, c.asked), ::testing::ExitedWithCode(4),
                    "Can not open port " + device.path() + ": its driver would run at " + std::to_string(c.reported) +
                        " bit/s, not " + asked + " \\(more than 1 % off\\)");
        return;
    }
    auto line = device.open();
    line->configure({c.asked, 8, 'N', 1});
    uint32_t set = 0;
    ASSERT_TRUE(kestrow::ModemPort().rate(device.master(), set));  // the pty: as asked, unrounded
    EXPECT_EQ(set, c.asked);
    EXPECT_EQ(device.state().any_rate_sets, standard(c.asked) ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, LineRate,
    ::testing::Values(RateCase{"pty_default", "", 57600, 57600}, RateCase{"pty_any_rate", "", 123457, 123457},
                      RateCase{"ftdi_exact_divisor", "ftdi_sio", 250000, 250000},
                      RateCase{"ftdi_near_divisor", "ftdi_sio", 921600, 921600},  // the chip: 923077
                      RateCase{"ftdi_top", "ftdi_sio", 3000000, 3000000},
                      RateCase{"ftdi_no_divisor", "ftdi_sio", 2500000, 2500000},  // the chip: 1.25, none
                      RateCase{"ftdi_above_its_chip", "ftdi_sio", 4000000, 9600},
                      RateCase{"cp210x_in_its_table", "cp210x", 921600, 921600},
                      RateCase{"cp210x_rounded_far", "cp210x", 200000, 230400},
                      RateCase{"uart_standard", "serial8250", 38400, 38400},
                      RateCase{"uart_whole_divisor", "serial8250", 14400, 14400},
                      RateCase{"uart_far_divisor", "serial8250", 100000, 100000},  // the chip: 115200
                      RateCase{"uart_above_its_clock", "serial8250", 230400, 38400}),  // a pty's found rate
    [](const ::testing::TestParamInfo<RateCase> &i) { return std::string(i.param.name); });

// A driver that will not take the rate at all says why, before any byte.
TEST(LineRate, RefusedByTheDriverSaysWhy)
{
    if (!kestrow::ANY_RATE)
        GTEST_SKIP() << "no arbitrary rates on this system";
    Device device("pl2303");
    device.state().refuse_any_rate = EINVAL;
    EXPECT_EXIT(configure_at(device, 250000), ::testing::ExitedWithCode(4),
                "Can not open port " + device.path() + ": the line cannot run at 250000 bit/s: Invalid argument");
}

}  // namespace
