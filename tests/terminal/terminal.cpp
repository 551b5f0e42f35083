#include "terminal.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace terminal_tests {

Terminal::Terminal(int columns, int rows)
{
    winsize ws{};
    ws.ws_col = (unsigned short)columns;
    ws.ws_row = (unsigned short)rows;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
        throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    reader_ = std::thread([this] { read_all(); });
}

Terminal::~Terminal()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    reader_.join();
    close(master_);
    close(slave_);
}

void Terminal::read_all()
{
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        int ready = poll(&p, 1, 20);
        if (ready <= 0) {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_)
                return;
            continue;
        }
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, (size_t)n);
        cv_.notify_all();
    }
}

std::string Terminal::output() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string Terminal::settle()
{
    // What was written before this mark is read before it.
    static const std::string MARK = "\x1b]kestrow-test-settled\x07";
    if (write(slave_, MARK.data(), MARK.size()) != (ssize_t)MARK.size())
        throw std::runtime_error("cannot write to the terminal");
    std::size_t at = std::string::npos;
    wait_for([&](const std::string &o) { return (at = o.find(MARK)) != std::string::npos; });
    std::lock_guard<std::mutex> lock(mu_);
    if (at == std::string::npos)
        throw std::runtime_error("the terminal does not settle");
    out_.erase(at, MARK.size());
    return out_;
}

bool Terminal::wait_for(const std::function<bool(const std::string &)> &pred, int deadline_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] { return pred(out_); });
}

namespace {

const std::string ERASE_TO_END = "\033[K";
const std::string ERASE_BELOW = "\033[J";

void trim_right(std::string &s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
}

}  // namespace

std::string screen(const std::string &output)
{
    std::vector<std::string> lines(1);
    std::size_t row = 0, col = 0;
    for (std::size_t k = 0; k < output.size(); k++) {
        char c = output[k];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            if (++row == lines.size())
                lines.emplace_back();
        } else if (output.compare(k, ERASE_BELOW.size(), ERASE_BELOW) == 0) {
            if (lines[row].size() > col)
                lines[row].resize(col);
            lines.resize(row + 1);
            k += ERASE_BELOW.size() - 1;
        } else if (output.compare(k, ERASE_TO_END.size(), ERASE_TO_END) == 0) {
            if (lines[row].size() > col)
                lines[row].resize(col);
            k += ERASE_TO_END.size() - 1;
        } else {
            if (lines[row].size() <= col)
                lines[row].resize(col + 1, ' ');
            lines[row][col++] = c;
        }
    }
    while (!lines.empty() && (trim_right(lines.back()), lines.back().empty()))
        lines.pop_back();
    std::string s;
    for (std::string &l : lines) {
        trim_right(l);
        s += l + "\n";
    }
    return s;
}

std::vector<std::string> drawings(const std::string &output)
{
    std::vector<std::string> found;
    for (std::size_t at = output.find('\r'); at != std::string::npos; at = output.find('\r', at + 1)) {
        std::size_t end = std::min(output.find(ERASE_TO_END, at), output.find(ERASE_BELOW, at));
        if (end == std::string::npos)
            break;
        std::string text = output.substr(at + 1, end - at - 1);
        if (!text.empty() && text.find_first_of("\r\n") == std::string::npos)
            found.push_back(text);
    }
    return found;
}

pid_t start(const TerminalRun &r, Terminal &t)
{
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid != 0)
        return pid;
    setsid();
    ioctl(t.slave(), TIOCSCTTY, 0);
    int in = r.keys ? t.slave() : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(t.slave(), 1);
    dup2(t.slave(), 2);
    for (const auto &kv : r.env) {
        if (kv.second == "\x7f")
            unsetenv(kv.first.c_str());
        else
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    if (r.gid != 0 && (setgroups(0, nullptr) != 0 || setgid(r.gid) != 0))
        _exit(126);
    if (r.uid != 0 && setuid(r.uid) != 0)
        _exit(126);
    std::vector<char *> args;
    for (const auto &a : r.argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

Ending finish(pid_t pid, std::chrono::milliseconds deadline)
{
    Ending r;
    int status = 0;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= until) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

}  // namespace terminal_tests
