#include "tty_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "../line/fail.h"
#include "../run/ending.h"
#include "chip_rate.h"
#include "port_hint.h"
#include "portable.h"

namespace kestrow {

namespace {

// What the driver may make of a rate and still be understood by the board: UARTs sample
// mid-bit, and 1 % each side leaves room for the board's own clock.
constexpr uint64_t RATE_TOLERANCE_PERCENT = 1;

bool no_modem_lines(int err) { return err == ENOTTY || err == EINVAL; }

// Mark or space parity, where the system has it.
tcflag_t stick_parity()
{
    if (STICK_PARITY == 0)
        fail_port("mark and space parity are not available on this system");
    return STICK_PARITY;
}

// The line's settings and serial flags as found, while ours stand in their place: written
// back once, by the first way out that comes (the line's end, or a signal that ends the
// program). A program has one port.
struct Found {
    ModemPort *port;
    int fd;
    termios settings;
    serial_struct flags;
};
Found found{};
volatile sig_atomic_t settings_kept = 0;
volatile sig_atomic_t flags_changed = 0;

// Async-signal-safe: tcsetattr and one ioctl. Each is cleared once done, so that a signal
// that ends the program halfway through still finds what is left to do.
void put_back_line()
{
    if (settings_kept) {
        tcsetattr(found.fd, TCSANOW, &found.settings);
        settings_kept = 0;
    }
    if (flags_changed) {
        found.port->set_serial(found.fd, found.flags);
        flags_changed = 0;
    }
}

// The terminal kestrow runs in is no line to a board: "DAT" would go to the screen and typed
// keys would be taken for the board's answers. That is the controlling terminal by any name
// (/dev/tty, its /dev/pts/N), or a tty that is standard input, output or error.
bool own_terminal(int fd)
{
    pid_t session = getsid(0);
    if (session > 0 && tcgetsid(fd) == session)
        return true;
    struct stat line {};
    if (fstat(fd, &line) != 0)
        return false;
    for (int k = STDIN_FILENO; k <= STDERR_FILENO; k++) {
        struct stat s {};
        if (isatty(k) && fstat(k, &s) == 0 && S_ISCHR(s.st_mode) && s.st_rdev == line.st_rdev)
            return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<TtyLine> TtyLine::open(const std::string &path, std::unique_ptr<ModemPort> port)
{
    if (!port)
        port = std::make_unique<ModemPort>();
    // /dev/ptmx makes a new pty at every open: kestrow would talk to a pty nobody holds the
    // other end of, and wait for ever.
    if (pty_multiplexer(path))
        fail_open(path, "the pty multiplexer, not a serial line (open the pty's other end, /dev/pts/N)");
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        fail_open(path, err == EBUSY ? "in use by another program" : system_reason(err) + port_hint(path, err));
    }
    if (!isatty(fd)) {
        ::close(fd);
        fail_open(path, "not a serial device");
    }
    if (own_terminal(fd)) {
        ::close(fd);
        fail_open(path, "it is this program's own terminal");
    }
    // flock keeps out other kestrows (and tools that honour it, even as root);
    // TIOCEXCL keeps out any other opener that is not root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        fail_open(path, err == EWOULDBLOCK ? "in use by another program" : system_reason(err));
    }
    ioctl(fd, TIOCEXCL);
    // Kept before anything on the line changes, and armed first: a signal from here on puts
    // back what is there already. One line's are kept: a program has one port.
    if (found.port == nullptr) {
        found = Found{port.get(), fd, termios{}, serial_struct{}};
        if (tcgetattr(fd, &found.settings) == 0) {
            settings_kept = 1;
            at_end(put_back_line);
        }
    }
    // Opening raised DTR and RTS; the UART's idle state has both off, and many boards
    // reset while DTR is up.
    bool modem_lines = port->clear(fd, TIOCM_DTR | TIOCM_RTS);
    if (!modem_lines && !no_modem_lines(errno)) {
        int err = errno;
        if (found.port == port.get()) {
            put_back_line();
            found.port = nullptr;
        }
        ::close(fd);
        fail_open(path, system_reason(err));
    }
    std::string driver = modem_lines ? port->driver(fd) : std::string();
    serial_icounter_struct counts{};
    bool counted = cts_changes_counted(driver) && port->counts(fd, counts);
    std::unique_ptr<TtyLine> line(new TtyLine(fd, std::move(port), modem_lines));
    line->path_ = path;
    line->driver_ = driver;
    line->counted_ = counted;
    line->per_message_ = usb_bridge(driver);
    if (low_latency_honoured(driver))
        line->ask_low_latency();
    return line;
}

// An FTDI chip holds what it receives for its latency timer (16 ms by default) before
// passing it on, and every message waits for a one-byte answer: with the flag the driver
// sets the timer to 1 ms. A driver that refuses leaves the line as it was, which works.
void TtyLine::ask_low_latency()
{
    serial_struct s{};
    if (flags_changed || found.port != port_.get() || !port_->get_serial(fd(), s) || (s.flags & ASYNC_LOW_LATENCY))
        return;
    serial_struct low = s;
    low.flags |= ASYNC_LOW_LATENCY;
    // Armed first: a signal between the two writes back what is there already.
    found.flags = s;
    flags_changed = 1;
    at_end(put_back_line);
    if (!port_->set_serial(fd(), low))
        flags_changed = 0;
}

// The settings and flags go back as found. The exclusive flag outlives our descriptor when
// another process holds the device open (a simulated board holds its pty): clear it, so the
// next user is not shut out.
TtyLine::~TtyLine()
{
    if (found.port == port_.get()) {
        put_back_line();
        found.port = nullptr;
    }
    ioctl(fd(), TIOCNXCL);
}

void TtyLine::configure(const LineSettings &s)
{
    termios t{};
    if (tcgetattr(fd(), &t) != 0)
        fail_port(system_reason(errno));
    cfmakeraw(&t);
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY | INPCK);
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | STICK_PARITY);
    t.c_cflag |= CLOCAL | CREAD;
    static constexpr tcflag_t SIZES[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= SIZES[s.data_bits - 5];
    if (s.stop_bits == 2)
        t.c_cflag |= CSTOPB;
    switch (s.parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    case 'M': t.c_cflag |= PARENB | stick_parity() | PARODD; break;
    case 'S': t.c_cflag |= PARENB | stick_parity(); break;
    default: break;
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t code = standard_speed(s.baud);
    if (code != B0) {  // a zero divisor stops a real UART; B0 would hang the line up
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    // TCSANOW: draining or flushing here would lose or wait on bytes already on the line.
    if (tcsetattr(fd(), TCSANOW, &t) != 0)
        fail_port(system_reason(errno));
    if (s.baud != 0)
        set_rate(s.baud, code == B0);
}

// Before any byte goes out: a rate the line would run otherwise than asked is a board that
// never answers, or answers garbage, with no word of why. Judged on what the chip makes of the
// rate its driver took, where that is known (chip_rate.h), else on what the driver reports.
void TtyLine::set_rate(uint32_t bps, bool other)
{
    const std::string asked = std::to_string(bps) + " bit/s";
    if (other && !port_->set_any_rate(fd(), bps)) {
        int err = errno;
        fail_open(path_, err == ENOTTY ? "this system sets only the standard rates (50 to 115200), not " + asked
                                       : "the line cannot run at " + asked + ": " + system_reason(err));
    }
    uint32_t ran = 0;
    if (!port_->rate(fd(), ran))
        fail_open(path_, "the line cannot tell its rate: " + system_reason(errno));
    ran = chip_rate(line_chip(*port_, fd(), driver_), ran);
    uint64_t off = ran > bps ? ran - bps : bps - ran;
    if (off * 100 > bps * RATE_TOLERANCE_PERCENT)
        fail_open(path_,
                  "its driver would run at " + std::to_string(ran) + " bit/s, not " + asked + " (more than 1 % off)");
}

// Only the lines that change: on a USB bridge every request is a round trip to the adapter,
// even one that changes nothing. Not TIOCMSET, which would clear OUT2 on an 8250 as well.
void TtyLine::set_control(bool dtr, bool rts)
{
    if (!modem_lines_)
        return;
    int want = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
    int on = want & ~control_, off = control_ & ~want;
    if ((on && !port_->set(fd(), on)) || (off && !port_->clear(fd(), off)))
        fail_line(errno);
    control_ = want;
}

std::size_t TtyLine::send(const uint8_t *p, std::size_t n)
{
    sent_ = true;
    return FdLine::send(p, n);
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
//
// A USB bridge takes a message whole, in far less than a byte time on the line, so a reading
// per byte would see no more than one per message does: with CTS on, a reading stands until
// bytes are sent (the driver gathers each message and sends it in one write). CTS going off
// stops the next message; the one already handed over goes out, as after any reading.
uint8_t TtyLine::modem_status()
{
    if (!modem_lines_)
        return MODEM_CTS;
    if (per_message_ && !sent_ && read_once_ && (last_ & MODEM_CTS))
        return last_;
    sent_ = false;
    if (counted_) {
        serial_icounter_struct now{};
        if (!port_->counts(fd(), now)) {
            counted_ = false;  // gone from under us: every look reads from now on
        } else {
            bool same = read_once_ && now.cts == counts_.cts && now.dsr == counts_.dsr && now.rng == counts_.rng &&
                        now.dcd == counts_.dcd;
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
        fail_line(errno);
    return (uint8_t)(((bits & TIOCM_CTS) ? MODEM_CTS : 0) | ((bits & TIOCM_DSR) ? MODEM_DSR : 0) |
                     ((bits & TIOCM_RNG) ? MODEM_RI : 0) | ((bits & TIOCM_CAR) ? MODEM_DCD : 0));
}

}  // namespace kestrow
