#include "exit_signals.h"

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "console.h"

namespace kestrow {

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t COUNT = sizeof SIGNALS / sizeof SIGNALS[0];
struct sigaction previous[COUNT];
constexpr std::size_t MOST = 4;
void (*volatile restorers[MOST])() = {};
volatile sig_atomic_t restorer_count = 0;  // written only once its slot is filled

void on_signal(int sig, siginfo_t *info, void *context)
{
    int saved_errno = errno;
    for (sig_atomic_t k = restorer_count; k > 0; k--)
        restorers[k - 1]();
    errno = saved_errno;
    for (std::size_t k = 0; k < COUNT; k++) {
        if (SIGNALS[k] != sig)
            continue;
        const struct sigaction &p = previous[k];
        if (p.sa_flags & SA_SIGINFO) {
            p.sa_sigaction(sig, info, context);
        } else if (p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
            p.sa_handler(sig);
        } else {
            signal(sig, SIG_DFL);
            raise(sig);  // delivered when this handler returns, as the shell expects
        }
    }
}

}  // namespace

void restore_on_exit_signals(void (*restore)())
{
    sig_atomic_t n = restorer_count;
    for (sig_atomic_t k = 0; k < n; k++) {
        if (restorers[k] == restore)
            return;
    }
    if ((std::size_t)n == MOST)
        std::abort();  // a fixed handful of things to put back: more is a programming error
    restorers[n] = restore;
    restorer_count = n + 1;
    if (n > 0)
        return;
    // The console's handler, once claimed, would replace ours rather than chain to it.
    console_wait_fd();
    for (std::size_t k = 0; k < COUNT; k++) {
        sigaction(SIGNALS[k], nullptr, &previous[k]);
        if (!(previous[k].sa_flags & SA_SIGINFO) && previous[k].sa_handler == SIG_IGN)
            continue;
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGNALS[k], &sa, nullptr);
    }
}

}  // namespace kestrow
