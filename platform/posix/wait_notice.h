// Says on the status line what a long wait on the line is for. The driver raises RTS only
// while it waits for the board's answer; a wait with RTS down and CTS off is the driver
// holding a byte until the board clears it to send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "../uart/line.h"

namespace kestrow {

class WaitNotice : public Line {
public:
    using Notify = std::function<void(const char *what)>;
    using Clock = std::function<int64_t()>;  // milliseconds

    WaitNotice(std::unique_ptr<Line> line, Notify notify, Clock clock, bool keys);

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
    const char *awaited() const;
    void moved() { awaited_ = nullptr; }

    std::unique_ptr<Line> line_;
    Notify notify_;
    Clock clock_;
    const char *answer_text_;
    bool rts_ = false;
    bool cts_ = true;
    const char *awaited_ = nullptr;  // what the current wait is for, if worth saying
    int64_t since_ms_ = 0;
    bool told_ = false;
};

// The line, watched while a status line can be drawn; as it is otherwise.
std::unique_ptr<Line> watch_waits(std::unique_ptr<Line> line);

}  // namespace kestrow
