#include "tty_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "../uart/fail.h"
#include "port_hint.h"

namespace kestrow {

namespace {

struct Rate {
    uint32_t baud;
    speed_t code;
};

constexpr Rate RATES[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

bool no_modem_lines(int err) { return err == ENOTTY || err == EINVAL; }

}  // namespace

std::unique_ptr<TtyLine> TtyLine::open(const std::string &path, std::unique_ptr<ModemPort> port)
{
    if (!port)
        port = std::make_unique<ModemPort>();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        fail_open(path, err == EBUSY ? "in use by another program" : system_reason(err) + port_hint(path, err));
    }
    if (!isatty(fd)) {
        ::close(fd);
        fail_open(path, "not a serial device");
    }
    // flock keeps out other kestrows (and tools that honour it, even as root);
    // TIOCEXCL keeps out any other opener that is not root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        fail_open(path, err == EWOULDBLOCK ? "in use by another program" : system_reason(err));
    }
    ioctl(fd, TIOCEXCL);
    // Opening raised DTR and RTS; the UART's idle state has both off, and many boards
    // reset while DTR is up.
    bool modem_lines = port->clear(fd, TIOCM_DTR | TIOCM_RTS);
    if (!modem_lines && !no_modem_lines(errno)) {
        int err = errno;
        ::close(fd);
        fail_open(path, system_reason(err));
    }
    serial_icounter_struct counts{};
    bool counted = modem_lines && cts_changes_counted(port->driver(fd)) && port->counts(fd, counts);
    std::unique_ptr<TtyLine> line(new TtyLine(fd, std::move(port), modem_lines));
    line->counted_ = counted;
    return line;
}

// The exclusive flag outlives our descriptor when another process holds the device open (a
// simulated board holds its pty): clear it, so the next user is not shut out.
TtyLine::~TtyLine() { ioctl(fd(), TIOCNXCL); }

void TtyLine::configure(const LineSettings &s)
{
    termios t{};
    if (tcgetattr(fd(), &t) != 0)
        fail_port(system_reason(errno));
    cfmakeraw(&t);
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY | INPCK);
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
    t.c_cflag |= CLOCAL | CREAD;
    static constexpr tcflag_t SIZES[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= SIZES[s.data_bits - 5];
    if (s.stop_bits == 2)
        t.c_cflag |= CSTOPB;
    switch (s.parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    case 'M': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case 'S': t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (s.baud != 0) {  // a zero divisor stops a real UART; B0 would hang the line up
        const Rate *rate = nullptr;
        for (const Rate &r : RATES)
            if (r.baud == s.baud)
                rate = &r;
        if (rate == nullptr)
            fail_port("the line cannot run at " + std::to_string(s.baud) + " bit/s");
        cfsetispeed(&t, rate->code);
        cfsetospeed(&t, rate->code);
    }
    // TCSANOW: draining or flushing here would lose or wait on bytes already on the line.
    if (tcsetattr(fd(), TCSANOW, &t) != 0)
        fail_port(system_reason(errno));
}

void TtyLine::set_control(bool dtr, bool rts)
{
    if (!modem_lines_)
        return;
    int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
    if ((on && !port_->set(fd(), on)) || (off && !port_->clear(fd(), off)))
        fail_port(system_reason(errno));
}

// The driver reads MSR before every byte it sends, and on a USB adapter a reading can be a
// round trip of a millisecond, several byte times at 57600 bit/s. Where the driver counts
// the changes of the modem inputs (cts_changes_counted), counters that have not moved since
// the last reading mean the inputs have not either, and the reading stands: a download with
// CTS steady asks the adapter nothing. A change shows within the driver's own delay (on
// FTDI, its latency timer), and the bytes already handed to the adapter go out anyway, as
// they would after any reading, since the line has no hardware flow control. While CTS is
// off the driver only waits for it, and every look is a fresh reading: a count the driver
// missed cannot hold a download up.
uint8_t TtyLine::modem_status()
{
    if (!modem_lines_)
        return MODEM_CTS;
    if (counted_) {
        serial_icounter_struct now{};
        if (!port_->counts(fd(), now)) {
            counted_ = false;  // gone from under us: every look reads from now on
        } else {
            bool same = read_once_ && now.cts == counts_.cts && now.dsr == counts_.dsr &&
                        now.rng == counts_.rng && now.dcd == counts_.dcd;
            counts_ = now;
            if (same && (last_ & MODEM_CTS))
                return last_;
        }
    }
    last_ = read_modem_lines();
    read_once_ = true;
    return last_;
}

uint8_t TtyLine::read_modem_lines()
{
    int bits = 0;
    if (!port_->get(fd(), bits))
        fail_port(system_reason(errno));
    return (uint8_t)(((bits & TIOCM_CTS) ? MODEM_CTS : 0) | ((bits & TIOCM_DSR) ? MODEM_DSR : 0) |
                     ((bits & TIOCM_RNG) ? MODEM_RI : 0) | ((bits & TIOCM_CAR) ? MODEM_DCD : 0));
}

}  // namespace kestrow
