#include "stand_in_device.h"

#include <fcntl.h>
#if __has_include(<pty.h>)
#include <pty.h>  // openpty: Linux
#elif __has_include(<util.h>)
#include <util.h>  // macOS, OpenBSD, NetBSD
#else
#include <libutil.h>  // FreeBSD
#endif
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#ifndef PORT_16550A
#define PORT_16550A 4  // as Linux numbers it, where the stand-in plays a Linux driver elsewhere
#endif

namespace kestrow::stand_in {

const char *const DRIVERS[7] = {"ftdi_sio", "cp210x", "ch341-uart", "pl2303", "cdc_acm", "serial8250", ""};

void DeviceState::cts(bool on, bool counted)
{
    if (on)
        inputs |= TIOCM_CTS;
    else
        inputs &= ~TIOCM_CTS;
    if (counted)
        cts_changes++;
}

// Every modem-line request of a USB bridge is a control transfer, but the readings: ch341,
// pl2303 and cdc_acm answer TIOCMGET from the last status their interrupt endpoint brought.
bool Port::usb() const { return usb_bridge(driver_); }

void Port::looked(bool cts_on)
{
    if (!cts_on)
        s_.looks_with_cts_off++;
    if (s_.cts_off_after_look.exchange(false))
        s_.cts(false, cts_changes_counted(driver_));
}

bool Port::set(int, int bits)
{
    s_.sets++;
    s_.usb_transfers += usb();
    s_.control |= bits;
    return true;
}

bool Port::clear(int, int bits)
{
    s_.clears++;
    s_.usb_transfers += usb();
    s_.control &= ~bits;
    return true;
}

bool Port::get(int, int &bits)
{
    s_.gets++;
    s_.usb_transfers += driver_ == "ftdi_sio" || driver_ == "cp210x";
    bits = s_.inputs | s_.control;
    if (driver_ == "cdc_acm")
        bits |= TIOCM_CTS;  // the driver reports CTS always on
    looked((bits & TIOCM_CTS) != 0);
    return true;
}

bool Port::counts(int, serial_icounter_struct &c)
{
    s_.count_calls++;
    if (s_.counts_fail) {
        errno = EIO;
        return false;
    }
    c = serial_icounter_struct{};
    if (cts_changes_counted(driver_))
        c.cts = s_.cts_changes;
    looked((s_.inputs & TIOCM_CTS) != 0);
    return true;
}

bool Port::get_serial(int, serial_struct &s)
{
    if (int err = s_.refuse_get_serial) {
        errno = err;
        return false;
    }
    s = serial_struct{};
    s.type = PORT_16550A;
    s.baud_base = s_.baud_base;
    s.flags = s_.flags;
    s.custom_divisor = s_.custom_divisor;
    return true;
}

std::string Port::device_link(int, const std::string &name)
{
    if (name == "driver")
        return driver_;
    if (name != "subsystem" || driver_.empty())
        return "";
    if (usb())
        return "usb-serial";
    if (driver_ == "serial")  // 8250_pnp's for the PC's ports, 8250_pci's for a board's
        return s_.pci_board ? "pci" : "pnp";
    return "platform";
}

bool Port::device_file(int, const std::string &name, std::string &text)
{
    if (name == "latency_timer" && driver_ == "ftdi_sio" && s_.latency_timer_file) {
        text = (s_.flags & ASYNC_LOW_LATENCY) ? "1\n" : "16\n";
        return true;
    }
    if (name == "../../bcdDevice" && usb() && s_.bcd_device >= 0) {
        char hex[8];
        snprintf(hex, sizeof hex, "%04x\n", (unsigned)s_.bcd_device);
        text = hex;
        return true;
    }
    errno = ENOENT;
    return false;
}

bool Port::set_serial(int, const serial_struct &s)
{
    s_.serial_sets++;
    if (int err = s_.refuse_set_serial) {
        errno = err;
        return false;
    }
    s_.usb_transfers += low_latency_honoured(driver_);  // SET_LATENCY_TIMER
    s_.flags = s.flags;
    return true;
}

uint32_t driver_reports(const std::string &driver, uint32_t bps, const DeviceState &s)
{
    if (bps == 0)
        return 0;
    if (driver == "ftdi_sio") {
        bool h = s.bcd_device == 0x700 || s.bcd_device == 0x800 || s.bcd_device == 0x900;
        return bps <= (h ? 12000000U : 3000000U) ? bps : 9600;
    }
    if (driver == "cp210x") {
        static const uint32_t TABLE[] = {300,    600,    1200,   1800,   2400,   4000,   4800,   7200,   9600,  14400,
                                         16000,  19200,  28800,  38400,  51200,  56000,  57600,  64000,  76800, 115200,
                                         128000, 153600, 230400, 250000, 256000, 460800, 500000, 576000, 921600};
        uint32_t best = TABLE[0];
        for (uint32_t r : TABLE)
            if ((r > bps ? r - bps : bps - r) < (best > bps ? best - bps : bps - best))
                best = r;
        return best;
    }
    if (driver == "serial8250" || driver == "serial")
        return bps <= (uint32_t)(s.baud_base > 0 ? s.baud_base.load() : 115200) ? bps : s.found_rate.load();
    return bps;
}

bool Port::set_any_rate(int fd, uint32_t bps)
{
    s_.any_rate_sets++;
    if (int err = s_.refuse_any_rate) {
        errno = err;
        return false;
    }
    return ModemPort::set_any_rate(fd, bps);
}

bool Port::rate(int fd, uint32_t &bps)
{
    if (!ModemPort::rate(fd, bps))
        return false;
    bps = driver_reports(driver_, bps, s_);
    return true;
}

Device::Device(std::string driver, DeviceState *state) : driver_(std::move(driver))
{
    if (state == nullptr) {
        own_ = std::make_unique<DeviceState>();
        state = own_.get();
    }
    state_ = state;
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("no pty for the stand-in device");
    path_ = name;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    uint32_t found = 0;
    if (ModemPort().rate(slave_, found))
        state_->found_rate = found;
}

void Device::close_master()
{
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

Device::~Device()
{
    close_master();
    close(slave_);
}

std::unique_ptr<TtyLine> Device::open() const { return TtyLine::open(path_, std::make_unique<Port>(driver_, *state_)); }

std::unique_ptr<Line> Device::open_counted() const { return std::make_unique<CountedWrites>(open(), state_->writes); }

}  // namespace kestrow::stand_in
