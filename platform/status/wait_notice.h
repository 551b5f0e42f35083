// Says on the status line what a long wait on the line is for. The driver raises RTS only
// while it waits for the board's answer; a wait with RTS down and CTS off is the driver
// holding a byte until the board clears it to send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../uart/line.h"

namespace kestrow {

class WaitNotice : public Line {
public:
    using Notify = std::function<void(const std::string &what)>;
    using Clock = std::function<int64_t()>;  // milliseconds
    using Resumes = std::function<unsigned()>;  // see status_line_resumes

    // port is the name the notices give the line; keys, whether to say a key abandons.
    WaitNotice(std::unique_ptr<Line> line, Notify notify, Clock clock, const std::string &port, bool keys,
               Resumes resumes = [] { return 0u; });

    void configure(const LineSettings &s) override { line_->configure(s); }
    void set_control(bool dtr, bool rts) override;
    uint8_t modem_status() override;
    bool live_modem_lines() const override { return line_->live_modem_lines(); }
    bool fixed_modem_lines() const override { return line_->fixed_modem_lines(); }
    bool cts_per_message() const override { return line_->cts_per_message(); }
    std::size_t send(const uint8_t *p, std::size_t n) override;
    std::size_t receive(uint8_t *p, std::size_t n) override;
    void wait(unsigned events, int timeout_ms) override;

private:
    const std::string *awaited() const;
    void moved() { awaited_ = nullptr; }

    std::unique_ptr<Line> line_;
    Notify notify_;
    Clock clock_;
    Resumes resumes_;
    const std::string answer_text_, cts_text_;
    bool rts_ = false;
    bool cts_ = true;
    const std::string *awaited_ = nullptr;  // what the current wait is for, if worth saying
    int64_t since_ms_ = 0;
    bool told_ = false;
    unsigned told_resumes_ = 0;  // a stop erased the notice: it is told again
};

// The line, watched while a status line can be drawn; as it is otherwise. port names it in
// the notices; keys says that a person can press a key.
std::unique_ptr<Line> watch_waits(std::unique_ptr<Line> line, const std::string &port, bool keys);

}  // namespace kestrow
