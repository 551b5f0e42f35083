// An 8250 UART, one register at a time, with a Line behind it instead of a chip.
//
// The driver reads MSR and LSR before every byte it sends and polls LSR for each answer;
// what those reads cost is the model's to keep down, since each one that reaches the system
// is a system call and, on a USB adapter, can be a round trip to the device:
// - A line whose CTS cannot change under the driver's feet between two bytes (a pty, a raw
//   or RFC 2217 socket, CTS ignored) has the bytes of a message gathered and written at the
//   turnaround, in one write. A line whose CTS never changes (a pty, a raw socket, CTS
//   ignored) is not read before that write; one that is told CTS with its input (RFC 2217)
//   is, for news that CTS went off.
// - A line with live CTS (a serial device) gets each byte as the driver writes it, so CTS
//   still gates every byte; the line itself makes each MSR read cheap where it can
//   (TtyLine: the driver's change counters instead of a TIOCMGET round trip). A USB bridge
//   (cts_per_message) takes a message whole: its bytes are gathered, and the line reads
//   CTS once per message (docs/lines.md).
// - After a message and RTS up, the first LSR read waits for the answer at once: on a pty a
//   block costs one write, one poll and one read (measured with strace -c: bench/).
// - A poll loop (the same status read twice with nothing done in between) sleeps in
//   Line::wait until the line or the console has news; only a wait on the modem inputs of
//   a live line wakes on a short timer, since they give no event to wait on.
// - With a stall limit (KESTROW_TIMEOUT), no such sleep outlasts what is left of it: a wait
//   that goes the whole limit with no byte moving either way ends the run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "line.h"
#include "stall.h"

namespace kestrow {

class Uart8250 {
public:
    using Opener = std::function<std::unique_ptr<Line>()>;

    struct StallLimit {
        int64_t limit_ms = 0;                     // 0: a wait lasts as long as it takes
        std::function<int64_t()> clock;           // monotonic, in milliseconds
        std::function<void(Stalled)> expired;     // ends the run (a test's may throw)
        // How often the program has been continued after a stop (Ctrl-Z, then fg); empty
        // where programs are not stopped. A stop is no stall: the count starts again after it.
        std::function<unsigned long()> resumes;
    };

    // The line is opened by the first register access, as a real port is there from power-on.
    explicit Uart8250(Opener open) : open_(std::move(open)) {}
    Uart8250(Opener open, StallLimit stall) : open_(std::move(open)), stall_(std::move(stall)) {}

    // The registers the driver touches for every byte it sends take a short way, inline,
    // when nothing else is due; everything else goes the whole way.
    void write(int reg, uint8_t value)
    {
        if (reg == REG_DATA && storing())
            store(value);
        else
            write_register(reg, value);
    }
    uint8_t read(int reg)
    {
        uint8_t v = 0;
        if ((reg == REG_MSR && steady_msr(v)) || (reg == REG_LSR && steady_lsr(v)))
            return v;
        return read_register(reg);
    }
    // Sends what is still gathered, waiting up to timeout_ms for the line to take it.
    void flush(int timeout_ms);

private:
    // Register offsets from the base, and the bits the inline paths look at (named apart
    // from the driver's macros in serial/rs.h, which a user of this header may include).
    enum : int { REG_DATA = 0, REG_IER = 1, REG_IIR = 2, REG_LCR = 3, REG_MCR = 4, REG_LSR = 5, REG_MSR = 6, REG_SCR = 7 };
    static constexpr uint8_t DLAB = 0x80;  // LCR: divisor latch access
    static constexpr uint8_t RX_READY = 0x01, THR_EMPTY = 0x20, TX_EMPTY = 0x40;  // LSR: DR, THRE, TEMT

