// A serial device or pty, opened for exclusive use.
#pragma once

#include <memory>
#include <string>

#include "fd_line.h"
#include "modem_port.h"

namespace kestrow {

class TtyLine : public FdLine {
public:
    // Ends the program with "Can not open port" when the device cannot be had or is the
    // terminal kestrow runs in (its controlling terminal, standard input, output or error).
    // port makes the modem-line requests (the device's own when null).
    static std::unique_ptr<TtyLine> open(const std::string &path, std::unique_ptr<ModemPort> port = nullptr);
    // Puts the line's settings and serial flags back as they were found.
    ~TtyLine() override;
    TtyLine(const TtyLine &) = delete;
    TtyLine &operator=(const TtyLine &) = delete;

    void configure(const LineSettings &s) override;
    void set_control(bool dtr, bool rts) override;
    uint8_t modem_status() override;
    bool live_modem_lines() const override { return modem_lines_; }
    bool fixed_modem_lines() const override { return !modem_lines_; }
    bool cts_per_message() const override { return per_message_; }
    std::size_t send(const uint8_t *p, std::size_t n) override;

private:
    TtyLine(int fd, std::unique_ptr<ModemPort> port, bool modem_lines)
        : FdLine(fd), port_(std::move(port)), modem_lines_(modem_lines)
    {
    }
    uint8_t read_modem_lines();
    void ask_low_latency();
    // other: no Bnnn names it.
    void set_rate(uint32_t bps, bool other);

    std::unique_ptr<ModemPort> port_;
    std::string path_;                 // as the user named it, for a refusal
    std::string driver_;               // the kernel driver behind the device, empty when it cannot be told
    bool modem_lines_;                 // false on a pty and other devices without them: CTS reads as on
    int control_ = 0;                  // DTR and RTS (TIOCM_*) as the device has them
    bool per_message_ = false;         // a USB bridge: a CTS reading stands until bytes are sent
    bool sent_ = true;                 // bytes went out since the last reading
    bool counted_ = false;             // the driver counts CTS changes, so a reading can be kept
    serial_icounter_struct counts_{};  // as they were just before the last reading
    uint8_t last_ = 0;                 // the last reading, MODEM_* bits
    bool read_once_ = false;
};

}  // namespace kestrow
