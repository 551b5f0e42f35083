#include "uart8250.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kestrow {

namespace {

enum : uint8_t {
    LCR_WORD = 0x03,   // word length - 5
    LCR_STOP = 0x04,   // two stop bits
    LCR_PARITY = 0x08, // parity enable
    LCR_EVEN = 0x10,   // even parity select
    LCR_STICK = 0x20,  // stick parity
};

enum : uint8_t { MCR_DTR = 0x01, MCR_RTS = 0x02 };

enum : uint8_t {
    MSR_DCTS = 0x01, // delta CTS
    MSR_DDSR = 0x02, // delta DSR
    MSR_TERI = 0x04, // trailing edge of RI
    MSR_DDCD = 0x08, // delta DCD
};

constexpr uint8_t IIR_NO_INT = 0x01;  // no interrupt pending
constexpr uint32_t UART_CLOCK = 115200;  // 1.8432 MHz over 16

// A line whose modem inputs can change on their own is looked at this often while waiting.
constexpr int LIVE_POLL_MS = 5;
// Any other wait wakes up this often, so that a lost wakeup costs a second, not a hang.
constexpr int IDLE_POLL_MS = 1000;

}  // namespace

Line &Uart8250::line()
{
    if (!line_) {
        line_ = open_();
        live_ = line_->live_modem_lines();
        gather_ = !live_ || line_->cts_per_message();
        fixed_ = line_->fixed_modem_lines();
        modem_ = line_->modem_status();
    }
    return *line_;
}

void Uart8250::write_register(int reg, uint8_t value)
{
    line();
    acted();
    bool dlab = (lcr_ & DLAB) != 0;
    if (reg == REG_DATA && !dlab) {  // every byte the driver sends: no jump through a table
        transmit(value);
        return;
    }
    switch (reg) {
    case REG_DATA:
        if (dlab)
            dll_ = value;
        else
            transmit(value);
        break;
    case REG_IER:
        (dlab ? dlm_ : ier_) = value;
        break;
    case REG_LCR:
        lcr_ = value;
        if (!(value & DLAB))
            apply_settings();
        break;
    case REG_MCR:
        set_mcr(value);
        break;
    case REG_SCR:
        scr_ = value;
        break;
    default:  // FCR; LSR and MSR are read-only
        break;
    }
}

uint8_t Uart8250::read_register(int reg)
{
    line();
    // The two the driver reads before every byte it sends come first.
    if (reg == REG_MSR)
        return msr_status();
    if (reg == REG_LSR)
        return lsr_status();
    bool dlab = (lcr_ & DLAB) != 0;
    switch (reg) {
    case REG_DATA:
        if (dlab)
            return dll_;
        acted();
        if (rx_pos_ < rx_len_)
            rbr_ = rx_[rx_pos_++];
        return rbr_;
    case REG_IER:
        return dlab ? dlm_ : ier_;
    case REG_IIR:
        return IIR_NO_INT;
    case REG_LCR:
        return lcr_;
    case REG_MCR:
        return mcr_;
    case REG_SCR:
        return scr_;
    default:
        return 0xFF;
    }
}

void Uart8250::apply_settings()
{
    LineSettings s;
    unsigned divisor = (unsigned)dlm_ << 8 | dll_;
    s.baud = divisor ? UART_CLOCK / divisor : 0;
    s.data_bits = 5 + (lcr_ & LCR_WORD);
    s.stop_bits = (lcr_ & LCR_STOP) ? 2 : 1;
    if (!(lcr_ & LCR_PARITY))
        s.parity = 'N';
    else if (lcr_ & LCR_STICK)
        s.parity = (lcr_ & LCR_EVEN) ? 'S' : 'M';
    else
        s.parity = (lcr_ & LCR_EVEN) ? 'E' : 'O';

    if (settings_known_ && s.baud == applied_.baud && s.data_bits == applied_.data_bits &&
        s.parity == applied_.parity && s.stop_bits == applied_.stop_bits)
        return;
    push();
    line().configure(s);
    applied_ = s;
    settings_known_ = true;
}

void Uart8250::set_mcr(uint8_t value)
{
    mcr_ = value;
    // A turnaround: what was gathered is a whole message, and an answer may follow.
    push();
    bool dtr = (value & MCR_DTR) != 0, rts = (value & MCR_RTS) != 0;
    // The driver raises RTS to wait for the board's answer. When a message has just gone
    // out, the answer is still to come: the wait starts at the first look, without a read
    // that could only find nothing. Dropping RTS ends the wait; nothing is looked for until
    // the next one (a driver polling LSR for input finds it all the same, by its poll loop).
    bool sent = sent_ && tx_len_ == 0;
    answer_due_ = rts && sent;
    look_for_input_ = rts && !sent;
    sent_ = false;
    if (dtr != control_dtr_ || rts != control_rts_) {
        line().set_control(dtr, rts);
        control_dtr_ = dtr;
        control_rts_ = rts;
    }
}

void Uart8250::transmit(uint8_t byte)
{
    if (tx_len_ == tx_.size())
        return;  // overrun: a real THR would lose it the same way
    tx_[tx_len_++] = byte;
    look_for_input_ = false;
    if (!gather_ || tx_len_ == tx_.size())
        push();
}

