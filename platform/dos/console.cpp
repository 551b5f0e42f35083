#include "../../serial/rsdrv.h"
#include "dos.h"

// DOS answers without reading, so the key stays for whatever runs next. A Ctrl-C that DOS took
// while answering has already gone to the handler.
int kbhit(void)
{
    int key = dos_key_waiting();
    return key || dos_break;
}
