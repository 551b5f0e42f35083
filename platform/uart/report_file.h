// Where the run report goes: a temporary file beside the one named, made before the port is
// touched and put in its place at the end in one rename, so that a reader finds the old
// report or the whole new one, never a part. One file per platform behind this.
#pragma once

#include <cstddef>
#include <string>

namespace kestrow::report_file {

// Makes the temporary; false, with why, when path cannot be written (its folder cannot be
// written, or path names something other than a regular file, such as a terminal).
bool make(const std::string &path, std::string &why);
// Writes text into the temporary and renames it to path; false when it could not. Safe in
// a signal handler: system calls only.
bool put(const char *text, std::size_t n);
// Removes the temporary: the run never touched the port.
void drop();
// Has handler called for the signals that end a run, where the platform has them; a
// handler already there (the console's) still runs first.
void on_signals(void (*handler)(int));

}  // namespace kestrow::report_file
