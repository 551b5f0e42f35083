// A serial device without hardware, for the tests and bench/: a pty carries the bytes, and a
// stand-in ModemPort answers the requests that would reach the named kernel driver as that
// driver does (platform/posix/modem_port.cpp), and counts them, the ones that would be USB
// transfers apart.
#pragma once

#include <sys/ioctl.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/posix/portable.h"
#include "platform/posix/tty_line.h"

namespace kestrow::stand_in {

// What the device holds and what it has been asked. Atomics without locks, so that a test
// may flip CTS from another thread, or keep the state in memory shared with a forked child.
struct DeviceState {
    std::atomic<int> inputs{TIOCM_CTS | TIOCM_DSR};   // as the board drives them
    std::atomic<int> control{TIOCM_DTR | TIOCM_RTS};  // DTR and RTS, as an open leaves them
    std::atomic<int> cts_changes{0};                  // what TIOCGICOUNT counts, where it does
    std::atomic<int> flags{0};                        // the driver's serial flags
    std::atomic<int> refuse_get_serial{0};            // errno for TIOCGSERIAL; 0 answers
    std::atomic<int> refuse_set_serial{0};            // errno for TIOCSSERIAL; 0 answers
    std::atomic<bool> counts_fail{false};
    std::atomic<bool> cts_off_after_look{false};  // CTS goes off once the next look is answered
    std::atomic<int> refuse_any_rate{0};          // errno for TCSETS2; 0 sets the rate
    std::atomic<uint32_t> found_rate{0};          // the line's rate when the device was made
    std::atomic<int> baud_base{115200};           // TIOCGSERIAL's: a 16550 on 1.8432 MHz
    std::atomic<int> custom_divisor{0};           // TIOCGSERIAL's, for ASYNC_SPD_CUST in flags
    std::atomic<int> bcd_device{0x600};           // the USB device's in sysfs (FT232R); -1 none
    std::atomic<bool> latency_timer_file{true};   // ftdi_sio's sysfs file, absent on an AM
    std::atomic<bool> pci_board{false};           // driver "serial": 8250_pci's, not 8250_pnp's

    std::atomic<long> sets{0}, clears{0}, gets{0}, count_calls{0}, serial_sets{0}, any_rate_sets{0};
    std::atomic<long> usb_transfers{0};       // requests that would be USB transfers
    std::atomic<long> writes{0};              // through CountedWrites
    std::atomic<long> looks_with_cts_off{0};  // modem-status looks answered with CTS off

    // CTS as the board drives it; the driver counts the change where it counts any.
    void cts(bool on, bool counted = true);
};

class Port : public ModemPort {
public:
    Port(std::string driver, DeviceState &state) : driver_(std::move(driver)), s_(state) {}

    bool set(int fd, int bits) override;
    bool clear(int fd, int bits) override;
    bool get(int fd, int &bits) override;
    bool counts(int fd, serial_icounter_struct &c) override;
    bool get_serial(int fd, serial_struct &s) override;
    bool set_serial(int fd, const serial_struct &s) override;
    // The driver's name, and its bus as Linux has it for the drivers the stand-in plays.
    std::string device_link(int fd, const std::string &name) override;
    // A USB bridge's sysfs files: bcdDevice two levels up, ftdi_sio's latency_timer.
    bool device_file(int fd, const std::string &name, std::string &text) override;
    bool set_any_rate(int fd, uint32_t bps) override;
    // What the pty runs at, as the named driver would report it back (driver_reports).
    bool rate(int fd, uint32_t &bps) override;

private:
    bool usb() const;
    void looked(bool cts_on);

    std::string driver_;
    DeviceState &s_;
};

// The device: its wire is a pty whose master end the test or benchmark plays the board on.
class Device {
public:
    // state: where the device keeps its state; its own when null.
    explicit Device(std::string driver, DeviceState *state = nullptr);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // The line as kestrow opens it, through the stand-in driver.
    std::unique_ptr<TtyLine> open() const;
    // The same, its writes counted in state().writes.
    std::unique_ptr<Line> open_counted() const;
    int master() const { return master_; }
    // The board goes: once the line closes too, the device hangs up.
    void close_master();
    const std::string &path() const { return path_; }
    DeviceState &state() const { return *state_; }
    const std::string &driver() const { return driver_; }

private:
    std::string driver_;
    std::unique_ptr<DeviceState> own_;
    DeviceState *state_;
    int master_ = -1;
    int slave_ = -1;  // held open, so that the line keeps its settings between opens
    std::string path_;
};

// A line that counts the writes that reach it: on a USB bridge each write that finds the
// driver idle is a bulk transfer of its own.
class CountedWrites : public Line {
public:
    CountedWrites(std::unique_ptr<Line> line, std::atomic<long> &writes) : line_(std::move(line)), writes_(writes) {}

    void configure(const LineSettings &s) override { line_->configure(s); }
    void set_control(bool dtr, bool rts) override { line_->set_control(dtr, rts); }
    uint8_t modem_status() override { return line_->modem_status(); }
    bool live_modem_lines() const override { return line_->live_modem_lines(); }
    bool fixed_modem_lines() const override { return line_->fixed_modem_lines(); }
    bool cts_per_message() const override { return line_->cts_per_message(); }
    std::size_t send(const uint8_t *p, std::size_t n) override
    {
        writes_++;
        return line_->send(p, n);
    }
    std::size_t receive(uint8_t *p, std::size_t n) override { return line_->receive(p, n); }
    void wait(unsigned events, int timeout_ms) override { line_->wait(events, timeout_ms); }

private:
    std::unique_ptr<Line> line_;
    std::atomic<long> &writes_;
};

// The rate the named driver reports back when asked for bps on the device, as Linux 6.1's
// drivers do (tests/kernel has ftdi_sio's and serial8250's on a real kernel): cp210x (CP2102)
// the nearest rate of its table, the one it sets. ftdi_sio and serial8250 report any rate in
// their range as asked, whatever divisor they write: ftdi_sio up to 3000000, 12000000 on the
// H types (above, it sets 9600), the 8250 driver (serial8250, and "serial" for 8250_pnp and
// 8250_pci) up to baud_base (above, it keeps the found rate). The others exactly.
uint32_t driver_reports(const std::string &driver, uint32_t bps, const DeviceState &s);

// The drivers of the common adapters, then the PC's UART and one that cannot be told.
extern const char *const DRIVERS[7];

}  // namespace kestrow::stand_in
