// How a line's failures end the program: one line on standard output, exit status 4 (5 for
// a stalled wait).
#pragma once

#include <string>

namespace kestrow {

[[noreturn]] void fail_open(const std::string &port, const std::string &why);
[[noreturn]] void fail_port(const std::string &why);
// message is the whole line ("Timed out: ...").
[[noreturn]] void fail_timeout(const std::string &message);
// Has tell told the exit status as a failure ends the program (the run report).
void at_failure(void (*tell)(int status));
// True once either has run.
bool line_failed();

}  // namespace kestrow
