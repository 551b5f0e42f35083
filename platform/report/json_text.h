// Text for the run report's JSON, without a JSON library: the object is small and flat, and
// only its strings (a file name, a port) need care.
#pragma once

#include <cstddef>
#include <string>

namespace kestrow {

// bytes as a JSON string, quotes included. Valid UTF-8 is kept as it is, except that
// quotes, backslashes, control characters and DEL are escaped (\" \\ \n \t ... \u001b).
// A byte that is not part of valid UTF-8 is written as \udc80 to \udcff, a lone low
// surrogate, as Python's "surrogateescape" does: json.loads then
// .encode("utf-8", "surrogateescape") gives back the exact bytes, and no such string can
// stand for a name that was valid UTF-8.
std::string json_string(const char *bytes, std::size_t n);
inline std::string json_string(const std::string &s) { return json_string(s.data(), s.size()); }

// The length of the valid UTF-8 sequence at p (1 to 4), or 0 when p[0] starts none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(const unsigned char *p, std::size_t n);

}  // namespace kestrow
