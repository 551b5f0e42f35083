#include "chip_rate.h"

#include <cstdlib>

namespace kestrow {

namespace {

// DIV_ROUND_CLOSEST, as the drivers round their divisors.
uint64_t nearest(uint64_t num, uint64_t den) { return (num + den / 2) / den; }

// FTDI's code for a divisor's eighths (bits 14 to 16 of what ftdi_sio sends), and back.
constexpr uint32_t EIGHTHS_CODE[8] = {0, 3, 2, 4, 1, 5, 6, 7};
constexpr uint32_t CODE_EIGHTHS[8] = {0, 4, 2, 1, 3, 5, 6, 7};

// The rate an FTDI chip runs on the divisor it is sent: 14 bits of whole divisor, then the code
// of its eighths; 0 is the full step. The BM and H types have no divisor between 1 and 2 but
// 1.5 (AN232B-05) and run any whole part of 1 as 1.5: an FT232BM runs 2000000 bit/s on each
// (MEV's measurements). The AM has them.
uint32_t ftdi_runs(uint32_t value, uint32_t step, bool only_one_and_a_half)
{
    uint32_t whole = value & 0x3fff, eighths = CODE_EIGHTHS[(value >> 14) & 7];
    if (whole == 0)
        return step;
    if (whole == 1 && only_one_and_a_half)
        return step / 3 * 2;
    return (uint32_t)nearest(8ULL * step, whole * 8ULL + eighths);
}

// ftdi_sio's ftdi_232bm_baud_base_to_divisor: eighths rounded to the nearest, 1.0 sent as 0 (and
// 1.5 as 1, which runs as any whole part of 1 does). The driver (Linux 6.1) does not clamp:
// under 184 bit/s the whole part outgrows its 14 bits into the eighths' code (from 50 bit/s up
// it stays within 16 bits), and the chip runs what those bits say.
uint32_t ftdi_sent(uint64_t eighths)
{
    auto value = (uint32_t)(eighths >> 3 | (uint64_t)EIGHTHS_CODE[eighths & 7] << 14);
    return value == 1 ? 0 : value;
}

uint32_t ftdi_bm(uint32_t bps) { return ftdi_runs(ftdi_sent(nearest(48000000, 2ULL * bps)), 3000000, true); }

// The H types: from 1200 bit/s their 120 MHz clock over 10 samples a bit, a 12 MHz step; below,
// divided by 2.5 first, the BM's 3 MHz.
uint32_t ftdi_h(uint32_t bps)
{
    if (bps < 1200)
        return ftdi_bm(bps);
    return ftdi_runs(ftdi_sent(nearest(8ULL * 120000000, 10ULL * bps)), 12000000, true);
}

// ftdi_sio's ftdi_232am_baud_base_to_divisor: x.7 goes up to x+1, 3/8 down to 1/4, 5/8 and 6/8
// to 1/2 (and 1.0 sent as 0, which runs the same).
uint32_t ftdi_am(uint32_t bps)
{
    uint64_t eighths = nearest(48000000, 2ULL * bps);
    if ((eighths & 7) == 7)
        eighths++;
    uint64_t f = eighths & 7;
    uint32_t code = f == 1 ? 3 : f >= 4 ? 1 : f != 0 ? 2 : 0;
    auto value = (uint32_t)(eighths >> 3 | code << 14);
    return ftdi_runs(value, 3000000, false);
}

// The 8250 driver's divisor: DIV_ROUND_CLOSEST(uartclk, 16 * baud), uartclk being 16 times
// baud_base, so 1 at least; 38400 stands for the custom divisor where spd_cust is set. A rate
// above baud_base is a clock the arithmetic here does not know (the magic multiplier): taken
// as reported.
uint32_t uart_8250(const LineChip &c, uint32_t bps)
{
    if (bps > c.baud_base)
        return bps;
    uint64_t divisor =
        bps == 38400 && c.custom_divisor != 0 ? c.custom_divisor : nearest(16ULL * c.baud_base, 16ULL * bps);
    return (uint32_t)nearest(c.baud_base, divisor);
}

// bcdDevice as sysfs writes it, four hex digits and a newline; false for anything else.
bool hex_number(const std::string &text, unsigned &n)
{
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || (*end != '\0' && *end != '\n') || v > 0xffff)
        return false;
    n = (unsigned)v;
    return true;
}

// The 8250 driver's own ports (serial8250), and the PC's ports it has through PnP (8250_pnp,
// whose driver is named "serial" as 8250_pci's is, whose boards may divide otherwise).
bool plain_8250(ModemPort &port, int fd, const std::string &driver)
{
    return driver == "serial8250" || (driver == "serial" && port.device_link(fd, "subsystem") == "pnp");
}

}  // namespace

uint32_t chip_rate(const LineChip &c, uint32_t bps)
{
    if (bps == 0)
        return 0;
    switch (c.chip) {
    case Chip::Uart8250: return uart_8250(c, bps);
    case Chip::FtdiAm: return ftdi_am(bps);
    case Chip::FtdiBm: return ftdi_bm(bps);
    case Chip::FtdiH: return ftdi_h(bps);
    case Chip::Unknown: break;
    }
    return bps;
}

// As ftdi_sio's ftdi_determine_type tells them. Types it learnt later (the HP and HA chips) and
// the SIO are left unknown: a kernel without them takes them for another type.
Chip ftdi_chip(unsigned bcd_device, bool latency_timer)
{
    switch (bcd_device) {
    case 0x200: return latency_timer ? Chip::FtdiBm : Chip::FtdiAm;
    case 0x400:
    case 0x500:
    case 0x600:
    case 0x1000: return Chip::FtdiBm;
    case 0x700:
    case 0x800:
    case 0x900: return Chip::FtdiH;
    default: return Chip::Unknown;
    }
}

LineChip line_chip(ModemPort &port, int fd, const std::string &driver)
{
    LineChip c;
    if (plain_8250(port, fd, driver)) {
        serial_struct s{};
        if (port.get_serial(fd, s) && s.baud_base > 0) {
            c.chip = Chip::Uart8250;
            c.baud_base = (uint32_t)s.baud_base;
            if ((s.flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST && s.custom_divisor > 0)
                c.custom_divisor = (uint32_t)s.custom_divisor;
        }
    } else if (driver == "ftdi_sio") {
        std::string bcd, latency;
        unsigned type = 0;
        if (port.device_file(fd, "../../bcdDevice", bcd) && hex_number(bcd, type))
            c.chip = ftdi_chip(type, port.device_file(fd, "latency_timer", latency));
    }
    return c;
}

}  // namespace kestrow
