// The one way a run ends. Every end (main's, a key's, a line failure's, a refused setting's,
// a signal's) runs the same steps once: what the run changed is put back, the report written.
#pragma once

namespace kestrow {

// A thing to put back at the end: async-signal-safe, since a signal may be what ends the
// run. Steps run once each, last registered first; registering one again changes nothing.
using EndStep = void (*)();
void at_end(EndStep step);

// The line's last flush: bytes gathered for the line go out before the steps run, at an
// end that is not a signal's. It must not end the program itself; if it does (a line
// failure), the run goes on ending with the status it was ending with.
void at_end_first(void (*flush)());

// Runs the first flush, then the steps, and ends the program with status. The first call
// decides the status; a call made while ending (from the flush) only carries the end on.
[[noreturn]] void end_run(int status);

// For a signal handler: the steps not yet run, with 128 + sig as the status. The caller
// then ends the program by the signal itself.
void end_by_signal(int sig);

// What a step sees: the status the run is ending with (128 + n for signal n).
int end_status();
// A step that could not do its part (the report not put in place) turns an ending of 0
// into status; any other status is kept.
void end_not_complete(int status);

// Supplied by the platform: takes every signal that ends the program on the first call
// (posix/exit_signals.cpp), and holds them back while the steps of a normal end run (held
// false lets them through again).
void claim_end_signals();
void hold_end_signals(bool held);

}  // namespace kestrow
