// The rate a serial device runs at: set (a standard rate, or any other where the system can),
// then read back from the driver; where the driver reports a rate in its range as asked
// (ftdi_sio, serial8250), the rate its chip makes of it is worked out from the chip's clock
// and divisor arithmetic. More than 1 % off what was asked is refused, naming the rate it
// would run, before any byte is sent. First that arithmetic alone, then the whole open path on
// the stand-in device, which reports as the named driver does (driver_reports) and tells the
// chip as it does (TIOCGSERIAL, sysfs), on a pty, which itself takes any rate.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/posix/chip_rate.h"
#include "platform/posix/testing/stand_in_device.h"

namespace {

using kestrow::Chip;
using kestrow::LineChip;
using kestrow::stand_in::Device;
using kestrow::stand_in::DeviceState;

struct ChipCase {
    const char *name;
    LineChip chip;
    uint32_t reported;  // by the driver, the rate it took
    uint32_t runs;      // the chip's
};

void PrintTo(const ChipCase &c, std::ostream *os) { *os << c.name; }

class ChipRate : public ::testing::TestWithParam<ChipCase> {};

TEST_P(ChipRate, WorkedOutFromTheDivisor)
{
    const ChipCase &c = GetParam();
    EXPECT_EQ(kestrow::chip_rate(c.chip, c.reported), c.runs);
}

constexpr LineChip BM{Chip::FtdiBm}, AM{Chip::FtdiAm}, H{Chip::FtdiH}, UNKNOWN{};
constexpr LineChip UART{Chip::Uart8250, 115200}, FAST_UART{Chip::Uart8250, 921600};
constexpr LineChip UART_24_MHZ{Chip::Uart8250, 1500000};

// FTDI: 3 MHz (12 MHz on the H types) over a divisor in eighths, the nearest to the rate.
INSTANTIATE_TEST_SUITE_P(
    Ftdi, ChipRate,
    ::testing::Values(
        ChipCase{"bm_921600", BM, 921600, 923077},            // 3.25
        ChipCase{"bm_115200", BM, 115200, 115385},            // 26
        ChipCase{"bm_57600", BM, 57600, 57554},               // 52.125
        ChipCase{"bm_300", BM, 300, 300},                     // 10000
        ChipCase{"bm_top", BM, 3000000, 3000000},             // 1, sent as 0
        ChipCase{"bm_one_and_a_half", BM, 2000000, 2000000},  // 1.5, sent as 1
        ChipCase{"bm_no_1_25", BM, 2500000, 2000000},         // 1.25: runs as 1.5
        ChipCase{"bm_no_1_25_exact", BM, 2400000, 2000000}, ChipCase{"bm_2_25", BM, 1300000, 1333333},  // 2.6 % off
        ChipCase{"bm_2_00", BM, 1500000, 1500000}, ChipCase{"bm_3_75", BM, 800000, 800000},
        // Under 184 bit/s the whole divisor outgrows its 14 bits into the eighths.
        ChipCase{"bm_150_overflows", BM, 150, 830},  // 20000 sent as 3616.5
        ChipCase{"bm_50_overflows", BM, 50, 277},    // 60000 sent as 10848.125
        ChipCase{"bm_driver_fallback", BM, 9600, 9600},
        ChipCase{"am_921600", AM, 921600, 923077},       // 3.25, as on the BM
        ChipCase{"am_no_3_75", AM, 800000, 857143},      // 3.75 goes to 3.5
        ChipCase{"am_x_7_goes_up", AM, 774194, 750000},  // 3.875 goes to 4
        ChipCase{"am_has_1_25", AM, 2500000, 2400000}, ChipCase{"am_one_and_a_half", AM, 2000000, 2000000},
        ChipCase{"am_top", AM, 3000000, 3000000}, ChipCase{"h_921600", H, 921600, 923077},  // 13 of 12 MHz
        ChipCase{"h_top", H, 12000000, 12000000}, ChipCase{"h_one_and_a_half", H, 8000000, 8000000},
        ChipCase{"h_no_1_25", H, 10000000, 8000000}, ChipCase{"h_2500000", H, 2500000, 2526316},  // 4.75: 1.05 % off
        ChipCase{"h_3000000", H, 3000000, 3000000}, ChipCase{"h_4000000", H, 4000000, 4000000},
        ChipCase{"h_under_1200", H, 300, 300},  // 3 MHz over 10000
        ChipCase{"unknown_as_reported", UNKNOWN, 2500000, 2500000}),
    [](const ::testing::TestParamInfo<ChipCase> &i) { return std::string(i.param.name); });

// The 8250: baud_base over the nearest whole divisor, 1 at least.
INSTANTIATE_TEST_SUITE_P(
    Uart, ChipRate,
    ::testing::Values(ChipCase{"whole_divisor", UART, 57600, 57600}, ChipCase{"divisor_8", UART, 14400, 14400},
                      ChipCase{"divisor_1_for_100000", UART, 100000, 115200},
                      ChipCase{"divisor_1_for_80000", UART, 80000, 115200},
                      ChipCase{"divisor_2_for_56000", UART, 56000, 57600},  // 2.9 % off
                      ChipCase{"top", UART, 115200, 115200},
                      ChipCase{"above_its_clock_as_reported", UART, 460800, 460800},
                      ChipCase{"spd_cust_38400", LineChip{Chip::Uart8250, 115200, 12}, 38400, 9600},
                      ChipCase{"spd_cust_other_rates", LineChip{Chip::Uart8250, 115200, 12}, 57600, 57600},
                      ChipCase{"fast_clock_divisor_3", FAST_UART, 300000, 307200},
                      ChipCase{"fast_clock_divisor_2", FAST_UART, 460800, 460800},
                      ChipCase{"rounded_rate", UART_24_MHZ, 220000, 214286}),  // 1500000 / 7
    [](const ::testing::TestParamInfo<ChipCase> &i) { return std::string(i.param.name); });

// ftdi_sio tells its chips by bcdDevice; an FT232BM may say 0x200, an AM's number, and then
// has the latency timer the AM lacks.
TEST(FtdiChip, ByBcdDevice)
{
    struct Row {
        unsigned bcd;
        bool latency_timer;
        Chip chip;
    };
    const Row rows[] = {{0x200, false, Chip::FtdiAm},  {0x200, true, Chip::FtdiBm},   {0x400, true, Chip::FtdiBm},
                        {0x500, true, Chip::FtdiBm},   {0x600, true, Chip::FtdiBm},   {0x1000, true, Chip::FtdiBm},
                        {0x700, true, Chip::FtdiH},    {0x800, true, Chip::FtdiH},    {0x900, true, Chip::FtdiH},
                        {0x100, false, Chip::Unknown}, {0x2800, true, Chip::Unknown}, {0x610, true, Chip::Unknown}};
    for (const Row &r : rows)
        EXPECT_EQ(kestrow::ftdi_chip(r.bcd, r.latency_timer), r.chip) << std::hex << r.bcd << " " << r.latency_timer;
}

struct RateCase {
    const char *name;
    const char *driver;
    uint32_t asked;
    uint32_t runs;                            // as kestrow works it out: accepted within 1 % of asked
    void (*device)(DeviceState &) = nullptr;  // the device, where it is not the driver's usual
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
    if (c.device != nullptr)
        c.device(device.state());
    std::string asked = std::to_string(c.asked) + " bit/s";
    uint64_t off = c.runs > c.asked ? c.runs - c.asked : c.asked - c.runs;
    if (!standard(c.asked) && !kestrow::ANY_RATE) {
        EXPECT_EXIT(configure_at(device, c.asked), ::testing::ExitedWithCode(4),
                    "Can not open port " + device.path() +
                        ": this system sets only the standard rates \\(50 to "
                        "115200\\), not " +
                        asked);
        return;
    }
    if (off * 100 > c.asked) {
        EXPECT_EXIT(configure_at(device, c.asked), ::testing::ExitedWithCode(4),
                    "Can not open port " + device.path() + ": its driver would run at " + std::to_string(c.runs) +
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

void ft232am(DeviceState &s)
{
    s.bcd_device = 0x200;
    s.latency_timer_file = false;
}
void ft232bm_as_am(DeviceState &s) { s.bcd_device = 0x200; }  // its latency timer tells it apart
void ft232h(DeviceState &s) { s.bcd_device = 0x900; }
void ft_hp(DeviceState &s) { s.bcd_device = 0x3300; }  // an FT232HP: unknown to Linux 6.1
void no_sysfs(DeviceState &s) { s.bcd_device = -1; }
void no_tiocgserial(DeviceState &s) { s.refuse_get_serial = ENOTTY; }
void no_baud_base(DeviceState &s) { s.baud_base = 0; }
void spd_cust_9600(DeviceState &s)
{
    s.flags = ASYNC_SPD_CUST;
    s.custom_divisor = 12;
}
void uart_14_7456_mhz(DeviceState &s) { s.baud_base = 921600; }
void pci_board(DeviceState &s) { s.pci_board = true; }  // its clock and divisors are the board's

// The stand-in's ftdi_sio drives an FT232R (bcdDevice 0x600) unless a row says.
INSTANTIATE_TEST_SUITE_P(
    Drivers, LineRate,
    ::testing::Values(RateCase{"pty_default", "", 57600, 57600}, RateCase{"pty_any_rate", "", 123457, 123457},
                      RateCase{"ftdi_exact_divisor", "ftdi_sio", 250000, 250000},
                      RateCase{"ftdi_near_divisor", "ftdi_sio", 921600, 923077},
                      RateCase{"ftdi_top", "ftdi_sio", 3000000, 3000000},
                      RateCase{"ftdi_one_and_a_half", "ftdi_sio", 2000000, 2000000},
                      RateCase{"ftdi_no_divisor", "ftdi_sio", 2500000, 2000000},
                      RateCase{"ftdi_far_divisor", "ftdi_sio", 1300000, 1333333},
                      RateCase{"ftdi_standard_overflows", "ftdi_sio", 150, 830},
                      RateCase{"ftdi_above_its_chip", "ftdi_sio", 4000000, 9600},
                      RateCase{"ftdi_h_above_3_mhz", "ftdi_sio", 4000000, 4000000, ft232h},
                      RateCase{"ftdi_h_near_divisor", "ftdi_sio", 2500000, 2526316, ft232h},
                      RateCase{"ftdi_am_fewer_eighths", "ftdi_sio", 800000, 857143, ft232am},
                      RateCase{"ftdi_bm_as_0x200", "ftdi_sio", 800000, 800000, ft232bm_as_am},
                      RateCase{"ftdi_unknown_type_trusted", "ftdi_sio", 2500000, 2500000, ft_hp},
                      RateCase{"ftdi_no_sysfs_trusted", "ftdi_sio", 2500000, 2500000, no_sysfs},
                      RateCase{"cp210x_in_its_table", "cp210x", 921600, 921600},
                      RateCase{"cp210x_rounded_far", "cp210x", 200000, 230400},
                      RateCase{"uart_standard", "serial8250", 38400, 38400},
                      RateCase{"uart_whole_divisor", "serial8250", 14400, 14400},
                      RateCase{"uart_far_divisor", "serial8250", 100000, 115200},
                      RateCase{"uart_above_its_clock", "serial8250", 230400, 38400},  // a pty's found rate
                      RateCase{"uart_spd_cust", "serial8250", 38400, 9600, spd_cust_9600},
                      RateCase{"uart_fast_clock", "serial8250", 460800, 460800, uart_14_7456_mhz},
                      RateCase{"uart_fast_clock_far", "serial8250", 300000, 307200, uart_14_7456_mhz},
                      RateCase{"pc_port_far_divisor", "serial", 100000, 115200},  // 8250_pnp
                      RateCase{"pc_port_standard", "serial", 57600, 57600},
                      RateCase{"pci_board_trusted", "serial", 100000, 100000, pci_board},
                      RateCase{"uart_no_tiocgserial_trusted", "serial8250", 100000, 100000, no_tiocgserial},
                      RateCase{"uart_no_baud_base_trusted", "serial8250", 100000, 100000, no_baud_base}),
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
