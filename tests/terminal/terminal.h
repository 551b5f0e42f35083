// A terminal for tests: kestrow runs with its standard output (and, when asked, its standard
// input) on a pty, and the test reads what a person would see.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace terminal_tests {

class Terminal {
public:
    Terminal(int columns, int rows);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    // Everything written to the terminal so far, as written.
    std::string output() const;
    // Everything the program wrote, once it has all been read: call after it has ended.
    std::string settle();
    // Blocks until the output satisfies pred (true) or the deadline passes (false).
    bool wait_for(const std::function<bool(const std::string &)> &pred, int deadline_ms = 30000);

private:
    void read_all();

    int master_ = -1, slave_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_;
    bool stop_ = false;
    std::thread reader_;
};

// The lines on the screen after the output has been shown on it (carriage return, newline and
// "erase to the end of the line" and "of the screen" are understood; anything else that is not text is kept as
// is, so a stray control shows), with trailing blanks and empty lines at the end dropped.
std::string screen(const std::string &output);

// Every status line drawn, in order: the text of each "\r...\033[K" (or "\r...\033[J") that draws one.
std::vector<std::string> drawings(const std::string &output);

struct Ending {
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
};

struct TerminalRun {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // set; a value of "\x7f" unsets
    bool keys = false;                       // standard input is the terminal too
    uid_t uid = 0;                           // run as this user when not 0
    gid_t gid = 0;
};

// Starts argv with standard output and error on the terminal (its controlling terminal).
pid_t start(const TerminalRun &r, Terminal &t);
Ending finish(pid_t pid, std::chrono::milliseconds deadline);

}  // namespace terminal_tests
