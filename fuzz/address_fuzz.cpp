// ParseAddress against a conversion written from its rules alone, on any text: the same
// numbers accepted, the same texts refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/kestrow.h"

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The rules: white space, an optional +, an optional 0x or 0X, hex digits (at least one), an
// optional h or H, and the end; a value that fits in 32 bits. Anything else is refused.
bool by_the_rules(const char *s, uint32_t &value)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r')
        s++;
    if (*s == '+')
        s++;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    uint64_t v = 0;
    bool digits = false;
    for (; hex_digit(*s) >= 0; s++) {
        v = v * 16 + (uint64_t)hex_digit(*s);
        if (v > 0xFFFFFFFFu)
            return false;
        digits = true;
    }
    if (*s == 'h' || *s == 'H')
        s++;
    if (!digits || *s != '\0')
        return false;
    value = (uint32_t)v;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();  // a command-line argument ends at its first NUL
    uint32_t want = 0, got = 0x5A5A5A5A;
    bool ok = by_the_rules(s, want);
    if (ParseAddress(s, &got) != (ok ? 1 : 0))
        std::abort();
    if (ok ? got != want : got != 0x5A5A5A5A)  // a refusal leaves the caller's value alone
        std::abort();
    return 0;
}
