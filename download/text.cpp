#include "text.h"

const char *ShownText(const char *s)
{
    static char shown[TEXT_SHOWN_MAX + 1];
    const char *p = s;
    unsigned n, k = 0, i;
    int plain, changed = 0;

    while ((n = TextUnit(p, &plain)) != 0) {
        changed |= !plain;
        if (k + n <= TEXT_SHOWN_MAX) {
            for (i = 0; i < n; i++)
                shown[k + i] = plain ? p[i] : '?';
            k += plain ? n : 1;
        }
        p += n;
    }
    shown[k] = '\0';
    return changed ? shown : s;
}
