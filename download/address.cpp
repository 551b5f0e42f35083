#include <stdlib.h>

#include "kestrow.h"

uint32_t ParseAddress(const char *s)
{
    unsigned long v;

    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    if (*s == '-')
        return 0; /* strtoul would negate it */
    v = strtoul(s, NULL, 16);
    /* Where long is wider than 32 bits, strtoul takes up to 16 digits. */
    if ((v >> 16) >> 16)
        return 0xFFFFFFFFUL;
    return (uint32_t)v;
}
