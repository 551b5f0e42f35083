// Signals turned into bytes on a pipe, so that the board's wait on its line also ends when
// one comes, however close to the start of the wait it comes.
#pragma once

#include <initializer_list>
#include <vector>

namespace kestrow::board {

class SignalPipe {
public:
    // Catches these signals from now on; one SignalPipe at a time. Throws std::runtime_error.
    explicit SignalPipe(std::initializer_list<int> sigs);
    ~SignalPipe();
    SignalPipe(const SignalPipe &) = delete;
    SignalPipe &operator=(const SignalPipe &) = delete;

    int fd() const { return read_; }
    // The signals that came since the last look, in order.
    std::vector<int> take() const;

private:
    std::vector<int> sigs_;
    int read_ = -1, write_ = -1;
};

}  // namespace kestrow::board