void Uart8250::push()
{
    held_ = false;
    if (tx_len_ == 0)
        return;
    // The driver saw CTS on before each gathered byte, but the line may have been told
    // since that CTS went off (over a network, the last state told is all there is): read
    // what has come, and send nothing while CTS is off. A line whose CTS never changes
    // (a pty) is spared that read, one system call a message.
    if (gather_ && !fixed_) {
        if (!live_)  // a live line's CTS comes with no input
            pull();
        held_ = !(line().modem_status() & MODEM_CTS);
        if (held_)
            return;
    }
    std::size_t n = line().send(tx_.data(), tx_len_);
    if (n > 0) {
        std::memmove(tx_.data(), tx_.data() + n, tx_len_ - n);
        tx_len_ -= n;
        sent_ = true;
        quiet_since_ = -1;
    }
}

void Uart8250::pull()
{
    if (rx_pos_ == rx_len_)
        rx_pos_ = rx_len_ = 0;
    if (rx_len_ == rx_.size() && rx_pos_ > 0) {
        std::memmove(rx_.data(), rx_.data() + rx_pos_, rx_len_ - rx_pos_);
        rx_len_ -= rx_pos_;
        rx_pos_ = 0;
    }
    if (rx_len_ < rx_.size()) {
        std::size_t got = line().receive(rx_.data() + rx_len_, rx_.size() - rx_len_);
        rx_len_ += got;
        if (got > 0)
            quiet_since_ = -1;
    }
}

uint8_t Uart8250::msr()
{
    // Read before every byte the driver sends: a line whose inputs never change is not asked.
    uint8_t now = fixed_ ? modem_ : line().modem_status();
    uint8_t changed = now ^ modem_;
    if (changed & MODEM_CTS)
        deltas_ |= MSR_DCTS;
    if (changed & MODEM_DSR)
        deltas_ |= MSR_DDSR;
    if (changed & MODEM_DCD)
        deltas_ |= MSR_DDCD;
    if ((modem_ & MODEM_RI) && !(now & MODEM_RI))
        deltas_ |= MSR_TERI;
    modem_ = now;
    uint8_t v = (uint8_t)(now | deltas_);
    deltas_ = 0;
    return v;
}

uint8_t Uart8250::lsr_status()
{
    if (answer_due_) {
        answer_due_ = false;
        if (rx_pos_ == rx_len_)
            sleep_until_change(REG_LSR);
    }
    line_news();
    uint8_t v = lsr();
    if (seen_[0].repeats(v)) {
        sleep_until_change(REG_LSR);
        line_news();
        v = lsr();
    }
    seen_[0].take(v);
    return v;
}

uint8_t Uart8250::msr_status()
{
    uint8_t v = msr();
    if (seen_[1].repeats(v)) {
        sleep_until_change(REG_MSR);
        v = msr();
    }
    seen_[1].take(v);
    return v;
}

void Uart8250::line_news()
{
    if (tx_len_ > 0 && (!gather_ || !tx_room()))
        push();
    // Once after a turnaround; a poll loop's sleep reads what woke it.
    if (rx_pos_ == rx_len_ && look_for_input_) {
        look_for_input_ = false;
        pull();
    }
}

void Uart8250::sleep_until_change(int reg)
{
    push();
    unsigned events = 0;
    if (rx_len_ - rx_pos_ < rx_.size())
        events |= WAIT_INPUT;
    if (tx_len_ > 0 && !held_)  // held bytes wait for input, not for room
        events |= WAIT_OUTPUT;
    // Input and room wake the wait; only the modem inputs of a live line must be looked at.
    int timeout_ms = live_ && (reg == REG_MSR || held_) ? LIVE_POLL_MS : IDLE_POLL_MS;
    if (stall_.limit_ms > 0)
        timeout_ms = stall_bound(reg, timeout_ms);
    line().wait(events, timeout_ms);
    if (events & WAIT_INPUT)
        pull();
}

// How long this sleep may last within the stall limit; ends the run once it has passed.
int Uart8250::stall_bound(int reg, int timeout_ms)
{
    int64_t now = stall_.clock();
    unsigned long resumes = stall_.resumes ? stall_.resumes() : 0;
    if (quiet_since_ < 0 || resumes != resumes_seen_)
        quiet_since_ = now;
    resumes_seen_ = resumes;
    int64_t left = quiet_since_ + stall_.limit_ms - now;
    if (left <= 0) {
        stall_.expired(stalled_on(reg));
        quiet_since_ = now;
        left = stall_.limit_ms;
    }
    return (int)std::min<int64_t>(timeout_ms, left);
}

// The driver polls MSR only while it holds a byte for CTS (or, CTS on, for room), and LSR
// with RTS up only while it waits for an answer.
Stalled Uart8250::stalled_on(int reg) const
{
    if (held_ || (reg == REG_MSR && !(modem_ & MODEM_CTS)))
        return Stalled::Cts;
    if (mcr_ & MCR_RTS)
        return Stalled::Answer;
    return Stalled::Output;
}

void Uart8250::flush(int timeout_ms)
{
    if (!line_)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        push();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Held for CTS: the program is ending on an abandoned download, and the board
        // asked to be sent nothing more.
        if (tx_len_ == 0 || held_ || left.count() <= 0)
            return;
        line_->wait(WAIT_OUTPUT, (int)left.count());
    }
}

}  // namespace kestrow
