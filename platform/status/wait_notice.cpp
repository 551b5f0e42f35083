#include "wait_notice.h"

#include "status_line.h"
#include "status_text.h"

namespace kestrow {

namespace {

constexpr int64_t NOTICE_MS = 1000;  // a wait shorter than this is just the line at work

}  // namespace

WaitNotice::WaitNotice(std::unique_ptr<Line> line, Notify notify, Clock clock, const std::string &port, bool keys,
                       Resumes resumes)
    : line_(std::move(line)), notify_(std::move(notify)), clock_(std::move(clock)), resumes_(std::move(resumes)),
      answer_text_(wait_text(Awaited::Answer, port, keys)), cts_text_(wait_text(Awaited::ClearToSend, port, keys))
{
}

void WaitNotice::set_control(bool dtr, bool rts)
{
    rts_ = rts;
    moved();
    line_->set_control(dtr, rts);
}

uint8_t WaitNotice::modem_status()
{
    uint8_t v = line_->modem_status();
    cts_ = (v & MODEM_CTS) != 0;
    return v;
}

std::size_t WaitNotice::send(const uint8_t *p, std::size_t n)
{
    std::size_t sent = line_->send(p, n);
    if (sent > 0)
        moved();
    return sent;
}

std::size_t WaitNotice::receive(uint8_t *p, std::size_t n)
{
    std::size_t got = line_->receive(p, n);
    if (got > 0)
        moved();
    return got;
}

const std::string *WaitNotice::awaited() const
{
    if (rts_)
        return &answer_text_;
    return cts_ ? nullptr : &cts_text_;
}

void WaitNotice::wait(unsigned events, int timeout_ms)
{
    // The driver's waits all look for input; one that only drains output is the end's flush.
    const std::string *what = (events & WAIT_INPUT) ? awaited() : nullptr;
    int64_t now = clock_();
    if (what != awaited_) {
        awaited_ = what;
        since_ms_ = now;
        told_ = false;
    }
    if (told_ && resumes_() != told_resumes_)
        told_ = false;  // the stop erased it; the time it waited still counts
    if (what == nullptr || told_) {
        line_->wait(events, timeout_ms);
        return;
    }
    // Wake when the notice is due, not at the end of a long sleep.
    int64_t left = since_ms_ + NOTICE_MS - now;
    if (left > 0)
        line_->wait(events, (timeout_ms < 0 || timeout_ms > left) ? (int)left : timeout_ms);
    if (clock_() - since_ms_ >= NOTICE_MS && awaited_ == what) {
        told_ = true;
        told_resumes_ = resumes_();
        notify_(*what);
    }
}

std::unique_ptr<Line> watch_waits(std::unique_ptr<Line> line, const std::string &port, bool keys)
{
    if (!status_line_wanted())
        return line;
    return std::make_unique<WaitNotice>(
        std::move(line), [](const std::string &what) { status_line_draw(what); }, monotonic_ms, port, keys,
        status_line_resumes);
}

}  // namespace kestrow
