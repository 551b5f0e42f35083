// Says on the status line what a long wait on the line is for, as the driver tells it: the
// board's answer, or clear-to-send. A wait for room on the line is the line at work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../line/message_driver.h"

namespace kestrow {

class WaitNotice : public WaitWatch {
public:
    using Notify = std::function<void(const std::string &what)>;
    using Clock = std::function<int64_t()>;     // milliseconds
    using Resumes = std::function<unsigned()>;  // see status_line_resumes

    // port is the name the notices give the line; keys, whether to say a key abandons.
    WaitNotice(
        Notify notify, Clock clock, const std::string &port, bool keys, Resumes resumes = [] { return 0u; });

    int waiting(Stalled what, int timeout_ms) override;
    void waited() override;
    void moved() override { awaited_ = nullptr; }

private:
    std::string text(Stalled what) const;

    Notify notify_;
    Clock clock_;
    Resumes resumes_;
    const std::string answer_text_, cts_text_;
    const std::string *awaited_ = nullptr;  // what the current wait is for, if worth saying
    int64_t since_ms_ = 0;
    bool told_ = false;
    unsigned told_resumes_ = 0;  // a stop erased the notice: it is told again
};

// The notices, while a status line can be drawn; none otherwise. port names the line in them;
// keys says that a person can press a key.
std::unique_ptr<WaitWatch> watch_waits(const std::string &port, bool keys);

}  // namespace kestrow
