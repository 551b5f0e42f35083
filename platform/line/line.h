// A serial line as the driver speaks to it: a byte stream with settings and modem lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrow {

struct LineSettings {
    uint32_t baud = 0;  // bits per second
    int data_bits = 8;  // 5..8
    char parity = 'N';  // N, O, E, M, S
    int stop_bits = 1;  // 1 or 2 (1.5 for 5-bit words is reported as 2)
};

// Modem status inputs, in the 8250's MSR bit positions.
enum : uint8_t { MODEM_CTS = 0x10, MODEM_DSR = 0x20, MODEM_RI = 0x40, MODEM_DCD = 0x80 };

// What a wait may be woken by.
enum : unsigned { WAIT_INPUT = 1, WAIT_OUTPUT = 2 };

class Line {
public:
    virtual ~Line() = default;

    virtual void configure(const LineSettings &s) = 0;
    virtual void set_control(bool dtr, bool rts) = 0;
    // The modem status inputs (MODEM_*). A line without modem lines reports CTS on.
    virtual uint8_t modem_status() = 0;
    // True when the inputs can change without a byte arriving, so a wait must look again
    // from time to time; false when a change always comes with input (or never comes).
    virtual bool live_modem_lines() const = 0;
    // True when the inputs never change at all (a pty, a raw socket, CTS ignored): nothing
    // need be read to know them. False for a line that is told of changes with its input.
    virtual bool fixed_modem_lines() const { return false; }
    // True when a live line's CTS is read once per message, not before every byte: the
    // device takes each message whole (a USB bridge), so the driver gathers it for one write.
    virtual bool cts_per_message() const { return false; }
    // Non-blocking: each returns how many bytes it took or gave, 0 when it cannot now.
    virtual std::size_t send(const uint8_t *p, std::size_t n) = 0;
    virtual std::size_t receive(uint8_t *p, std::size_t n) = 0;
    // Sleeps until the line may have input (WAIT_INPUT) or room (WAIT_OUTPUT), a key is
    // waiting on the console, or timeout_ms passes (-1: no limit).
    virtual void wait(unsigned events, int timeout_ms) = 0;
};

}  // namespace kestrow
