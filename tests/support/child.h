// Runs a program under test: standard output and error read through pipes, every wait bounded
// by a deadline that only a hang reaches. Either run it to its end (wait()), or read its lines
// as it goes and wait for it with a deadline of the caller's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline within(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

struct ChildOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's own
    int stdin_fd = -1;                       // -1: /dev/null
    bool stdin_closed = false;               // no standard input at all
    bool controlling_tty = false;            // stdin_fd becomes the controlling terminal
    // How long wait() lets the child run; with progress set, how long it may go without
    // progress (the count changing), so that a long run on a slow machine is not taken for a hang.
    std::chrono::milliseconds deadline{60000};
    std::function<std::size_t()> progress{};
};

struct ChildResult {
    int exit_code = -1;  // when it exited
    int signal = 0;      // when a signal ended it
    bool timed_out = false;
    std::string out, err;
    double cpu_seconds = 0;
};

class Child {
public:
    explicit Child(const std::vector<std::string> &argv, const ChildOptions &opt = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end (killing it at the options' deadline) and reads what it wrote.
    ChildResult wait();

    // The next line of standard output, without its newline; false at its end or the deadline.
    bool read_line(std::string &line, Deadline deadline);
    // Reads both outputs to their ends; false when the deadline came first.
    bool read_to_end(Deadline deadline);
    // What is left of standard output after read_line, and all of standard error.
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    // The exit status, 128 + N for signal N, or -1 when the deadline came first.
    int wait(Deadline deadline);
    void signal(int sig) const;

private:
    bool pump(Deadline deadline);
    bool overdue();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    int status_ = -1;  // wait(Deadline)'s answer, once it has one
    int raw_status_ = 0;
    double cpu_seconds_ = 0;
    Deadline deadline_;
    std::chrono::milliseconds allowed_;
    std::function<std::size_t()> progress_;
    std::size_t last_progress_ = 0;
};

// Starts, waits, returns: for programs that need nothing while they run.
ChildResult run(const std::vector<std::string> &argv, const ChildOptions &opt = {});

}  // namespace testing_support
