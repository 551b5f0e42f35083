// The lines of the POSIX build: ttys and ptys by path, network ports, and the status line's
// notice of long waits.
#include "../uart/port.h"

#include "../net/open_line.h"
#include "../status/status_text.h"
#include "../status/wait_notice.h"
#include "console.h"
#include "tty_line.h"

namespace kestrow {

const char *default_port() { return "/dev/ttyS0"; }  // COM1

unsigned long times_resumed() { return console_resumes(); }

std::unique_ptr<Line> open_port(const std::string &port, bool cts_ignored)
{
    progress_allowed();  // a bad KESTROW_PROGRESS is refused before the line is opened
    std::unique_ptr<Line> line = open_line(port, cts_ignored);
    return watch_waits(std::move(line), port, console_has_keys());
}

std::unique_ptr<Line> open_device(const std::string &, const std::string &path) { return TtyLine::open(path); }

}  // namespace kestrow
