#include "modem_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <initializer_list>

namespace kestrow {

namespace {

struct Rate {
    uint32_t bps;
    speed_t code;
};

constexpr Rate RATES[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// The device's directory in sysfs, empty where it cannot be had.
std::string sysfs_device(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return "";
    return sysfs_char_device(st);
}

}  // namespace

speed_t standard_speed(uint32_t bps)
{
    for (const Rate &r : RATES)
        if (r.bps == bps)
            return r.code;
    return B0;
}

uint32_t standard_rate(speed_t code)
{
    for (const Rate &r : RATES)
        if (r.code == code)
            return r.bps;
    return 0;
}

bool ModemPort::set_any_rate(int fd, uint32_t bps) { return kestrow::set_any_rate(fd, bps); }

bool ModemPort::rate(int fd, uint32_t &bps)
{
    if (driver_rate(fd, bps))
        return true;
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    bps = standard_rate(cfgetospeed(&t));
    return true;
}

bool ModemPort::set(int fd, int bits) { return ioctl(fd, TIOCMBIS, &bits) == 0; }

bool ModemPort::clear(int fd, int bits) { return ioctl(fd, TIOCMBIC, &bits) == 0; }

bool ModemPort::get(int fd, int &bits) { return ioctl(fd, TIOCMGET, &bits) == 0; }

bool ModemPort::counts(int fd, serial_icounter_struct &c) { return change_counts(fd, c); }

bool ModemPort::get_serial(int fd, serial_struct &s) { return serial_flags(fd, s); }

bool ModemPort::set_serial(int fd, const serial_struct &s) { return set_serial_flags(fd, s); }

std::string ModemPort::device_link(int fd, const std::string &name)
{
    std::string dir = sysfs_device(fd);
    if (dir.empty())
        return "";
    std::string link = dir + "/" + name;
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "";
    std::string path(target, (std::size_t)n);
    return path.substr(path.rfind('/') + 1);
}

bool ModemPort::device_file(int fd, const std::string &name, std::string &text)
{
    std::string dir = sysfs_device(fd);
    if (dir.empty())
        return false;
    int file = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char buf[64];
    ssize_t n = ::read(file, buf, sizeof buf);
    ::close(file);
    if (n < 0)
        return false;
    text.assign(buf, (std::size_t)n);
    return true;
}

// What the drivers do, as of Linux 6.1:
// - ftdi_sio counts each change it finds in the two status bytes that head every USB packet
//   from the chip (sent at least once per latency timer, 16 ms by default), whatever the
//   line settings; its TIOCMGET is a control transfer, about a millisecond.
// - cp210x answers TIOCGICOUNT but never counts CTS (its modem-status events are left
//   unimplemented), and its TIOCMGET is a control transfer: CTS costs a round trip there.
// - serial8250 and the other serial_core drivers count only while modem-status interrupts
//   are on, which takes CRTSCTS or no CLOCAL; their TIOCMGET reads a register.
// - ch341, pl2303 and cdc_acm answer TIOCMGET from the status they last heard: one ioctl
//   either way, so TIOCMGET, which is always right, is kept. cdc_acm reports CTS always on.
// - On every USB bridge each TIOCMBIS/TIOCMBIC is a control transfer, and each write() that
//   finds a free URB is a bulk transfer of its own.
// - ftdi_sio alone acts on ASYNC_LOW_LATENCY: it sets the chip's latency timer to 1 ms, and
//   back to the sysfs latency_timer value when the flag goes. cp210x, ch341 and pl2303 have
//   no TIOCSSERIAL; cdc_acm's ignores the flags; serial_core keeps the flag and does nothing
//   with it.
bool cts_changes_counted(const std::string &driver) { return driver == "ftdi_sio"; }

bool usb_bridge(const std::string &driver)
{
    // ch341's usb-serial driver is named "ch341-uart"; the module and its interface "ch341".
    const std::initializer_list<const char *> bridges = {"ftdi_sio", "cp210x", "ch341-uart",
                                                         "ch341",    "pl2303", "cdc_acm"};
    return std::any_of(bridges.begin(), bridges.end(), [&](const char *name) { return driver == name; });
}

bool low_latency_honoured(const std::string &driver) { return driver == "ftdi_sio"; }

}  // namespace kestrow
