// pace-relay: a serial wire between two ends, paced at 10 bits a byte in each direction, so
// that two programs meet as over a real line at the given rate. Used by the benchmarks, the
// same for every pair of programs compared.
//
//   pace-relay --baud N [--log FILE] END END
//
// With --baud 0 it only carries the bytes across, as soon as they come, and never spins: a
// bridge between a pty and a socket.
//
// END is "pty" (a new pty; its path is printed as "A PATH" or "B PATH"), "open:PATH" (a
// tty to open, as a host would) or "fd:N" (an inherited descriptor, a socket). Runs until
// SIGTERM or SIGINT, then writes FILE: "# FIRST_NS" (the first byte's arrival on
// CLOCK_MONOTONIC, to line the wire up with stamps taken in the programs), then one line per
// byte delivered, "DIR WIRE_NS LATE_NS" (DIR 0 is A to B; WIRE_NS is when the byte's stop bit
// ends on the modelled wire, from the first byte; LATE_NS how much later the relay handed it
// on).
//
// A byte starts on the wire when it arrives or when the byte before it is done, and is
// handed on when it is done. The last byte of a burst decides a stop-and-wait protocol's
// turnaround, so the relay spins for it and for the answer that follows, instead of
// trusting a timer's wakeup. Spinning yields the processor at every turn: what the relay
// writes to a pty reaches the far side through a kernel worker queued on the relay's own
// processor, and a relay that kept it busy would hold its own bytes back (by about 2 ms,
// a time slice, as first measured).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;

void on_stop(int) { stop = 1; }

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void make_raw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return;  // a socket
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "pace-relay: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

long number(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0) {
        errno = EINVAL;
        die(std::string("not a number: ") + text);
    }
    return v;
}

struct End {
    int fd = -1;
    int keeper = -1;  // a pty's slave, held so that the master reads nothing but EAGAIN alone
    bool open = true;
};

End open_end(const std::string &what, char name)
{
    End e;
    if (what == "pty") {
        e.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (e.fd < 0 || grantpt(e.fd) != 0 || unlockpt(e.fd) != 0)
            die("cannot create a pty");
        const char *path = ptsname(e.fd);
        e.keeper = path ? open(path, O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
        if (e.keeper < 0)
            die("cannot open the pty's slave");
        make_raw(e.keeper);
        std::printf("%c %s\n", name, path);
    } else if (what.rfind("open:", 0) == 0) {
        e.fd = open(what.c_str() + 5, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (e.fd < 0)
            die("cannot open " + what.substr(5));
        make_raw(e.fd);
    } else if (what.rfind("fd:", 0) == 0) {
        e.fd = (int)number(what.c_str() + 3);
        if (fcntl(e.fd, F_SETFL, O_NONBLOCK) != 0)
            die("not a descriptor: " + what);
    } else {
        errno = EINVAL;
        die("unknown end " + what);
    }
    make_raw(e.fd);
    return e;
}

struct Byte {
    uint8_t value;
    int64_t due;  // when it is done on the wire
};

struct Record {
    int dir;
    int64_t wire, late;
};

// One direction of the wire.
struct Wire {
    int dir = 0;
    int64_t byte_ns = 0;
    double free_at = 0;  // when the wire can start the next byte
    std::deque<Byte> queue;
    std::vector<uint8_t> pending;  // done, not yet taken by the far end

    void arrive(const uint8_t *p, std::size_t n, int64_t at)
    {
        for (std::size_t i = 0; i < n; i++) {
            double start = free_at > (double)at ? free_at : (double)at;
            free_at = start + (double)byte_ns;
            queue.push_back({p[i], (int64_t)free_at});
        }
    }
};

constexpr int64_t SPIN_NS = 300000;     // spin this close to a burst's last byte
constexpr int64_t ANSWER_NS = 2000000;  // and this long after it for the answer

int64_t first_ns = -1;
bool keep_records = false;
std::vector<Record> records;

// Hands on what is due, as far as the far end takes it.
void deliver(Wire &w, End &to, int64_t now)
{
    while (!w.queue.empty() && w.queue.front().due <= now) {
        w.pending.push_back(w.queue.front().value);
        if (keep_records)
            records.push_back({w.dir, w.queue.front().due, now - w.queue.front().due});
        w.queue.pop_front();
    }
    while (!w.pending.empty() && to.open) {
        ssize_t r = write(to.fd, w.pending.data(), w.pending.size());
        if (r > 0) {
            w.pending.erase(w.pending.begin(), w.pending.begin() + r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        to.open = false;
    }
}

void take(End &from, Wire &w, int64_t now)
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t r = read(from.fd, buf, sizeof buf);
        if (r > 0) {
            if (first_ns < 0)
                first_ns = now;
            w.arrive(buf, (std::size_t)r, now);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        from.open = false;  // closed or hung up: nothing more comes from it
        return;
    }
}

void write_log(const char *path)
{
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        die(std::string("cannot write ") + path);
    std::fprintf(f, "# %lld\n", (long long)first_ns);
    for (const Record &r : records)
        std::fprintf(f, "%d %lld %lld\n", r.dir, (long long)(r.wire - first_ns), (long long)r.late);
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv)
{
    long baud = 0;
    const char *log = nullptr;
    std::vector<std::string> ends;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--baud" && i + 1 < argc)
            baud = number(argv[++i]);
        else if (a == "--log" && i + 1 < argc)
            log = argv[++i];
        else
            ends.push_back(a);
    }
    if (baud < 0 || ends.size() != 2) {
        std::fprintf(stderr, "usage: pace-relay --baud N [--log FILE] END END\n");
        return 2;
    }
    prctl(PR_SET_TIMERSLACK, 1UL);
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    signal(SIGPIPE, SIG_IGN);
    End end[2] = {open_end(ends[0], 'A'), open_end(ends[1], 'B')};
    std::printf("ready\n");
    std::fflush(stdout);

    Wire wire[2];
    for (int d = 0; d < 2; d++) {
        wire[d].dir = d;
        wire[d].byte_ns = baud ? 10 * 1000000000LL / baud : 0;
    }
    keep_records = log != nullptr;
    if (keep_records)
        records.reserve(1 << 20);
    int64_t hot_until = 0;
    while (!stop) {
        int64_t now = now_ns();
        for (int d = 0; d < 2; d++) {
            bool had = !wire[d].queue.empty();
            deliver(wire[d], end[1 - d], now);
            if (had && wire[d].queue.empty())
                hot_until = now + ANSWER_NS;
        }
        int64_t next = -1;
        bool last_near = false;
        for (const Wire &w : wire) {
            if (w.queue.empty())
                continue;
            int64_t due = w.queue.front().due;
            next = (next < 0 || due < next) ? due : next;
            if (w.queue.back().due - now < SPIN_NS)
                last_near = true;
        }
        bool spin = baud > 0 && (last_near || now < hot_until);
        pollfd p[2];
        int n = 0;
        for (End &e : end)
            if (e.open)
                p[n++] = {e.fd, POLLIN, 0};
        timespec t{};
        if (!spin && next >= 0) {
            int64_t wait = next - now;
            t = {(time_t)(wait / 1000000000), (long)(wait % 1000000000)};
        }
        if (n == 0 && next < 0)
            break;
        if (spin)
            sched_yield();
        if (ppoll(p, (nfds_t)n, (spin || next >= 0) ? &t : nullptr, nullptr) < 0 && errno != EINTR)
            die("poll");
        now = now_ns();
        for (int d = 0; d < 2; d++)
            if (end[d].open)
                take(end[d], wire[d], now);
    }
    if (log != nullptr)
        write_log(log);
    return 0;
}
