// The run's one ending, in forked children: the steps run once each, last registered first,
// whichever way the run ends; the line's flush runs first and cannot end the run a second
// time; a signal in the middle finishes the steps and ends by the signal; a signal while a
// normal end runs its steps comes too late, and the run ends as it was ending; once the steps
// have run, a signal still ends a program held up closing its line.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "download/status.h"
#include "platform/line/fail.h"
#include "platform/run/ending.h"

namespace {

// The build tells: the test's own code is built without the sanitizers, the program's with them.
#ifdef KESTROW_SANITIZED
constexpr bool SANITIZED = true;  // the sanitizer's own SIGSEGV handler takes a fault
#else
constexpr bool SANITIZED = false;
#endif

int *volatile nowhere = nullptr;
int told = -1;  // where the child writes what ran, a letter each

void say(char c) { (void)!write(told, &c, 1); }
void step_a() { say('A'); }
void step_b() { say('B'); }
void step_c() { say('C'); }
void flush_ok() { say('F'); }
void flush_fails()
{
    say('F');
    kestrow::fail_port("the line hung up");
}
void flush_killed()
{
    say('F');
    kill(getpid(), SIGTERM);
    pause();
}
void step_b_signalled()
{
    say('B');
    kill(getpid(), SIGINT);  // held: the steps go on
}
void step_a_fails() { kestrow::end_not_complete(ST_IOERR); }

// Stands for the line, closed by its owner's destructor after the steps: a device held up
// there may keep the program, and a signal must still end it.
struct SlowToClose {
    ~SlowToClose()
    {
        say('D');
        kill(getpid(), SIGTERM);
        pause();
    }
};

enum class Way {
    Normal,
    Twice,
    FlushFails,
    FlushKilled,
    SignalInSteps,
    StepFails,
    StepFailsNotZero,
    Signal,
    OwnBrokenPipe,
    IgnoredAtStart,
    SignalWhileClosing,
    Fault,
    Breakpoint
};

struct Case {
    const char *name;
    Way way;
    const char *ran;
    int status;  // the exit status, or minus the signal
    const char *out = "";
};

[[noreturn]] void child(Way way)
{
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);  // the faults' cores would litter the build tree
    if (way == Way::IgnoredAtStart)
        signal(SIGHUP, SIG_IGN);
    kestrow::at_end(way == Way::StepFails || way == Way::StepFailsNotZero ? step_a_fails : step_a);
    kestrow::at_end(way == Way::SignalInSteps ? step_b_signalled : step_b);
    if (way == Way::Twice)
        kestrow::at_end(step_a);
    kestrow::at_end(step_c);
    kestrow::at_end_first(way == Way::FlushFails ? flush_fails : way == Way::FlushKilled ? flush_killed : flush_ok);
    switch (way) {
    case Way::SignalWhileClosing: {
        static SlowToClose line;
        break;
    }
    case Way::Signal: kill(getpid(), SIGUSR1); break;
    case Way::Fault: *nowhere = 1; break;
    case Way::Breakpoint:
#if defined(__x86_64__) || defined(__i386__)
        asm volatile("int3");  // returned from, it would go on from here
#else
        raise(SIGTRAP);
#endif
        say('X');
        break;
    case Way::IgnoredAtStart: kill(getpid(), SIGHUP); break;
    case Way::OwnBrokenPipe: {
        int p[2];
        if (pipe(p) == 0) {
            close(p[0]);
            (void)!write(p[1], "x", 1);  // EPIPE, and the run goes on
        }
        break;
    }
    default: break;
    }
    kestrow::end_run(way == Way::FlushFails ? ST_ABORTED : way == Way::StepFailsNotZero ? ST_FAILED : ST_COMPLETE);
}

struct Ending : ::testing::TestWithParam<Case> {};

TEST_P(Ending, RunsEachStepOnceAndEndsAsItShould)
{
    const Case &c = GetParam();
    if (c.way == Way::Fault && SANITIZED)
        GTEST_SKIP() << "the sanitizer reports the fault itself";
    int ran[2], out[2];
    ASSERT_EQ(pipe(ran), 0);
    ASSERT_EQ(pipe(out), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ran[0]);
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        told = ran[1];
        child(c.way);
    }
    close(ran[1]);
    close(out[1]);
    std::string letters, printed;
    char buf[256];
    for (ssize_t n; (n = read(ran[0], buf, sizeof buf)) > 0;)
        letters.append(buf, (size_t)n);
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        printed.append(buf, (size_t)n);
    close(ran[0]);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(letters, c.ran);
    EXPECT_EQ(printed, c.out);
    if (c.status < 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), -c.status);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Ending,
                         ::testing::Values(Case{"Normal", Way::Normal, "FCBA", ST_COMPLETE},
                                           Case{"RegisteredTwice", Way::Twice, "FCBA", ST_COMPLETE},
                                           Case{"FlushMeetsALineFailure", Way::FlushFails, "FCBA", ST_ABORTED,
                                                "Port error: the line hung up\n"},
                                           Case{"SignalDuringTheFlush", Way::FlushKilled, "FCBA", -SIGTERM},
                                           Case{"SignalDuringTheSteps", Way::SignalInSteps, "FCBA", ST_COMPLETE},
                                           Case{"StepThatFailsTurnsZeroToFour", Way::StepFails, "FCB", ST_IOERR},
                                           Case{"StepThatFailsKeepsAFailure", Way::StepFailsNotZero, "FCB", ST_FAILED},
                                           Case{"Signal", Way::Signal, "CBA", -SIGUSR1},
                                           Case{"OwnWriteToABrokenPipe", Way::OwnBrokenPipe, "FCBA", ST_COMPLETE},
                                           Case{"IgnoredFromTheStart", Way::IgnoredAtStart, "FCBA", ST_COMPLETE},
                                           Case{"SignalWhileTheLineCloses", Way::SignalWhileClosing, "FCBAD", -SIGTERM},
                                           Case{"FaultInTheProgram", Way::Fault, "CBA", -SIGSEGV},
                                           Case{"Breakpoint", Way::Breakpoint, "CBA", -SIGTRAP}),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace
