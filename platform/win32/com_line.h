// A Windows COM port, opened for exclusive use.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "../line/line.h"

namespace kestrow {

class ComLine : public Line {
public:
    // Opens COM<number>; port is the name as the user gave it. Ends the program with
    // "Can not open port" when the port cannot be had.
    static std::unique_ptr<ComLine> open(const std::string &port, unsigned number);
    // Puts the port's settings back as found (the modem lines stay as they are).
    ~ComLine() override;
    ComLine(const ComLine &) = delete;
    ComLine &operator=(const ComLine &) = delete;

    void configure(const LineSettings &s) override;
    void set_control(bool dtr, bool rts) override;
    uint8_t modem_status() override;
    bool live_modem_lines() const override { return modem_lines_; }
    std::size_t send(const uint8_t *p, std::size_t n) override;
    std::size_t receive(uint8_t *p, std::size_t n) override;
    void wait(unsigned events, int timeout_ms) override;

private:
    ComLine(HANDLE port, HANDLE claim, bool modem_lines);
    DWORD transfer(bool out, void *p, DWORD n);
    bool arm_port_event();
    void collect_port_event();
    bool arm_read();
    bool collect_read(bool wait);

    HANDLE port_;
    std::string name_;  // as the user gave it, for a refusal
    DCB found_{};       // the port's settings as found, put back at the end
    HANDLE claim_;      // the named mutex that keeps other kestrows off this port
    bool modem_lines_;  // false where the driver has none (a pty under Wine): CTS reads as on
    bool dtr_ = false, rts_ = false;

    OVERLAPPED io_{};     // reads and writes, each finished before the next
    OVERLAPPED event_{};  // a WaitCommEvent, left pending from one wait to the next
    DWORD event_mask_ = 0;
    bool event_pending_ = false;
    bool events_work_ = true;
    OVERLAPPED waiting_read_{};  // where the port has no events: a read of one byte, left pending
    bool read_pending_ = false;
    bool reads_wake_ = true;
    uint8_t first_ = 0;  // the byte it read, until receive hands it on
    bool has_first_ = false;
    DWORD idle_ms_ = 0;  // waited since bytes last moved
};

}  // namespace kestrow
