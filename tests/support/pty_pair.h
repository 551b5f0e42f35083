// A pty pair for tests: the program under test opens the slave by its path.
#pragma once

#include <string>

namespace testing_support {

class Pty {
public:
    // raw: the slave starts in raw mode (a serial line); otherwise it is a cooked terminal.
    explicit Pty(bool raw = true);
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string &path() const { return path_; }
    void close_master();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace testing_support
