#include "ending.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "../../serial/status.h"

namespace kestrow {

namespace {

constexpr int MOST = 8;  // a fixed handful of things to put back: more is a programming error
EndStep steps[MOST] = {};
// steps[0 .. left) have not run yet. A slot is filled before left counts it, and left is
// lowered before its step runs, so a signal at any point runs each step at most once.
volatile std::sig_atomic_t left = 0;
volatile std::sig_atomic_t status_now = 0;
void (*first)() = nullptr;
bool ending = false;

void run_steps()
{
    for (std::sig_atomic_t k = left; k > 0; k = left) {
        left = k - 1;
        steps[k - 1]();
    }
}

}  // namespace

void at_end(EndStep step)
{
    claim_end_signals();
    std::sig_atomic_t n = left;
    for (std::sig_atomic_t k = 0; k < n; k++) {
        if (steps[k] == step)
            return;
    }
    if (n == MOST)
        std::abort();
    steps[n] = step;
    left = n + 1;
}

void at_end_first(void (*flush)()) { first = flush; }

void end_run(int status)
{
    if (!ending) {
        ending = true;
        status_now = status;
        if (void (*f)() = first) {
            first = nullptr;
            f();
        }
    }
    hold_end_signals(true);
    run_steps();
    // What is left (closing the line, which a held-up device can make slow) may be
    // interrupted: a signal now ends the program by itself, with nothing left to put back.
    hold_end_signals(false);
    std::fflush(nullptr);
    std::exit(status_now);
}

void end_by_signal(int sig)
{
    status_now = 128 + sig;
    run_steps();
}

int end_status() { return status_now; }

void end_not_complete(int status)
{
    if (status_now == 0)
        status_now = status;
}

}  // namespace kestrow

void EndRun(int status) { kestrow::end_run(status); }
