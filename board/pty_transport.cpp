// The slave side stays open in the board itself for as long as it runs. Without that, the
// master's reads fail with EIO from the host's first close on, poll reports a hangup that
// never clears, and the slave's settings are lost between hosts. With it, the host's coming
// and going is seen through inotify instead: each open and each last close of an open file
// description of the slave is an event, whatever program or fork holds it.
#include "pty_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "../platform/posix/portable.h"
#include "tty_rate.h"

namespace kestrow::board {

namespace {

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void make_raw(int fd)
{
    // The slave starts with echo and line editing: the board's own answers would come back
    // as input, and a CR in the data would turn into a LF.
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        fail("cannot read the pty's settings");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        fail("cannot set the pty's settings");
}

}  // namespace

std::unique_ptr<PtyTransport> PtyTransport::create(uint32_t rate)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        fail("cannot create a pty");
    char name[PATH_MAX];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        fail("cannot set up the pty");
    }
    int keeper = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int watch = keeper < 0 ? -1 : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Watching after the keeper is open, so that only the host's opens are counted.
    if (watch < 0 || inotify_add_watch(watch, name, IN_OPEN | IN_CLOSE) < 0) {
        int err = errno;
        close(master);
        if (keeper >= 0)
            close(keeper);
        if (watch >= 0)
            close(watch);
        errno = err;
        fail(std::string("cannot watch ") + name);
    }
    std::unique_ptr<PtyTransport> pty(new PtyTransport(master, keeper, watch, name, rate));
    pty->reset_settings();
    make_raw(master);
    return pty;
}

// Raw, at the board's rate where it has one: what a host that sets nothing runs at. A rate
// the system cannot set is left as the pty has it; the host's own is what counts.
void PtyTransport::reset_settings() const
{
    make_raw(keeper_);
    if (rate_ != 0)
        set_tty_rate(keeper_, rate_);
}

// The slave's settings are the host's: read at each read of its bytes, since a host sets
// its rate before it sends at it.
void PtyTransport::look_at_rate(LineSink &sink)
{
    uint32_t rate = tty_rate(keeper_);
    if (rate != told_rate_) {
        told_rate_ = rate;
        sink.line_rate(rate);
    }
}

PtyTransport::~PtyTransport() { close_all(); }

bool PtyTransport::hang_up(bool /*reset*/)
{
    close_all();
    return false;
}

void PtyTransport::close_all()
{
    for (int *fd : {&watch_, &keeper_, &master_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    opens_ = 0;
}

std::size_t PtyTransport::send(const uint8_t *p, std::size_t n)
{
    if (opens_ == 0)
        return n;
    for (;;) {
        ssize_t r = write(master_, p, n);
        if (r >= 0)
            return (std::size_t)r;
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            fail("cannot write to the pty");
    }
}

void PtyTransport::wait(WaitTime timeout, bool want_output, std::size_t max_bytes, LineSink &sink)
{
    pollfd p[3] = {{master_, 0, 0}, {watch_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (max_bytes > 0)
        p[0].events |= POLLIN;
    if (want_output)
        p[0].events |= POLLOUT;
    timespec ts{};
    if (poll_until(p, 3, wait_timespec(timeout, ts)) < 0 && errno != EINTR)
        fail("cannot wait on the pty");
    std::size_t budget = max_bytes;
    // Only what poll reported: two system calls a byte fewer while a host sends at its pace.
    // A wait that ended on time or on a signal looks at both, and a host that has closed is
    // read until its last bytes are in.
    bool all = p[0].revents == 0 && p[1].revents == 0;
    if (all || p[1].revents != 0)
        watch_opens(sink);
    if (!leaving_) {
        if (all || p[0].revents != 0)
            read_master(sink, budget, nullptr);
        return;
    }
    // The next host may open and send between the look at the opens and the read: what was
    // read is held until the opens have been looked at again, and goes to the next host if
    // one came (see watch_opens).
    std::vector<uint8_t> last;
    bool drained = read_master(sink, budget, &last);
    watch_opens(sink);
    if (!last.empty())
        sink.line_bytes(last.data(), last.size());
    if (leaving_ && drained)
        host_left(sink, false);
}

void PtyTransport::watch_opens(LineSink &sink)
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t r = read(watch_, buf, sizeof buf);
        if (r <= 0) {
            if (r < 0 && errno != EAGAIN && errno != EINTR)
                fail("cannot watch the pty");
            return;
        }
        for (char *at = buf; at < buf + r;) {
            const auto *e = reinterpret_cast<const inotify_event *>(at);
            at += sizeof(inotify_event) + e->len;
            if (e->mask & IN_OPEN) {
                if (leaving_) {
                    // One host closed and the next opened between two looks. The bytes
                    // waiting may be either one's, and nothing tells them apart: the next
                    // host's start may already be among them. They go to the next host,
                    // whose download hunts for its start and passes over the first one's
                    // leftovers as over noise on a line; given to the first, the start
                    // would be lost and the next host would wait for an answer for ever.
                    host_left(sink, true);
                }
                if (opens_++ == 0)
                    sink.line_host(true);
            } else if ((e->mask & IN_CLOSE) && opens_ > 0 && --opens_ == 0) {
                leaving_ = true;
            }
        }
    }
}

bool PtyTransport::read_master(LineSink &sink, std::size_t &budget, std::vector<uint8_t> *hold)
{
    uint8_t buf[4096];
    while (budget > 0) {
        std::size_t asked = budget < sizeof buf ? budget : sizeof buf;
        ssize_t r = read(master_, buf, asked);
        if (r > 0) {
            budget -= (std::size_t)r;
            if (!hold)
                look_at_rate(sink);
            if (hold)
                hold->insert(hold->end(), buf, buf + r);
            else
                sink.line_bytes(buf, (std::size_t)r);
            // A pty's read gives what it holds: a short one leaves nothing behind. A host
            // that has closed is read until the end is seen.
            if ((std::size_t)r < asked && !leaving_)
                return true;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r == 0 || errno == EAGAIN) {
            return true;
        } else {
            fail("cannot read from the pty");
        }
    }
    return false;
}

void PtyTransport::host_left(LineSink &sink, bool next_is_here)
{
    leaving_ = false;
    // Answers the host never read would greet the next host; its exclusive-use flag would
    // lock out the next host that is not root; and it may have changed the settings. A next
    // host that has opened already may have set its own flag and settings: those stay.
    tcflush(keeper_, TCIFLUSH);
    if (!next_is_here) {
        ioctl(keeper_, TIOCNXCL);
        reset_settings();
    }
    told_rate_ = 0;  // the next host's rate is told afresh
    sink.line_host(false);
}

}  // namespace kestrow::board
