#include "../status/status_line.h"

#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../run/ending.h"
#include "../status/status_text.h"
#include "console.h"
#include "own_stream.h"

namespace kestrow {

namespace {

enum class State {
    Unknown,
    Off,     // standard output is not a terminal we can redraw on
    Ready,   // it is, and nothing has been drawn yet
    Active,  // standard output goes through erase_then_write
};

State state = State::Unknown;
volatile sig_atomic_t drawn = 0;  // a status line is on the screen, the cursor at its start
volatile sig_atomic_t resumes = 0;
int64_t last_draw_ms = 0;
bool ever_drawn = false;

constexpr int64_t REDRAW_MS = 100;
// The cursor waits at the start of the status line, and the erase clears from there to the end
// of the screen: a terminal that rewrapped the line when its window narrowed (tmux, VTE) keeps
// the cursor on the line's first row, one that cut it keeps it on its only row, so either way
// all that the drawing occupied goes, and nothing above it.
constexpr char ERASE_BELOW[] = "\033[J";
constexpr char ERASE[] = "\r\033[J";

// Plain write(2): async-signal-safe, and it leaves the stdio buffers alone.
bool write_all(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::write(STDOUT_FILENO, p, n);
        if (r > 0) {
            p += r;
            n -= (size_t)r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

void erase()
{
    if (drawn) {
        write_all(ERASE, sizeof ERASE - 1);
        drawn = 0;  // after the write: a signal in between erases twice, which is harmless
    }
}

ssize_t erase_then_write(void *, const char *p, size_t n)
{
    erase();
    return write_all(p, n) ? (ssize_t)n : -1;
}

void count_resume() { resumes = resumes + 1; }

// Erased at a stop and at the run's end, whatever ends it.
void erase_at_stops_and_end()
{
    console_watch_stops(erase, count_resume);
    at_end(erase);
}

// From the first drawing on, standard output is a stream of our own over the same descriptor.
void activate()
{
    FILE *through = open_own_stream(nullptr, "w", StreamCalls{nullptr, erase_then_write, nullptr, nullptr});
    if (through == nullptr) {
        state = State::Off;
        return;
    }
    std::fflush(stdout);
    setvbuf(through, nullptr, _IOLBF, BUFSIZ);
    if (!replace_stdout(through)) {
        std::fclose(through);
        state = State::Off;
        return;
    }
    erase_at_stops_and_end();
    state = State::Active;
}

int columns()
{
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

}  // namespace

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

bool status_line_wanted()
{
    if (state == State::Unknown) {
        const char *term = std::getenv("TERM");
        bool can = progress_allowed() && isatty(STDOUT_FILENO) && term != nullptr && *term != '\0' &&
                   std::strcmp(term, "dumb") != 0;
        state = can ? State::Ready : State::Off;
    }
    return state != State::Off;
}

bool status_line_due(int64_t now_ms) { return !ever_drawn || now_ms - last_draw_ms >= REDRAW_MS; }

void status_line_draw(const std::string &text)
{
    if (!status_line_wanted())
        return;
    if (state == State::Ready)
        activate();
    if (state != State::Active)
        return;
    // A line that wrapped could not be erased by going back to its start.
    // Cleared to the end of the screen: rows that a narrowing rewrapped the last drawing onto go too.
    std::string line = "\r" + text.substr(0, (size_t)(columns() - 1)) + ERASE_BELOW + "\r";
    std::fflush(stdout);
    if (write_all(line.data(), line.size()))
        drawn = 1;
    last_draw_ms = monotonic_ms();
    ever_drawn = true;
}

unsigned status_line_resumes() { return (unsigned)resumes; }

}  // namespace kestrow
