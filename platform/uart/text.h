// Outside text on its way to the screen or a log: the one way names and values are shown.
#pragma once

#include <string>

namespace kestrow {

// text as a message may quote it: control characters (C0, DEL, C1) and bytes that are no
// UTF-8 character each shown as '?'; UTF-8 text otherwise as it is (download/text.h).
std::string printable(const std::string &text);
inline std::string printable(const char *text) { return printable(std::string(text != nullptr ? text : "")); }

}  // namespace kestrow
