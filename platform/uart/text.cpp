#include "text.h"

#include "../../download/text.h"

// A terminal here reads UTF-8: a byte that starts no character, and the C1 controls, are
// no more plain than the C0 ones.
unsigned TextUnit(const char *s, int *plain)
{
    const unsigned char *p = (const unsigned char *)s;
    unsigned char c = p[0], lo = 0x80, hi = 0xBF;
    unsigned tail = 0, i;

    *plain = 0;
    if (c < 0x80) {
        *plain = c >= 0x20 && c != 0x7F;
        return c != 0;
    }
    if (c >= 0xC2 && c <= 0xF4)
        tail = 1u + (c >= 0xE0) + (c >= 0xF0);
    /* The first byte after the lead keeps out overlong forms, surrogates and code points
       past U+10FFFF. */
    if (c == 0xE0)
        lo = 0xA0;
    else if (c == 0xED)
        hi = 0x9F;
    else if (c == 0xF0)
        lo = 0x90;
    else if (c == 0xF4)
        hi = 0x8F;
    if (tail == 0 || p[1] < lo || p[1] > hi)
        return 1;
    for (i = 2; i <= tail; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 1;
    /* C2 80 to C2 9F are U+0080 to U+009F, the C1 controls: whole, and still not plain. */
    *plain = !(c == 0xC2 && p[1] < 0xA0);
    return tail + 1;
}

namespace kestrow {

std::string printable(const std::string &text)
{
    std::string shown;
    const char *s = text.c_str();
    const char *end = s + text.size();
    // A NUL inside the string ends TextUnit's walk but not the text: it is a control too.
    while (s < end) {
        int plain = 0;
        unsigned n = TextUnit(s, &plain);
        if (n == 0) {
            shown += '?';
            s++;
        } else {
            shown.append(plain ? std::string(s, n) : std::string("?"));
            s += n;
        }
    }
    return shown;
}

}  // namespace kestrow
