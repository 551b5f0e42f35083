// A line whose CTS is taken as on whatever it says (KESTROW_CTS=ignore): for three-wire
// cables, and for servers in front of devices without modem lines. RTS is still driven.
#pragma once

#include <memory>

#include "line.h"

namespace kestrow {

class CtsIgnored : public Line {
public:
    explicit CtsIgnored(std::unique_ptr<Line> line) : line_(std::move(line)) {}

    void configure(const LineSettings &s) override { line_->configure(s); }
    void set_control(bool dtr, bool rts) override { line_->set_control(dtr, rts); }
    // The driver looks at CTS alone; not asking the line also spares a system call per
    // byte on devices with modem lines.
    uint8_t modem_status() override { return MODEM_CTS; }
    bool live_modem_lines() const override { return false; }
    bool fixed_modem_lines() const override { return true; }
    std::size_t send(const uint8_t *p, std::size_t n) override { return line_->send(p, n); }
    std::size_t receive(uint8_t *p, std::size_t n) override { return line_->receive(p, n); }
    void wait(unsigned events, int timeout_ms) override { line_->wait(events, timeout_ms); }

private:
    std::unique_ptr<Line> line_;
};

}  // namespace kestrow
