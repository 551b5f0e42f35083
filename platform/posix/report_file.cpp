// The run report's file on POSIX: mkstemp beside the named file, rename over it.
#include "../uart/report_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace kestrow::report_file {

namespace {

int fd = -1;
std::vector<char> temp, target;  // NUL-terminated, ready for the calls a signal handler may make
void (*handler)(int) = nullptr;

void on_signal(int sig)
{
    handler(sig);
}

}  // namespace

bool make(const std::string &path, std::string &why)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file";
        return false;
    }
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        why = "is a folder";
        return false;
    }
    std::string name = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
    temp.assign(name.begin(), name.end());
    temp.push_back('\0');
    fd = mkstemp(temp.data());
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    // As a file the program created in the usual way would be: mkstemp's are private.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    target.assign(path.begin(), path.end());
    target.push_back('\0');
    return true;
}

bool put(const char *text, std::size_t n)
{
    if (fd < 0)
        return false;
    // A signal now would end the program half way: it waits until the report is in place.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &before);
    bool ok = n > 0;
    while (ok && n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok) {
            text += w;
            n -= (std::size_t)w;
        }
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    fd = -1;
    ok = ok && rename(temp.data(), target.data()) == 0;
    if (!ok)
        unlink(temp.data());
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

void drop()
{
    if (fd < 0)
        return;
    close(fd);
    fd = -1;
    unlink(temp.data());
}

void on_signals(void (*h)(int))
{
    handler = h;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // An ignored signal (nohup's SIGHUP) stays ignored: it ends no run.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

}  // namespace kestrow::report_file
