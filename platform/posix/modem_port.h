// The requests a serial device's driver gets beside its bytes (modem lines, change counters,
// serial flags), one ioctl each, apart from the rest of the line so that a test can play a
// device on a pty and count what it is asked.
#pragma once

#include <string>

#include "portable.h"

namespace kestrow {

class ModemPort {
public:
    virtual ~ModemPort() = default;
    // Each returns false with errno set when the device refuses.
    virtual bool set(int fd, int bits);                      // TIOCMBIS
    virtual bool clear(int fd, int bits);                    // TIOCMBIC
    virtual bool get(int fd, int &bits);                     // TIOCMGET
    virtual bool counts(int fd, serial_icounter_struct &c);  // TIOCGICOUNT
    virtual bool get_serial(int fd, serial_struct &s);       // TIOCGSERIAL
    // Also called from a signal handler: it must stay async-signal-safe.
    virtual bool set_serial(int fd, const serial_struct &s);  // TIOCSSERIAL
    // The kernel driver behind the device ("ftdi_sio"), empty when it cannot be told.
    std::string driver(int fd) { return device_link(fd, "driver"); }
    // The last part of the target of a link in the device's sysfs directory ("driver":
    // "ftdi_sio"; "subsystem", its bus: "pnp"), empty where there is none.
    virtual std::string device_link(int fd, const std::string &name);
    // A file of the device's sysfs directory, name relative to it ("latency_timer",
    // "../../bcdDevice" for the USB device's): false where there is none.
    virtual bool device_file(int fd, const std::string &name, std::string &text);
    // A rate no Bnnn names (TCSETS2 with BOTHER); ENOTTY where the system has no such call.
    virtual bool set_any_rate(int fd, uint32_t bps);
    // The rate the line runs at, as the driver reports it back (TCGETS2), or where that cannot
    // be asked as the termios has it; 0 for a speed no standard rate names.
    virtual bool rate(int fd, uint32_t &bps);
};

// The standard rate's speed code, or B0 for a rate without one; and back, 0 for none.
speed_t standard_speed(uint32_t bps);
uint32_t standard_rate(speed_t code);

// Whether the driver's TIOCGICOUNT counts every change of CTS on a line set up as ours is
// (CLOCAL, no CRTSCTS) and TIOCMGET costs a round trip to the adapter, so that the counters
// are worth asking instead.
bool cts_changes_counted(const std::string &driver);
// Whether the device is a USB bridge: it takes what is written in USB transfers, and a
// modem-line request may be one too.
bool usb_bridge(const std::string &driver);
// Whether the driver shortens its wait before passing received bytes on when told
// ASYNC_LOW_LATENCY through TIOCSSERIAL, a flag any user may set.
bool low_latency_honoured(const std::string &driver);

}  // namespace kestrow
