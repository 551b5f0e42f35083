#include "wait_notice.h"

#include "status_line.h"
#include "status_text.h"

namespace kestrow {

namespace {

constexpr int64_t NOTICE_MS = 1000;  // a wait shorter than this is just the line at work

}  // namespace

WaitNotice::WaitNotice(Notify notify, Clock clock, const std::string &port, bool keys, Resumes resumes)
    : notify_(std::move(notify)), clock_(std::move(clock)), resumes_(std::move(resumes)),
      answer_text_(wait_text(Awaited::Answer, port, keys)), cts_text_(wait_text(Awaited::ClearToSend, port, keys))
{
}

int WaitNotice::waiting(Stalled what, int timeout_ms)
{
    const std::string *text = what == Stalled::Answer ? &answer_text_ : what == Stalled::Cts ? &cts_text_ : nullptr;
    int64_t now = clock_();
    if (text != awaited_) {
        awaited_ = text;
        since_ms_ = now;
        told_ = false;
    }
    if (told_ && resumes_() != told_resumes_)
        told_ = false;  // the stop erased it; the time it waited still counts
    if (text == nullptr || told_)
        return timeout_ms;
    // Wake when the notice is due, not at the end of a long sleep.
    int64_t left = since_ms_ + NOTICE_MS - now;
    if (left <= 0)
        return 0;
    return (timeout_ms < 0 || timeout_ms > left) ? (int)left : timeout_ms;
}

void WaitNotice::waited()
{
    if (awaited_ == nullptr || told_ || clock_() - since_ms_ < NOTICE_MS)
        return;
    told_ = true;
    told_resumes_ = resumes_();
    notify_(*awaited_);
}

std::unique_ptr<WaitWatch> watch_waits(const std::string &port, bool keys)
{
    if (!status_line_wanted())
        return nullptr;
    return std::make_unique<WaitNotice>([](const std::string &what) { status_line_draw(what); }, monotonic_ms, port,
                                        keys, status_line_resumes);
}

}  // namespace kestrow
