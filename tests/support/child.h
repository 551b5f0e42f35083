// Runs a program under test and collects how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ChildOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's own
    int stdin_fd = -1;                        // -1: /dev/null
    bool stdin_closed = false;                // no standard input at all
    bool controlling_tty = false;             // stdin_fd becomes the controlling terminal
    std::chrono::milliseconds deadline{60000};
};

struct ChildResult {
    int exit_code = -1;   // when it exited
    int signal = 0;       // when a signal ended it
    bool timed_out = false;
    std::string out, err;
    double cpu_seconds = 0;
};

class Child {
public:
    Child(const std::vector<std::string> &argv, const ChildOptions &opt = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end (killing it at the deadline) and reads what it wrote.
    ChildResult wait();

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    bool done_ = false;
};

// Starts, waits, returns: for programs that need nothing while they run.
ChildResult run(const std::vector<std::string> &argv, const ChildOptions &opt = {});

}  // namespace testing_support
