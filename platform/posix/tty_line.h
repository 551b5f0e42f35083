// A serial device or pty, opened for exclusive use.
#pragma once

#include <memory>
#include <string>

#include "fd_line.h"

namespace kestrow {

class TtyLine : public FdLine {
public:
    // Ends the program with "Can not open port" when the device cannot be had.
    static std::unique_ptr<TtyLine> open(const std::string &path);
    ~TtyLine() override;
    TtyLine(const TtyLine &) = delete;
    TtyLine &operator=(const TtyLine &) = delete;

    void configure(const LineSettings &s) override;
    void set_control(bool dtr, bool rts) override;
    uint8_t modem_status() override;
    bool live_modem_lines() const override { return modem_lines_; }
    bool fixed_modem_lines() const override { return !modem_lines_; }

private:
    TtyLine(int fd, bool modem_lines) : FdLine(fd), modem_lines_(modem_lines) {}

    bool modem_lines_;  // false on a pty and other devices without them: CTS reads as on
};

}  // namespace kestrow
