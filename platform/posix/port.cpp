// The lines of the POSIX build: ttys and ptys by path, network ports, and the status line's
// notice of long waits.
#include "../uart/port.h"

#include "../net/open_line.h"
#include "tty_line.h"
#include "wait_notice.h"

namespace kestrow {

const char *default_port() { return "/dev/ttyS0"; }  // COM1

std::unique_ptr<Line> open_port(const std::string &port, bool cts_ignored)
{
    return watch_waits(open_line(port, cts_ignored));
}

std::unique_ptr<Line> open_device(const std::string &, const std::string &path) { return TtyLine::open(path); }

}  // namespace kestrow