    void write_register(int reg, uint8_t value);
    uint8_t read_register(int reg);
    // A byte of a message being gathered, with room after it: stored, nothing more.
    bool storing() const { return line_ && gather_ && !(lcr_ & DLAB) && tx_len_ + 1 < tx_.size(); }
    void store(uint8_t byte)
    {
        acted();
        tx_[tx_len_++] = byte;
        look_for_input_ = false;
    }
    // MSR of a line whose inputs never change, and LSR with nothing to send or look for,
    // each unless the driver is seen polling it.
    bool steady_msr(uint8_t &v)
    {
        if (!line_ || !fixed_ || deltas_ != 0 || seen_[1].repeats(modem_))
            return false;
        v = modem_;
        seen_[1].take(v);
        return true;
    }
    bool steady_lsr(uint8_t &v)
    {
        bool quiet = line_ && !answer_due_ && (tx_len_ == 0 || (gather_ && tx_room())) &&
                     (!look_for_input_ || rx_pos_ < rx_len_);
        if (!quiet || seen_[0].repeats(v = lsr()))
            return false;
        seen_[0].take(v);
        return true;
    }
    Line &line();
    void apply_settings();
    void set_mcr(uint8_t value);
    void transmit(uint8_t byte);
    void push();
    void pull();
    bool tx_room() const { return tx_len_ < (gather_ ? tx_.size() : 1); }
    uint8_t lsr() const
    {
        return (uint8_t)((rx_pos_ < rx_len_ ? RX_READY : 0) | (tx_room() ? THR_EMPTY : 0) | (tx_len_ == 0 ? TX_EMPTY : 0));
    }
    uint8_t msr();
    uint8_t lsr_status();
    uint8_t msr_status();
    // Before LSR is read: sends what is due, and reads input when it may have come.
    void line_news();
    void sleep_until_change(int reg);
    int stall_bound(int reg, int timeout_ms);
    Stalled stalled_on(int reg) const;

    Opener open_;
    StallLimit stall_;
    int64_t quiet_since_ = -1;  // when the line last went quiet in a wait; -1: bytes moved since
    unsigned long resumes_seen_ = 0;
    std::unique_ptr<Line> line_;
    bool live_ = false;    // the modem inputs can change without a byte arriving
    bool gather_ = false;  // CTS is looked at once per message, which goes out in one write
    bool held_ = false;    // gathered bytes wait for CTS, which only input can bring back
    bool fixed_ = false;   // the modem inputs never change: CTS needs no look before a push
    bool sent_ = false;    // bytes went out since the last turnaround
    bool answer_due_ = false;  // a message went out and RTS came up: the next LSR read waits

    uint8_t lcr_ = 0, mcr_ = 0, ier_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
    uint8_t rbr_ = 0;        // the last byte read, as the register keeps it
    uint8_t modem_ = 0;      // modem inputs as last reported, for the delta bits
    uint8_t deltas_ = 0;     // MSR bits 0..3, cleared by reading MSR
    bool settings_known_ = false;
    LineSettings applied_;
    bool control_dtr_ = false, control_rts_ = false;  // as the line has them

    std::size_t rx_pos_ = 0, rx_len_ = 0;
    std::size_t tx_len_ = 0;

    // Poll-loop detection: a status register read twice with the same value and nothing
    // written or received in between means the driver is waiting on it; the model then
    // sleeps until the line or the console has news, instead of spinning.
    struct Seen {
        bool valid = false;
        uint8_t value = 0;
        bool repeats(uint8_t v) const { return valid && v == value; }
        void take(uint8_t v)
        {
            valid = true;
            value = v;
        }
    };
    std::array<Seen, 2> seen_{};  // LSR, MSR
    void acted() { seen_[0].valid = seen_[1].valid = false; }
    // Input is looked for once after a turnaround that starts a wait for an answer with
    // nothing sent (then it may be there already), not between the bytes of a message.
    bool look_for_input_ = true;

    // Last, so that the state looked at for every byte shares a cache line or two.
    std::array<uint8_t, 4096> rx_{};
    std::array<uint8_t, 4096> tx_{};
};

}  // namespace kestrow
