// A signal turned into a byte on a pipe, so that the board's wait on its line also ends
// when the signal comes, however close to the start of the wait it comes.
#pragma once

namespace kestrow::board {

class SignalPipe {
public:
    // Catches sig from now on; one SignalPipe at a time. Throws std::runtime_error.
    explicit SignalPipe(int sig);
    ~SignalPipe();
    SignalPipe(const SignalPipe &) = delete;
    SignalPipe &operator=(const SignalPipe &) = delete;

    int fd() const { return read_; }
    // True when the signal came since the last look.
    bool take();

private:
    int sig_, read_ = -1, write_ = -1;
};

}  // namespace kestrow::board
