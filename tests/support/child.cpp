#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testing_support {

namespace {

int ms_left(Deadline deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : (int)left.count();
}

// How often wait() looks at the progress count and the clock.
constexpr std::chrono::milliseconds LOOK{50};

}  // namespace

Child::Child(const std::vector<std::string> &argv, const ChildOptions &opt)
    : deadline_(within(opt.deadline)), allowed_(opt.deadline), progress_(opt.progress)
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
    out_fd_ = o[0];
    err_fd_ = e[0];
    pidfd_ = (int)syscall(SYS_pidfd_open, pid_, 0);
    if (pidfd_ < 0)
        throw std::runtime_error("pidfd_open failed");
}

Child::~Child()
{
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {pidfd_, out_fd_, err_fd_})
        if (fd >= 0)
            close(fd);
}

// Reads what either pipe has; false when nothing came by the deadline.
bool Child::pump(Deadline deadline)
{
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(p, 2, ms_left(deadline)) <= 0)
        return false;
    char buf[65536];
    for (int i = 0; i < 2; i++) {
        if (!p[i].revents)
            continue;
        int &fd = i == 0 ? out_fd_ : err_fd_;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, (std::size_t)n);
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }
    return true;
}

bool Child::read_line(std::string &line, Deadline deadline)
{
    for (;;) {
        std::size_t nl = out_.find('\n');
        if (nl != std::string::npos) {
            line = out_.substr(0, nl);
            out_.erase(0, nl + 1);
            return true;
        }
        if (out_fd_ < 0 || !pump(deadline))
            return false;
    }
}

bool Child::read_to_end(Deadline deadline)
{
    while (out_fd_ >= 0 || err_fd_ >= 0)
        if (!pump(deadline))
            return false;
    return true;
}

int Child::wait(Deadline deadline)
{
    if (status_ >= 0)
        return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0)
        return -1;
    int st = 0;
    rusage ru{};
    if (wait4(pid_, &st, 0, &ru) != pid_)
        return -1;
    raw_status_ = st;
    cpu_seconds_ = (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
                   ((double)ru.ru_utime.tv_usec + (double)ru.ru_stime.tv_usec) / 1e6;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

void Child::signal(int sig) const
{
    if (status_ < 0)
        kill(pid_, sig);
}

bool Child::overdue()
{
    if (progress_) {
        std::size_t p = progress_();
        if (p != last_progress_) {
            last_progress_ = p;
            deadline_ = within(allowed_);
        }
    }
    return std::chrono::steady_clock::now() >= deadline_;
}

ChildResult Child::wait()
{
    ChildResult r;
    // Both pipes to their ends while it runs, so a chatty child never blocks.
    while ((out_fd_ >= 0 || err_fd_ >= 0) && !overdue())
        pump(within(LOOK));
    while (wait(within(LOOK)) < 0) {
        if (overdue()) {
            r.timed_out = true;
            kill(pid_, SIGKILL);
            wait(within(allowed_));  // killed, it ends at once
            break;
        }
    }
    r.out = out_;
    r.err = err_;
    if (status_ >= 0 && WIFEXITED(raw_status_))
        r.exit_code = WEXITSTATUS(raw_status_);
    if (status_ >= 0 && WIFSIGNALED(raw_status_))
        r.signal = WTERMSIG(raw_status_);
    r.cpu_seconds = cpu_seconds_;
    return r;
}

ChildResult run(const std::vector<std::string> &argv, const ChildOptions &opt)
{
    Child c(argv, opt);
    return c.wait();
}

}  // namespace testing_support
