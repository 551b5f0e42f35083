// The console key test, for a terminal, a pipe, a file or nothing on standard input.
#pragma once

namespace kestrow {

// The descriptor a wait should watch for a key, or -1 when no key can ever come.
int console_wait_fd();
// Tells the key test that a wait saw its descriptor ready, so the next test looks at once.
void console_ready();
// True when the key test is already known to say yes (a key seen, or standard input a file
// with bytes left): a wait need not start.
bool console_key_waiting();

// Ctrl-Z and fg: the terminal is the shell's while the program is stopped and in single-key
// mode again after. stopping and resumed run in the signal handlers, first at a stop and
// last after it (async-signal-safe work only).
void console_watch_stops(void (*stopping)(), void (*resumed)());
// How often the program has been continued after a stop (fg, bg, kill -CONT), counted from
// the first call on, whatever standard input is.
unsigned long console_resumes();

}  // namespace kestrow
