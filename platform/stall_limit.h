/* KESTROW_TIMEOUT's rule, the same for every build that reads it: plain C, so that the MS-DOS
   runtime takes it too. */
#ifndef KESTROW_PLATFORM_STALL_LIMIT_H
#define KESTROW_PLATFORM_STALL_LIMIT_H

#include <stdint.h>

#define STALL_LIMIT_MAX_S 1000000L
#define STALL_LIMIT_RULE_TEXT "KESTROW_TIMEOUT must be seconds above 0 and up to 1000000, such as 10 or 2.5"

/* The limit in milliseconds (a fraction of one rounds up, never to 0); 0 for empty or unset
   (no limit); -1 for text that breaks the rule. Plain digits only: no sign, no exponent, no
   space, no "inf": what a script writes. 32 bits hold the largest limit. */
static inline int32_t stall_limit_ms(const char *text)
{
    int32_t whole = 0, ms, scale = 100;
    const char *p = text, *fraction;
    int rest = 0; /* digits past the millisecond */

    if (text == 0 || *text == '\0')
        return 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        whole = whole * 10 + (*p - '0');
        if (whole > STALL_LIMIT_MAX_S)
            return -1;
    }
    if (p == text)
        return -1;
    ms = whole * 1000;
    if (*p == '.') {
        fraction = ++p;
        for (; *p >= '0' && *p <= '9'; p++) {
            if (scale > 0)
                ms += (*p - '0') * scale;
            else if (*p != '0')
                rest = 1;
            scale /= 10;
        }
        if (p == fraction)
            return -1;
        ms += rest;
    }
    if (*p != '\0' || ms <= 0 || ms > STALL_LIMIT_MAX_S * 1000)
        return -1;
    return ms;
}

#endif
