// A live status line below the messages, on a terminal or console only. Once it has drawn, it
// owns what reaches standard output: every message line erases it first, wherever it is
// printed (the download's own lines, a keyboard abort's, a port error's), so the screen ends
// with exactly the messages and no print site has to remember it. Each platform draws it its
// own way (platform/posix/status_line.cpp, platform/win32/status_line.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

// A monotonic clock in milliseconds.
int64_t monotonic_ms();

// True when standard output is a terminal that can redraw a line and KESTROW_PROGRESS allows it.
bool status_line_wanted();
// True when a redraw at now_ms keeps within ten a second.
bool status_line_due(int64_t now_ms);
// Draws text as the status line, cut to the terminal's width; nothing when not wanted.
void status_line_draw(const std::string &text);
// How often the program has been stopped and continued (Ctrl-Z, fg): the time stopped is no
// time on the line, and the line was erased for the stop.
unsigned status_line_resumes();

}  // namespace kestrow
