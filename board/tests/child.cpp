#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kestrow::test {

namespace {

int ms_left(Deadline deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : (int)left.count();
}

std::vector<std::string> environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &x : extra)
            replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &v)
{
    std::vector<char *> p;
    p.reserve(v.size() + 1);
    for (std::string &s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args = argv, vars = environment(env);
    std::vector<char *> arg_p = pointers(args), env_p = pointers(vars);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(arg_p[0], arg_p.data(), env_p.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    pidfd_ = (int)syscall(SYS_pidfd_open, pid_, 0);
    if (pidfd_ < 0)
        throw std::runtime_error("pidfd_open failed");
}

Child::~Child()
{
    if (status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {pidfd_, out_fd_, err_fd_})
        if (fd >= 0)
            close(fd);
}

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
    if (waitpid(pid_, &st, 0) != pid_)
        return -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

void Child::signal(int sig) const
{
    if (status_ < 0)
        kill(pid_, sig);
}

}  // namespace kestrow::test
