#include "message_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kestrow {

namespace {

// CTS on a line whose modem inputs change on their own gives no event: looked at this often.
constexpr int LIVE_POLL_MS = 5;
// Any other wait wakes up this often, so that a lost wakeup costs a second, not a hang.
constexpr int IDLE_POLL_MS = 1000;

}  // namespace

Line &MessageDriver::line()
{
    if (!line_) {
        line_ = open_();
        bool live = line_->live_modem_lines();
        per_byte_ = live && !line_->cts_per_message();
        fixed_ = line_->fixed_modem_lines();
        told_ = !live && !fixed_;
    }
    return *line_;
}

void MessageDriver::init(long bps)
{
    LineSettings s;
    s.baud = (uint32_t)bps;
    line().configure(s);
}

// Once per message, the console itself: a key that came while nothing waited is seen.
void MessageDriver::begin_message()
{
    line();
    in_message_ = true;
    key_ = keys_ && keys_(true);
}

// The first byte of a message, and every byte that CTS or room may hold.
void MessageDriver::put_slow(uint8_t c)
{
    bool first = !in_message_;
    if (first)
        begin_message();
    if (per_byte_) {
        put_now(c);
        return;
    }
    put_gathered(c, told_ || (first && !fixed_));
    storing_ = !told_;  // RFC 2217's CTS is looked at before every byte
}

// CTS gates each byte, as the 8250 would: the byte waits for CTS and for the one before it.
void MessageDriver::put_now(uint8_t c)
{
    for (;;) {
        if (tx_len_ > 0)
            push();
        if (tx_len_ == 0 && cts()) {
            tx_[tx_len_++] = c;
            push();
            return;
        }
        if (key_)
            abandon_("exit:RSputch()\n");
        bool for_cts = tx_len_ == 0;
        sleep(for_cts ? Stalled::Cts : Stalled::Output, for_cts ? WAIT_INPUT : WAIT_INPUT | WAIT_OUTPUT,
              for_cts ? LIVE_POLL_MS : IDLE_POLL_MS);
    }
}

// CTS as the line can tell it: RFC 2217's last state before every byte, a USB bridge's once
// before the message; the bytes go out in one write at the turnaround.
void MessageDriver::put_gathered(uint8_t c, bool look)
{
    for (;;) {
        if (tx_len_ == tx_.size())
            push();
        if (tx_len_ < tx_.size() && (!look || cts())) {
            tx_[tx_len_++] = c;
            return;
        }
        if (key_)
            abandon_("exit:RSputch()\n");
        bool for_cts = tx_len_ < tx_.size() || held_;
        sleep(for_cts ? Stalled::Cts : Stalled::Output, for_cts ? WAIT_INPUT : WAIT_INPUT | WAIT_OUTPUT,
              for_cts && !told_ ? LIVE_POLL_MS : IDLE_POLL_MS);
    }
}

bool MessageDriver::cts() { return fixed_ || (line().modem_status() & MODEM_CTS) != 0; }

// Sends what is gathered as far as the line takes it; held_ when CTS holds it back.
void MessageDriver::push()
{
    held_ = false;
    if (tx_len_ == 0)
        return;
    // The bytes were let in under CTS, but the server may have told since that CTS went off:
    // over a network the last state told is all there is. A bridge's reading stands.
    if (told_) {
        receive();
        held_ = !cts();
        if (held_)
            return;
    }
    std::size_t n = line().send(tx_.data(), tx_len_);
    if (n > 0) {
        if (n < tx_len_)
            std::memmove(tx_.data(), tx_.data() + n, tx_len_ - n);
        tx_len_ -= n;
        sent_ = true;
        quiet_since_ = -1;
        if (watch_)
            watch_->moved();
    }
}

void MessageDriver::receive()
{
    if (rx_pos_ == rx_len_)
        rx_pos_ = rx_len_ = 0;
    if (rx_len_ == rx_.size())
        return;
    std::size_t got = line().receive(rx_.data() + rx_len_, rx_.size() - rx_len_);
    rx_len_ += got;
    if (got > 0) {
        quiet_since_ = -1;
        if (watch_)
            watch_->moved();
    }
}

uint8_t MessageDriver::get()
{
    push();
    // A message just went out: its answer is still to come, and the wait comes first.
    bool sent = sent_ && tx_len_ == 0;
    sent_ = false;
    in_message_ = storing_ = false;
    set_rts(true);
    if (rx_empty() && !sent)
        receive();
    while (rx_empty()) {
        if (key_)
            receive();
        else if (tx_len_ == 0)
            sleep(Stalled::Answer, WAIT_INPUT, IDLE_POLL_MS);
        else if (held_)
            sleep(Stalled::Cts, WAIT_INPUT, told_ ? IDLE_POLL_MS : LIVE_POLL_MS);
        else
            sleep(Stalled::Output, WAIT_INPUT | WAIT_OUTPUT, IDLE_POLL_MS);
        if (tx_len_ > 0)
            push();
        if (rx_empty() && key_)
            abandon_("exit:RSgetch()\n");
    }
    uint8_t c = rx_[rx_pos_++];
    set_rts(false);
    return c;
}

void MessageDriver::sleep(Stalled what, unsigned events, int timeout_ms)
{
    if (rx_len_ - rx_pos_ == rx_.size())
        events &= ~WAIT_INPUT;  // full: input waiting would wake every wait at once
    if (stall_.limit_ms > 0)
        timeout_ms = stall_bound(what, timeout_ms);
    if (watch_)
        timeout_ms = watch_->waiting(what, timeout_ms);
    line().wait(events, timeout_ms);
    if (watch_)
        watch_->waited();
    key_ = key_ || (keys_ && keys_(false));
    if (events & WAIT_INPUT)
        receive();
}

// How long this wait may sleep within the stall limit; ends the run once it has passed.
int MessageDriver::stall_bound(Stalled what, int timeout_ms)
{
    int64_t now = stall_.clock();
    unsigned long resumes = stall_.resumes ? stall_.resumes() : 0;
    if (quiet_since_ < 0 || resumes != resumes_seen_)
        quiet_since_ = now;
    resumes_seen_ = resumes;
    int64_t left = quiet_since_ + stall_.limit_ms - now;
    if (left <= 0) {
        stall_.expired(what);
        quiet_since_ = now;
        left = stall_.limit_ms;
    }
    return (int)std::min<int64_t>(timeout_ms, left);
}

void MessageDriver::set_rts(bool on)
{
    if (on == rts_)
        return;
    line().set_control(false, on);
    rts_ = on;
}

void MessageDriver::flush(int timeout_ms)
{
    if (!line_)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        push();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Held for CTS: the board asked to be sent nothing more.
        if (tx_len_ == 0 || held_ || left.count() <= 0)
            return;
        line_->wait(WAIT_OUTPUT, (int)left.count());
    }
}

}  // namespace kestrow
