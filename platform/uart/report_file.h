// Where the run report goes: a temporary file beside the one named, made before the port is
// touched and put in its place at the end in one rename, so that a reader finds the old
// report or the whole new one, never a part. One file per platform behind this.
#pragma once

#include <cstddef>
#include <string>

namespace kestrow::report_file {

// Makes the temporary; false, with why, when named cannot be put in place at the end: its
// folder cannot be written, it names something other than a regular file (a terminal), the
// data file itself (data, by any of its names), or a file or link that another user owns
// where the system would not let it be replaced or followed. A link is followed to the file
// it names, which the report then replaces; an existing report's mode is kept.
bool make(const std::string &named, const char *data, std::string &why);
// Writes text into the temporary and renames it to path; false when it could not. Safe in
// a signal handler: system calls only.
bool put(const char *text, std::size_t n);
// Removes the temporary: the run never touched the port.
void drop();

}  // namespace kestrow::report_file
