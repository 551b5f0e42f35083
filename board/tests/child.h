// A child process for the tests: standard input from /dev/null, standard output and error
// read through pipes, every wait bounded by a deadline that only a hang reaches.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrow::test {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline within(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

class Child {
public:
    // env holds NAME=VALUE entries added to (or replacing in) this process's environment.
    explicit Child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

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

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    int status_ = -1;
};

}  // namespace kestrow::test
