// What Linux offers beyond POSIX, and what stands in for it elsewhere (macOS, the BSDs): each
// difference decided here, once, by the facility itself where a macro names it. Nothing here
// is needed for a download; without it a line is slower to notice CTS or to answer, never wrong.
//
// KESTROW_GENERIC_POSIX takes every stand-in on Linux too, so that the code the other systems
// compile is built and tested on Linux.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>  // major() and minor(); elsewhere <sys/types.h> has them
#endif

#if !defined(KESTROW_GENERIC_POSIX) && __has_include(<linux/serial.h>)
#include <linux/serial.h>
#define KESTROW_LINUX_SERIAL 1
#endif

#if !defined(KESTROW_GENERIC_POSIX) && defined(__linux__)
#define KESTROW_LINUX 1
#endif

#if !defined(KESTROW_GENERIC_POSIX) && __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif

namespace kestrow {

#ifndef KESTROW_LINUX_SERIAL
// Linux's change counters and serial flags, as far as kestrow reads them; nothing fills them
// where the requests are missing.
struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
};
struct serial_struct {
    int type;
    int baud_base;
    int flags;
    int custom_divisor;
};
#ifndef ASYNC_LOW_LATENCY
#define ASYNC_LOW_LATENCY (1 << 13)
#endif
#ifndef ASYNC_SPD_CUST
#define ASYNC_SPD_CUST 0x0030  // setserial's spd_cust: 38400 bit/s is baud_base / custom_divisor
#define ASYNC_SPD_MASK 0x1030
#endif
#endif

// TIOCGICOUNT: the driver counts CTS changes. Without it CTS is read with TIOCMGET before
// every byte, as for the Linux drivers that do not count.
#if defined(KESTROW_LINUX_SERIAL) && defined(TIOCGICOUNT)
inline bool change_counts(int fd, serial_icounter_struct &c) { return ioctl(fd, TIOCGICOUNT, &c) == 0; }
#else
inline bool change_counts(int, serial_icounter_struct &) { return errno = ENOTTY, false; }
#endif

// TIOCGSERIAL and TIOCSSERIAL (the low-latency flag). Without them no low latency is asked
// for, as when a driver refuses. Async-signal-safe.
#if defined(KESTROW_LINUX_SERIAL) && defined(TIOCGSERIAL) && defined(TIOCSSERIAL)
inline bool serial_flags(int fd, serial_struct &s) { return ioctl(fd, TIOCGSERIAL, &s) == 0; }
inline bool set_serial_flags(int fd, const serial_struct &s) { return ioctl(fd, TIOCSSERIAL, &s) == 0; }
#else
inline bool serial_flags(int, serial_struct &) { return errno = ENOTTY, false; }
inline bool set_serial_flags(int, const serial_struct &) { return errno = ENOTTY, false; }
#endif

// A character device's directory in /sys, where its driver and chip are told; empty where
// there is no /sys, and then no driver gets its special treatment (counters, low latency, a
// CTS look per message, the rate its chip runs worked out).
#ifdef KESTROW_LINUX
inline std::string sysfs_char_device(const struct stat &st)
{
    return "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/device";
}
#else
inline std::string sysfs_char_device(const struct stat &) { return ""; }
#endif

// Whether a path opens the pty multiplexer: by its device number on Linux (5:2, each devpts
// instance's ptmx too); elsewhere by its name once links are followed.
inline bool pty_multiplexer(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
#ifdef KESTROW_LINUX
    return major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
#else
    char *real = realpath(path.c_str(), nullptr);
    std::string name = real != nullptr ? real : path;
    std::free(real);
    return name.size() >= 5 && name.compare(name.size() - 5, 5, "/ptmx") == 0;
#endif
}

// Any line rate beside the standard Bnnn ones: Linux's termios2 with BOTHER (TCGETS2, TCSETS2),
// declared here as the kernel's asm-generic headers have it, since glibc's <termios.h> cannot
// stand beside them; the architectures named use that layout. TCGETS2 also reads back the rate
// the driver settled on (cp210x rounds to its table; ftdi_sio and the 8250 report any rate of
// their range as asked, and chip_rate.h works out what their chip runs). Elsewhere only the
// standard rates are set, and read back from the termios (macOS has IOSSIOSPEED: systems.md).
#if defined(KESTROW_LINUX) && defined(TCGETS2) && defined(TCSETS2) &&                                                  \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv))
constexpr bool ANY_RATE = true;
struct termios2 {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
    uint32_t c_ispeed, c_ospeed;
};
static_assert(sizeof(termios2) == 44, "the kernel's struct termios2");
constexpr uint32_t CBAUD_MASK = 0010017, BOTHER_CODE = 0010000, INPUT_SPEED_SHIFT = 16;
inline bool set_any_rate(int fd, uint32_t bps)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~(CBAUD_MASK | CBAUD_MASK << INPUT_SPEED_SHIFT);
    t.c_cflag |= BOTHER_CODE | BOTHER_CODE << INPUT_SPEED_SHIFT;
    t.c_ispeed = t.c_ospeed = bps;
    return ioctl(fd, TCSETS2, &t) == 0;
}
inline bool driver_rate(int fd, uint32_t &bps)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    bps = t.c_ospeed;
    return true;
}
#else
constexpr bool ANY_RATE = false;
inline bool set_any_rate(int, uint32_t) { return errno = ENOTTY, false; }
inline bool driver_rate(int, uint32_t &) { return errno = ENOTTY, false; }
#endif

