// A live status line below the messages, on a terminal only. Once it has drawn, it owns what
// reaches standard output: every message line erases it first, wherever it is printed (the
// download's own lines, a keyboard abort's, a port error's), so the screen ends with exactly
// the messages and no print site has to remember it.
#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

// A monotonic clock in milliseconds; read through the vDSO, so it costs no system call.
int64_t monotonic_ms();

// True when standard output is a terminal that can redraw a line (TERM set and not dumb).
bool status_line_wanted();
// True when a redraw at now_ms keeps within ten a second.
bool status_line_due(int64_t now_ms);
// Draws text as the status line, cut to the terminal's width; nothing when not wanted.
void status_line_draw(const std::string &text);

}  // namespace kestrow
