#include "stall.h"

#include "../stall_limit.h"

namespace kestrow {

const char STALL_LIMIT_RULE[] = STALL_LIMIT_RULE_TEXT;

int64_t parse_stall_limit(const char *text) { return stall_limit_ms(text); }

std::string seconds_text(int64_t ms)
{
    std::string s = std::to_string(ms / 1000);
    int64_t fraction = ms % 1000;
    if (fraction != 0) {
        std::string digits = std::to_string(1000 + fraction).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        s += "." + digits;
    }
    return s;
}

std::string stall_message(Stalled what, int64_t limit_ms, long bps)
{
    std::string s = seconds_text(limit_ms) + " s";
    switch (what) {
    case Stalled::Answer:
        return "Timed out: no answer from the board in " + s +
               (bps != 57600 ? " at " + std::to_string(bps) + " bit/s" : "");
    case Stalled::Cts: return "Timed out: clear-to-send off for " + s;
    default: return "Timed out: the line took no byte for " + s;
    }
}

}  // namespace kestrow
