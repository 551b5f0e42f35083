#include "kestrow.h"

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Strict, because a mistyped address is loaded where the board's memory starts ("zz" once
   went to 0, "10000g" to 0x10000): the whole argument must be the number. */
int ParseAddress(const char *s, uint32_t *adrs)
{
    uint32_t v = 0;
    int d, n = 0;

    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    if (*s == '+')
        s++;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    for (; (d = hex_digit(*s)) >= 0; s++, n++) {
        if (v > 0x0FFFFFFFUL)
            return 0; /* a fifth hex digit past 28 bits: wider than 32 */
        v = (v << 4) | (uint32_t)d;
    }
    if (*s == 'h' || *s == 'H')
        s++; /* 10000h, as DOS-era tools write hex */
    if (n == 0 || *s != '\0')
        return 0;
    *adrs = v;
    return 1;
}

/* Plain digits only: "115k" or "9600 " is a typing slip, never a rate to guess at. */
long ParseRate(const char *s)
{
    long v = 0;

    if (*s == '\0')
        return 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > RATE_MAX)
            return 0;
    }
    return *s == '\0' && v >= RATE_MIN ? v : 0;
}
