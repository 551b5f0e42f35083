#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

constexpr unsigned VALUE_MAX = 127;  // longer than any SET line

uint8_t peek(uint16_t seg, uint16_t off)
{
    uint8_t v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(seg), "r"((uint32_t)off));
    return v;
}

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
bool hex_prefix(const char *s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit(s[2]) < 16; }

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

// NAME in the program's copy of the environment, whose segment the PSP keeps at 2Ch.
char *getenv(const char *name)
{
    static char value[VALUE_MAX + 1];
    uint16_t env;
    asm("movw 0x2c, %w0" : "=r"(env));  // a .COM's DS is its PSP
    for (uint16_t at = 0; peek(env, at) != 0;) {
        const char *n = name;
        while (*n != '\0' && peek(env, at) == (uint8_t)*n)
            at++, n++;
        bool found = *n == '\0' && peek(env, at) == '=';
        at += found;
        unsigned len = 0;
        for (uint8_t c; (c = peek(env, at)) != 0; at++, len++)
            if (found && len < VALUE_MAX)
                value[len] = (char)(c < 0x20 || c == 0x7F ? '?' : c);
        at++;
        if (found) {
            // A value cut short would be read as another: "..." ends it, which no rule takes.
            if (len > VALUE_MAX)
                value[VALUE_MAX - 3] = value[VALUE_MAX - 2] = value[VALUE_MAX - 1] = '.';
            value[len < VALUE_MAX ? len : VALUE_MAX] = '\0';
            return value;
        }
    }
    return nullptr;
}
