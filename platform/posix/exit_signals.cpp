// The one handler for every signal whose default action ends the program: the ending's steps
// run (terminal, device flags, status line, report), then the signal's own default, so that
// the shell sees the signal and a core still dumps where the signal makes one.
#include <signal.h>

#include <cerrno>
#include <initializer_list>

#include "../platform.h"
#include "../run/ending.h"
#include "portable.h"

namespace kestrow {

namespace {

sigset_t claimed;
bool claiming_done = false;

// The faults an instruction makes again when it is run again (not SIGTRAP: a breakpoint's
// instruction is done with when the handler returns).
bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL; }

void hand_on(int sig, const siginfo_t *info)
{
    signal(sig, SIG_DFL);
    // A fault the system raised comes again when the handler returns, to the default action
    // this time, which dumps the core of the fault itself.
    if (is_fault(sig) && !sent_by_a_process(info))
        return;
    raise(sig);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);  // delivered here, and the program ends
}

void on_signal(int sig, siginfo_t *info, void *)
{
    int saved_errno = errno;
    // Our own write to a standard output that became a broken pipe: the write fails with
    // EPIPE and the download goes on. SIGPIPE from kill ends the run as any other.
    if (sig == SIGPIPE && !sent_by_another(info)) {
        errno = saved_errno;
        return;
    }
    end_by_signal(sig);
    hand_on(sig, info);
    errno = saved_errno;
}

void claim(int sig)
{
    if (sig <= 0 || sig >= NSIG)
        return;
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) != 0)
        return;
    // A signal ignored from the start (nohup's SIGHUP) cannot end the program: it stays so.
    // One that has a handler already (a profiler's SIGPROF, a sanitizer's SIGSEGV) is that
    // handler's.
    if ((was.sa_flags & SA_SIGINFO) || was.sa_handler != SIG_DFL)
        return;
    sigaddset(&claimed, sig);
}

}  // namespace

void claim_end_signals()
{
    if (claiming_done)
        return;
    claiming_done = true;
    sigemptyset(&claimed);
    for (int sig : {SIGHUP,    SIGINT,  SIGQUIT, SIGILL,     SIGTRAP,       SIGABRT,    SIGBUS,      SIGFPE,
                    SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,    SIGALRM,       SIGTERM,    SIGXCPU,     SIGXFSZ,
                    SIGVTALRM, SIGPROF, SIGSYS,  SIGNAL_PWR, SIGNAL_STKFLT, SIGNAL_EMT, SIGNAL_LOST, SIGNAL_IO})
        claim(sig);
    for (int sig = first_realtime_signal(); sig <= last_realtime_signal(); sig++)
        claim(sig);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;  // an alternate stack, where there is one
    sa.sa_mask = claimed;                                // a second signal waits until the steps have run
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(&claimed, sig) == 1)
            sigaction(sig, &sa, nullptr);
    }
}

void hold_end_signals(bool held)
{
    if (!claiming_done)
        return;
    if (held) {
        sigprocmask(SIG_BLOCK, &claimed, nullptr);
        return;
    }
    // One that came while the steps ran came too late: the run had ended, and its report
    // says how. Ignoring a pending signal discards it.
    sigset_t pending;
    sigpending(&pending);
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(&claimed, sig) != 1 || sigismember(&pending, sig) != 1)
            continue;
        struct sigaction ignore {
        }, mine{};
        ignore.sa_handler = SIG_IGN;
        sigaction(sig, &ignore, &mine);
        sigaction(sig, &mine, nullptr);
    }
    sigprocmask(SIG_UNBLOCK, &claimed, nullptr);
}

}  // namespace kestrow
