#include "stall.h"

namespace kestrow {

const char STALL_LIMIT_RULE[] = "KESTROW_TIMEOUT must be seconds above 0 and up to 1000000, such as 10 or 2.5";

int64_t parse_stall_limit(const char *text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    // Plain digits only: no sign, no exponent, no space, no "inf": what a script writes.
    int64_t whole = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        whole = whole * 10 + (*p - '0');
        if (whole > STALL_LIMIT_MAX_S)
            return -1;
    }
    if (p == text)
        return -1;
    int64_t ms = whole * 1000;
    if (*p == '.') {
        const char *fraction = ++p;
        int64_t scale = 100;
        bool rest = false;  // digits past the millisecond
        for (; *p >= '0' && *p <= '9'; p++) {
            if (scale > 0)
                ms += (*p - '0') * scale;
            else if (*p != '0')
                rest = true;
            scale /= 10;
        }
        if (p == fraction)
            return -1;
        ms += rest ? 1 : 0;
    }
    if (*p != '\0' || ms <= 0 || ms > STALL_LIMIT_MAX_S * 1000)
        return -1;
    return ms;
}

std::string printable(const char *text)
{
    std::string s = text;
    for (char &c : s)
        if ((unsigned char)c < 0x20 || c == 0x7F)
            c = '?';
    return s;
}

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

std::string stall_message(Stalled what, int64_t limit_ms)
{
    std::string s = seconds_text(limit_ms) + " s";
    switch (what) {
    case Stalled::Answer:
        return "Timed out: no answer from the board in " + s;
    case Stalled::Cts:
        return "Timed out: clear-to-send off for " + s;
    default:
        return "Timed out: the line took no byte for " + s;
    }
}

}  // namespace kestrow
