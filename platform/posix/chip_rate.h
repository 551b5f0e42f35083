// The rate a serial chip runs. The 8250 driver and ftdi_sio report back any rate of their range
// as asked, whatever divisor they write (tests/kernel sees it on Linux 6.1): what the chip makes
// of that divisor is worked out here, from the chip's clock and the driver's divisor arithmetic.
#pragma once

#include <cstdint>
#include <string>

#include "modem_port.h"

namespace kestrow {

enum class Chip {
    Unknown,   // the rate the driver reports is taken as the rate run
    Uart8250,  // a 16550 and kin: baud_base over a whole divisor
    FtdiAm,    // FT8U232AM: 3 MHz over a divisor with eighths 0, 1, 2 and 4 only
    FtdiBm,    // FT232BM, FT2232C, FT232R, FT-X: 3 MHz over a divisor in eighths
    FtdiH,     // FT2232H, FT4232H, FT232H: 12 MHz over eighths from 1200 bit/s, 3 MHz below
};

struct LineChip {
    Chip chip = Chip::Unknown;
    uint32_t baud_base = 0;       // Uart8250: its clock over 16
    uint32_t custom_divisor = 0;  // Uart8250: the divisor 38400 bit/s stands for (spd_cust), or 0
};

// The rate the chip runs once its driver has taken bps (the rate it reports back).
uint32_t chip_rate(const LineChip &c, uint32_t bps);

// The FTDI chip ftdi_sio drives, from the USB device's bcdDevice; latency_timer: the port has
// that sysfs file, which ftdi_sio gives every type but the AM (an FT232BM may say 0x200 too).
Chip ftdi_chip(unsigned bcd_device, bool latency_timer);

// The chip behind the named driver, as far as the device tells (TIOCGSERIAL, sysfs): an 8250
// on serial8250's own ports and the PC's (8250_pnp), an FTDI chip on ftdi_sio; Unknown for
// other drivers, and wherever it cannot be read.
LineChip line_chip(ModemPort &port, int fd, const std::string &driver);

}  // namespace kestrow
