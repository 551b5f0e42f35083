// The console key test for POSIX. A terminal on standard input is switched to single keys
// without echo while the program is in the foreground, and put back at every stop and at the
// run's end; the key itself is never read, so it is still there for the shell.
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "../platform.h"
#include "../run/ending.h"

namespace kestrow {

namespace {

enum class Input {
    Unknown,
    Terminal,  // keys, in single-key mode
    Stream,    // a pipe or socket: bytes waiting are a key
    Waiting,   // a file with bytes left: a key is always waiting
    Never,     // /dev/null, closed, at end, or a terminal we may not use
};

Input input = Input::Unknown;
termios saved, keys_mode;
volatile sig_atomic_t keys_set = 0;  // the terminal is in keys_mode, and saved is how it was
void (*at_stop)() = nullptr;
void (*at_continue)() = nullptr;
bool stops_watched = false;
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t resumes = 0;  // only a change is looked for, so it may wrap
bool key_seen = false;
bool look_now = false;  // a wait saw the console ready
timespec last_look{};

// A background job that changed its terminal's mode would be stopped by SIGTTOU. A terminal
// that is not our controlling one has no job control to fear.
bool in_foreground()
{
    pid_t fg = tcgetpgrp(STDIN_FILENO);
    return fg < 0 || fg == getpgrp();
}

// Async-signal-safe. The mode is taken as the shell hands the terminal over (at the start,
// or at an fg), so that the one put back is the shell's of that moment.
void enter_keys()
{
    if (input != Input::Terminal || keys_set || !in_foreground() || tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    keys_mode = saved;
    keys_mode.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    keys_mode.c_cc[VMIN] = 1;
    keys_mode.c_cc[VTIME] = 0;
    // TCSANOW keeps whatever was typed already: it counts as a key.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys_mode) == 0)
        keys_set = 1;
}

// At a stop and at the end. In the background the terminal is another job's: left alone.
void restore()
{
    if (keys_set && in_foreground()) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        keys_set = 0;
    }
}

// fg, bg or kill -CONT, after Ctrl-Z or any other stop. In the background the keys wait for
// the next fg: changing the mode there would stop the program again (SIGTTOU).
void on_continue(int)
{
    int saved_errno = errno;
    continued = 1;
    resumes = (resumes + 1) & 0x3fffffff;
    if (keys_set && in_foreground())
        tcsetattr(STDIN_FILENO, TCSANOW, &keys_mode);  // after kill -STOP, which nothing saw
    else
        enter_keys();
    if (at_continue != nullptr)
        at_continue();
    errno = saved_errno;
}

// Ctrl-Z: the shell gets its terminal back as it gave it, then the program stops as the
// signal's default has it (the shell reports it as stopped, not killed). Whatever handler was
// in place (a status line's, chained to this) is in place again for the next stop.
void on_stop(int sig)
{
    int saved_errno = errno;
    if (at_stop != nullptr)
        at_stop();
    restore();
    struct sigaction dfl {
    }, mine{};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, &mine);
    continued = 0;
    raise(sig);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);  // stops here, until SIGCONT
    sigaction(sig, &mine, nullptr);
    // A process group that no shell watches (an orphan) is not stopped: the terminal is ours again.
    if (!continued)
        on_continue(SIGCONT);
    errno = saved_errno;
}

void watch_stops()
{
    if (stops_watched)
        return;
    stops_watched = true;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTSTP, SIGCONT}) {
        struct sigaction was {};
        sigaction(sig, nullptr, &was);
        if (sig == SIGTSTP && was.sa_handler == SIG_IGN)
            continue;  // a shell without job control: Ctrl-Z stops nothing
        sa.sa_handler = sig == SIGTSTP ? on_stop : on_continue;
        sigaction(sig, &sa, nullptr);
    }
}

// Keys are looked for only in the foreground: in the background what is typed is another
// job's. The first look after an fg (which a running job is not told of) sets the mode, with
// signals held off: a stop, a continue or the end in between would take the half-set mode for
// the shell's, or leave it set.
bool keys_now()
{
    if (input != Input::Terminal)
        return true;
    if (!in_foreground())
        return false;
    if (!keys_set) {
        sigset_t all, before;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before);
        enter_keys();
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    return true;
}

// Started in the background (kestrow ... &), the terminal waits for the first fg.
void setup_terminal()
{
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) != 0)
        return;
    input = Input::Terminal;
    at_end(restore);
    watch_stops();
    keys_now();
    if (!keys_set && in_foreground())
        input = Input::Never;  // a terminal that will not take the mode
}

void setup()
{
    if (input != Input::Unknown)
        return;
    input = Input::Never;  // unless standard input turns out to be something that gives keys
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0)
        return;
    if (isatty(STDIN_FILENO)) {
        setup_terminal();
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        input = Input::Stream;
    } else if (S_ISREG(st.st_mode)) {
        off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (at >= 0 && at < st.st_size)
            input = Input::Waiting;
    }
}

// Asks the system; a stream that has ended can never give a key.
bool look()
{
    int n = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &n) == 0 && n > 0)
        return true;
    if (input == Input::Stream) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            input = Input::Never;
    }
    return false;
}

// Once a message at most, and no more than once a millisecond, which a person cannot tell from
// at once: on a fast line the wait just before, which watched the console, saw what there is.
bool due(bool look_at_once)
{
    if (look_now) {
        look_now = false;
        return true;
    }
    if (!look_at_once)
        return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = (now.tv_sec - last_look.tv_sec) * 1000 + (now.tv_nsec - last_look.tv_nsec) / 1000000;
    if (ms < 1)
        return false;
    last_look = now;
    return true;
}

}  // namespace

int console_wait_fd()
{
    setup();
    if (input == Input::Terminal)
        return in_foreground() ? STDIN_FILENO : -1;
    return input == Input::Stream ? STDIN_FILENO : -1;
}

bool console_has_keys()
{
    setup();
    return input == Input::Terminal;
}

void console_ready() { look_now = true; }

void console_watch_stops(void (*stopping)(), void (*resumed)())
{
    at_stop = stopping;
    at_continue = resumed;
    watch_stops();
}

unsigned long console_resumes()
{
    static bool counting = false;
    if (!counting) {
        counting = true;
        struct sigaction was {};
        sigaction(SIGCONT, nullptr, &was);
        // Where no stops are watched (no terminal, no status line), SIGCONT is only counted:
        // on_continue touches the terminal only when it is in single-key mode.
        if (was.sa_handler == SIG_DFL) {
            struct sigaction sa {};
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESTART;
            sa.sa_handler = on_continue;
            sigaction(SIGCONT, &sa, nullptr);
        }
    }
    return (unsigned long)resumes;
}

bool console_key_waiting()
{
    setup();
    return input == Input::Waiting || key_seen;
}

// Every wait on the line watches the console's descriptor: after a wait, only one that saw it
// ready has the console asked.
bool console_key(bool look_at_once)
{
    setup();
    if (input == Input::Waiting)
        return true;
    if (input == Input::Never)
        return false;
    if (!key_seen && due(look_at_once) && keys_now())
        key_seen = look();
    return key_seen;
}

}  // namespace kestrow
