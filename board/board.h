// A board on a line: the receiver behind a transport, with the timing of a real board and
// line (turnaround, line rate, CTS holds), the noise of a real line, and its reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "event_log.h"
#include "faults.h"
#include "receiver.h"
#include "signal_pipe.h"
#include "transport.h"

namespace kestrow::board {

struct BoardConfig {
    bool once = false;  // serve one download, then end
    std::string image;  // where each download's bytes go; empty: nowhere
    uint32_t memory = 16u << 20;
    uint32_t baud = 57600;  // 0: as fast as the line carries bytes
    uint32_t turnaround_ms = 0;
    CtsHoldPlan cts_hold;
};

class Board : private LineSink {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    // summary gets the "listening on" line and a summary line per download.
    Board(Transport &line, const BoardConfig &config, const FaultPlan &faults, EventLog &log, std::FILE *summary);

    // Serves downloads. With once, returns after the first: 0 when it was complete, else 1.
    // Throws std::runtime_error when the line or the image file fails.
    int run();

    // How long the line must be quiet before a frame with a wrong length is answered.
    static constexpr std::chrono::milliseconds QUIET{100};
    // After the --once download, how long the host may keep the line before the board goes:
    // closing the pty at once would hang up on a host still reading the completion byte.
    static constexpr std::chrono::milliseconds LINGER{2000};

private:
    struct In {
        enum Kind : uint8_t { BYTE, RTS, NOTE, HOST, RATE } kind;
        uint8_t byte;  // BYTE
        bool on;       // RTS up, or host present; a NOTE's text is the next in notes_
        Time arrived;
        uint32_t rate;  // RATE
    };
    struct Due {
        int byte;  // -1: none
        std::unique_ptr<Download> done;
        Time at;
        bool held;     // until SIGUSR1 (--pause)
        bool hang_up;  // the line goes instead (--hang-up, --reset)
    };

    void line_bytes(const uint8_t *p, std::size_t n) override;
    void line_rts(bool up) override;
    void line_note(const std::string &text) override;
    void line_host(bool present) override;
    void line_rate(uint32_t bps) override;

    void step(Time now);
    void deliver(Time now);
    // at is when the byte reached the receiver at the line's pace.
    void take(uint8_t byte, Time at);
    void apply(const In &event, Time now);
    void host_gone(Time now);
    void judge_rate(uint32_t host, Time at);
    // True while the host's bytes and the board's reach each other through two rates.
    bool garbled() const { return config_.baud != 0 && host_rate_ != 0 && host_rate_ != config_.baud; }
    bool send_answer(uint8_t byte);
    void collect(Time now);
    void transmit(Time now);
    void hang_up(Time now);
    void let_go(Time now);
    void report(const Download &d, Time now);
    void write_image(const Download &d) const;
    void check_quiet(Time now);
    void update_cts(Time now);
    void tell_cts(Time now, bool on);
    WaitTime timeout(Time now) const;
    bool next_byte_due(Time &at) const;

    Transport &line_;
    BoardConfig config_;
    Faults faults_;
    Noise noise_;
    CtsHold cts_;
    EventLog &log_;
    std::FILE *summary_;
    Receiver rx_;

    std::chrono::nanoseconds byte_time_{0};
    std::chrono::microseconds turnaround_{0};
    std::deque<In> in_;
    std::deque<std::string> notes_;
    std::size_t in_bytes_ = 0;
    std::deque<Due> out_;
    Time stamp_{};     // the time of the records being written
    Time last_in_{};   // when the last byte reached the receiver
    Time last_out_{};  // when the last answer is fully on the line
    bool want_output_ = false;
    uint64_t download_bytes_ = 0;
    bool cts_on_ = true;
    uint32_t host_rate_ = 0;  // as the line last told it; 0: not told

    bool done_ = false;  // the --once download is over
    int status_ = 1;
    Time linger_until_{};
    bool line_gone_ = false;  // hung up on a line that does not come back (a pty)
    void signals(Time now);
    [[noreturn]] void end_by(int sig, Time now);

    std::unique_ptr<SignalPipe> signals_;  // SIGUSR1 (--pause) and those that end the board
    bool let_go_early_ = false;            // it came before the answer it lets go
};

}  // namespace kestrow::board
