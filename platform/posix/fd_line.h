// A line on a file descriptor: waits watch it together with the console.
#pragma once

#include <string>

#include "../line/line.h"

namespace kestrow {

class FdLine : public Line {
public:
    explicit FdLine(int fd) : fd_(fd) {}
    ~FdLine() override;
    FdLine(const FdLine &) = delete;
    FdLine &operator=(const FdLine &) = delete;

    std::size_t send(const uint8_t *p, std::size_t n) override;
    std::size_t receive(uint8_t *p, std::size_t n) override;
    void wait(unsigned events, int timeout_ms) override;

protected:
    int fd() const { return fd_; }
    // What the error line says when the other end goes away.
    virtual const char *hangup_reason() const { return "the line hung up"; }
    // Ends the program on a failed read, write or modem-line request. EIO is how a terminal
    // that has hung up answers them (its far end closed, its adapter unplugged), whether or
    // not a wait has seen the hangup first.
    [[noreturn]] void fail_line(int err) const;

private:
    int fd_;
};

// The system's reason for errno, as the error line shows it.
std::string system_reason(int err);

// Waits on fd for the events and, with keys, the console as well (wait_fd); returns fd's
// events as poll() names them, 0 when the time ran out first.
short poll_line(int fd, unsigned events, int timeout_ms, bool keys);

}  // namespace kestrow
