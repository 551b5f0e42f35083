// The --log file: one record a line, "<seconds> <kind> <fields>", every line byte in hex.
// Seconds count from the board's start; received bytes carry the time they reached the
// receiver at the line's pace.
//   rx 44 41 54          bytes the board received, grouped until something else happens
//                        (at most 256 a record)
//   tx 01                bytes the board sent
//   noise 80 00          the next received byte was sent as 80 and arrived as 00
//   line <event>         listening PATH|ADDR:PORT, host open, host gone, rts up|down,
//                        cts on|off, idle, hung up, reset, the host's rate (host at 9600
//                        bit/s, board at 57600: ...); and what the line only reports: dtr up|down,
//                        break on|off, the settings an RFC 2217 host asks for (baud 57600,
//                        data bits 8, parity none, stop bits 1, modem state mask 0x11),
//                        and framing faults (a command ignored, unknown line-state bits)
//   board <text>         what the receiver made of a message, and the board's faults
//   summary <line>       the summary of a download, as on standard output
//   clock <seconds>      first: the board's start on the system's monotonic clock (Python's
//                        time.monotonic()), to line the log up with other programs' times
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace kestrow::board {

class EventLog {
public:
    using Clock = std::chrono::steady_clock;

    EventLog() = default;  // records nothing
    // name: the file's name, for the message that says it cannot be written.
    EventLog(std::FILE *file, Clock::time_point epoch, std::string name = "the log")
        : file_(file), epoch_(epoch), name_(std::move(name))
    {
    }
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    void rx(Clock::time_point t, uint8_t byte);
    void tx(Clock::time_point t, uint8_t byte);
    void noise(Clock::time_point t, uint8_t sent, uint8_t received);
    void record(Clock::time_point t, const char *kind, const std::string &text);
    void clock();
    // Writes out every whole record, so the file is up to date while the board sleeps; an
    // rx group still open stays open. Throws std::runtime_error when the file cannot take
    // what was written: a board whose log is lost does not go on as if it were kept.
    void flush();
    // Writes the last records and closes the file, throwing as flush() does.
    void close();

private:
    void begin(Clock::time_point t, const char *kind);
    void end_group();
    [[noreturn]] void fail() const;

    std::FILE *file_ = nullptr;
    Clock::time_point epoch_{};
    std::string name_;
    std::string group_;  // the open rx record
    std::size_t group_bytes_ = 0;
};

}  // namespace kestrow::board
