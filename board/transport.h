// The line a board serves, whatever carries it: a pty, or a TCP connection in one of its
// framings. A line reports what happened on it in order (bytes, the host's RTS and other
// line changes, the host coming and going) and carries the board's bytes and CTS back.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "receiver.h"

namespace kestrow::board {

// How long a wait may last, to the nanosecond (ppoll, where the system has it): an answer due at the line's pace
// leaves when it is due, not at the next whole millisecond. Negative: no limit.
using WaitTime = std::chrono::nanoseconds;
constexpr WaitTime NO_LIMIT{-1};

// For poll_until: null for no limit.
inline const timespec *wait_timespec(WaitTime t, timespec &ts)
{
    if (t < WaitTime::zero())
        return nullptr;
    ts.tv_sec = (time_t)(t.count() / 1000000000);
    ts.tv_nsec = (long)(t.count() % 1000000000);
    return &ts;
}

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void line_bytes(const uint8_t *p, std::size_t n) = 0;
    virtual void line_rts(bool up) = 0;
    // Something on the line the board only records (DTR, a break, the host's line
    // settings, a framing fault), in its place among the bytes.
    virtual void line_note(const std::string &text) = 0;
    virtual void line_host(bool present) = 0;
    // The rate the host has set its end to, in bit/s, when it changes; on lines that carry it
    // (a pty's settings, RFC 2217's SET-BAUDRATE), before the bytes sent at it.
    virtual void line_rate(uint32_t /*bps*/) {}
};

class Transport {
public:
    virtual ~Transport() = default;

    // What a host connects to, for the "listening on" line.
    virtual std::string where() const = 0;
    // False when the line has no modem signals: CTS does nothing.
    virtual bool modem_lines() const = 0;
    // How the host's RTS, if the line carries it, says that the host waits.
    virtual RtsRule rts_rule() const = 0;
    virtual bool host_present() const = 0;

    // The board's CTS. A line with modem signals tells a new host nothing until the board
    // has set it once, so that a hold from the start is the first state the host hears.
    virtual void set_cts(bool on) = 0;
    // Non-blocking; returns the bytes taken, 0 when the line is full. With no host, bytes are
    // dropped as a wire with nobody at the other end drops them.
    virtual std::size_t send(const uint8_t *p, std::size_t n) = 0;
    // Sleeps until the line has news or the timeout passes, and reports the news to sink,
    // reading at most max_bytes. want_output also wakes it when send would take more, and
    // so does the descriptor given to wake_on becoming readable (the board reads it).
    virtual void wait(WaitTime timeout, bool want_output, std::size_t max_bytes, LineSink &sink) = 0;
    void wake_on(int fd) { wake_ = fd; }

    // Hangs up on the host now: a TCP line ends the connection (by a reset if asked) and
    // serves the next host; false when the line itself is gone with it (a pty).
    virtual bool hang_up(bool reset) = 0;

protected:
    int wake_ = -1;
};

}  // namespace kestrow::board
