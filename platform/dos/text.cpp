/* DOS's console shows every byte from 0x80 up as a glyph of its code page: only the C0
   controls and DEL act on it (ESC on ANSI.SYS). */
#include "../../download/text.h"

unsigned TextUnit(const char *s, int *plain)
{
    unsigned char c = (unsigned char)s[0];

    *plain = c >= 0x20 && c != 0x7F;
    return c != 0;
}
