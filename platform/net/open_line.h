// Opens the line a port string names: the one place that knows the kinds of line.
#pragma once

#include <memory>
#include <string>

#include "../line/line.h"

namespace kestrow {

// A device, rfc2217://host:port or socket://host:port; ends the program with
// "Can not open port" when the string is malformed or the line cannot be had. With
// cts_ignored the line's CTS is taken as on, and an RFC 2217 server need not report it.
std::unique_ptr<Line> open_line(const std::string &port, bool cts_ignored);

}  // namespace kestrow