// Stick (mark and space) parity, CMSPAR; 0 where the system has none, and such a line is
// refused. kestrow itself sets 8N1.
#if defined(CMSPAR) && !defined(KESTROW_GENERIC_POSIX)
constexpr tcflag_t STICK_PARITY = CMSPAR;
#else
constexpr tcflag_t STICK_PARITY = 0;
#endif

// send() flags that keep a peer that has gone from raising SIGPIPE: MSG_NOSIGNAL where it
// exists; elsewhere the socket is made with SO_NOSIGPIPE, or, where neither is, SIGPIPE is
// ignored (see no_sigpipe).
#if defined(MSG_NOSIGNAL) && !defined(KESTROW_GENERIC_POSIX)
constexpr int SEND_NO_SIGPIPE = MSG_NOSIGNAL;
inline void no_sigpipe(int) {}
#else
constexpr int SEND_NO_SIGPIPE = 0;
inline void no_sigpipe(int fd)
{
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)fd;
    signal(SIGPIPE, SIG_IGN);
#endif
}
#endif

// The signals whose default action ends the program, beyond the ones POSIX names everywhere
// (exit_signals.cpp has those); 0 where the system has no such signal.
#ifdef SIGPWR
constexpr int SIGNAL_PWR = SIGPWR;
#else
constexpr int SIGNAL_PWR = 0;
#endif
#ifdef SIGSTKFLT
constexpr int SIGNAL_STKFLT = SIGSTKFLT;
#else
constexpr int SIGNAL_STKFLT = 0;
#endif
#ifdef SIGEMT
constexpr int SIGNAL_EMT = SIGEMT;
#else
constexpr int SIGNAL_EMT = 0;
#endif
#ifdef SIGLOST
constexpr int SIGNAL_LOST = SIGLOST;
#else
constexpr int SIGNAL_LOST = 0;
#endif
// SIGIO ends the program by default on Linux; on the BSDs and macOS it is ignored.
#if defined(SIGIO) && defined(KESTROW_LINUX)
constexpr int SIGNAL_IO = SIGIO;
#else
constexpr int SIGNAL_IO = 0;
#endif
// Real-time signals end the program by default; not every system has them.
#if defined(SIGRTMIN) && defined(SIGRTMAX)
inline int first_realtime_signal() { return SIGRTMIN; }
inline int last_realtime_signal() { return SIGRTMAX; }
#else
inline int first_realtime_signal() { return 1; }
inline int last_realtime_signal() { return 0; }
#endif

// True when another process sent the signal (kill, sigqueue), not the system for something
// this process did: Linux marks the SIGPIPE of a write to a broken pipe SI_USER, but with the
// writer's own pid.
inline bool sent_by_a_process(const siginfo_t *info)
{
    bool user = info->si_code == SI_USER || info->si_code == SI_QUEUE;
#ifdef SI_TKILL
    user = user || info->si_code == SI_TKILL;
#endif
    return user;
}
inline bool sent_by_another(const siginfo_t *info) { return sent_by_a_process(info) && info->si_pid != getpid(); }

// Non-blocking and close-on-exec from the start where socket() and accept4() take the flags;
// fcntl() just after elsewhere (a program that forks nothing between loses nothing).
inline int nonblocking_cloexec(int fd)
{
    if (fd >= 0) {
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        no_sigpipe(fd);
    }
    return fd;
}

#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC) && !defined(KESTROW_GENERIC_POSIX)
inline int nonblocking_socket(int family, int type, int protocol)
{
    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd >= 0)
        no_sigpipe(fd);
    return fd;
}
inline int nonblocking_accept(int listener)
{
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        no_sigpipe(fd);
    return fd;
}
#else
inline int nonblocking_socket(int family, int type, int protocol)
{
    return nonblocking_cloexec(socket(family, type, protocol));
}
inline int nonblocking_accept(int listener) { return nonblocking_cloexec(accept(listener, nullptr, nullptr)); }
#endif

// An ACK sent at once (TCP_QUICKACK). Without it a delayed ACK may hold a server's second
// segment for tens of milliseconds a block.
#if defined(TCP_QUICKACK) && !defined(KESTROW_GENERIC_POSIX)
inline void quick_ack(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}
#else
inline void quick_ack(int) {}
#endif

// A poll() whose limit is kept to the nanosecond (ppoll, no signal mask), so that a wait due
// at a line's pace ends when it is due. poll() elsewhere, its limit rounded up to the next
// millisecond: later by under a millisecond, never early. Null: no limit.
#ifdef KESTROW_LINUX
inline int poll_until(pollfd *p, nfds_t n, const timespec *limit) { return ppoll(p, n, limit, nullptr); }
#else
inline int poll_until(pollfd *p, nfds_t n, const timespec *limit)
{
    int ms = -1;
    if (limit != nullptr) {
        long long up = (long long)limit->tv_sec * 1000 + (limit->tv_nsec + 999999) / 1000000;
        ms = up > 0x7fffffff ? 0x7fffffff : (int)up;
    }
    return poll(p, n, ms);
}
#endif

// Timer slack of a nanosecond (PR_SET_TIMERSLACK): Linux lets each wait end up to 50 us late
// by default. Nothing elsewhere.
#if defined(PR_SET_TIMERSLACK) && !defined(KESTROW_GENERIC_POSIX)
inline void fine_timer_slack() { prctl(PR_SET_TIMERSLACK, 1UL); }
#else
inline void fine_timer_slack() {}
#endif

}  // namespace kestrow
