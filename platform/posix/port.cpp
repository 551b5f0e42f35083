// The lines of the POSIX build: ttys and ptys by path, and network ports.
#include "../platform.h"

#include "../net/open_line.h"
#include "console.h"
#include "tty_line.h"

namespace kestrow {

const char *default_port() { return "/dev/ttyS0"; }  // COM1

unsigned long times_resumed() { return console_resumes(); }

std::unique_ptr<Line> open_port(const std::string &port, bool cts_ignored) { return open_line(port, cts_ignored); }

std::unique_ptr<Line> open_device(const std::string &, const std::string &path) { return TtyLine::open(path); }

}  // namespace kestrow
