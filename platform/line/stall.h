// KESTROW_TIMEOUT: how long a wait on the line may go with no byte moving before the run
// ends. It bounds stalls, not downloads: every byte that moves starts the count again.
#pragma once

#include <cstdint>
#include <string>

#include "../run/text.h"

namespace kestrow {

// The limit KESTROW_TIMEOUT's text gives, in milliseconds (a fraction of a millisecond
// rounds up); 0 for empty (waits last for ever, as with the variable unset); -1 for text
// that breaks the rule (../stall_limit.h, shared with MS-DOS). The largest is 1000000 s:
// past it a limit is as good as none.
int64_t parse_stall_limit(const char *text);

// The rule, for the message that refuses a bad value.
extern const char STALL_LIMIT_RULE[];

// "10", "2.5", "0.001": a limit in seconds as a person writes it.
std::string seconds_text(int64_t ms);

// What a stalled wait was for, and the line that ends the run on it.
enum class Stalled { Answer, Cts, Output };
// bps: the line rate, named when no answer came at a rate other than 57600: a board that
// runs at another rate than the line's never answers.
std::string stall_message(Stalled what, int64_t limit_ms, long bps = 57600);

}  // namespace kestrow
