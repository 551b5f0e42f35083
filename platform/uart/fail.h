// How a line's failures end the program: one line on standard output, exit status 4 (5 for
// a stalled wait), by the run's one ending (platform/run/ending.h).
#pragma once

#include <string>

namespace kestrow {

[[noreturn]] void fail_open(const std::string &port, const std::string &why);
[[noreturn]] void fail_port(const std::string &why);
// message is the whole line ("Timed out: ...").
[[noreturn]] void fail_timeout(const std::string &message);
// True once either has run.
bool line_failed();

}  // namespace kestrow
