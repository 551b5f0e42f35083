// ParseAddress against a conversion written from its rules alone, on any text.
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

uint32_t by_the_rules(const char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r')
        s++;
    if (*s == '-')
        return 0;
    if (*s == '+')
        s++;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_digit(s[2]) >= 0)
        s += 2;
    uint64_t v = 0;
    for (; hex_digit(*s) >= 0; s++) {
        v = v * 16 + (uint64_t)hex_digit(*s);
        if (v > 0xFFFFFFFFu)
            return 0xFFFFFFFFu;
    }
    return (uint32_t)v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();  // a command-line argument ends at its first NUL
    if (ParseAddress(s) != by_the_rules(s))
        std::abort();
    return 0;
}
