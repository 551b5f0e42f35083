// The console key test's part in a wait on a line, which must also end at a key.
#pragma once

#include <windows.h>

namespace kestrow {

// The handle a wait should watch for a key, or nullptr; longest_ms is how long the wait may
// sleep at most, for keys that no handle can signal (INFINITE where there are none).
HANDLE console_wait_handle(DWORD &longest_ms);
// Tells the key test that a wait saw its handle signalled, so the next test looks at once.
void console_ready();
// Runs erase (on the console's own thread) when Ctrl-C, Ctrl-Break or closing the console ends
// the program.
void console_at_interrupt(void (*erase)());

}  // namespace kestrow
