#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// Reads both pipes to their end while the child runs, so a chatty child never blocks.
void drain(int out, int err, std::string &o, std::string &e, std::chrono::steady_clock::time_point deadline)
{
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *dst[2] = {&o, &e};
    int open_count = 2;
    while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(p, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !p[i].revents)
                continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                p[i].fd = -1;
                open_count--;
            }
        }
    }
}

}  // namespace

Child::Child(const std::vector<std::string> &argv, const ChildOptions &opt)
    : deadline_(std::chrono::steady_clock::now() + opt.deadline)
{
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Everything the child needs is made before fork: the test may have threads running, and
    // after fork only async-signal-safe calls are sound.
    std::vector<std::string> envs;
    for (char **v = environ; *v != nullptr; v++) {
        std::string kv = *v;
        if (opt.env.count(kv.substr(0, kv.find('='))) == 0)
            envs.push_back(kv);
    }
    for (const auto &kv : opt.env)
        envs.push_back(kv.first + "=" + kv.second);
    std::vector<char *> args, envp;
    args.reserve(argv.size() + 1);
    envp.reserve(envs.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &kv : envs)
        envp.push_back(const_cast<char *>(kv.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = opt.stdin_fd >= 0 ? opt.stdin_fd : open("/dev/null", O_RDONLY);
        if (opt.controlling_tty) {
            setsid();
            ioctl(in, TIOCSCTTY, 0);
        }
        if (opt.stdin_closed)
            close(0);
        else
            dup2(in, 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out_ = o[0];
    err_ = e[0];
}

Child::~Child()
{
    if (!done_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

ChildResult Child::wait()
{
    ChildResult r;
    drain(out_, err_, r.out, r.err, deadline_);
    int status = 0;
    rusage ru{};
    for (;;) {
        pid_t w = wait4(pid_, &status, WNOHANG, &ru);
        if (w == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline_) {
            r.timed_out = true;
            kill(pid_, SIGKILL);
            wait4(pid_, &status, 0, &ru);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done_ = true;
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    r.cpu_seconds = (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
                    ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) / 1e6;
    return r;
}

ChildResult run(const std::vector<std::string> &argv, const ChildOptions &opt)
{
    Child c(argv, opt);
    return c.wait();
}

}  // namespace testing_support
