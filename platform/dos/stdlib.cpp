#include <limits.h>
#include <stdlib.h>

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The digit's value in any base up to 36, or 36 for a character that is no digit.
unsigned digit(char c)
{
    if (c >= '0' && c <= '9')
        return (unsigned)(c - '0');
    if (c >= 'a' && c <= 'z')
        return (unsigned)(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z')
        return (unsigned)(c - 'A' + 10);
    return 36;
}

// A 0x prefix counts only when a hex digit follows it; "0x" alone is the number 0.
bool hex_prefix(const char *s)
{
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit(s[2]) < 16;
}

}  // namespace

unsigned long strtoul(const char *s, char **end, int base)
{
    const char *p = s;
    while (space(*p))
        p++;
    bool minus = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if ((base == 0 || base == 16) && hex_prefix(p)) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }

    const char *first = p;
    unsigned long v = 0;
    bool over = false;
    for (unsigned d; base >= 2 && base <= 36 && (d = digit(*p)) < (unsigned)base; p++) {
        if (v > (ULONG_MAX - d) / (unsigned long)base)
            over = true;
        v = v * (unsigned long)base + d;
    }
    if (end != nullptr)
        *end = const_cast<char *>(p == first ? s : p);
    if (over)
        return ULONG_MAX;
    return minus ? 0UL - v : v;
}
