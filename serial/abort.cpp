#include <stdio.h>

#include "../download/status.h"
#include "rsdrv.h"

void RSabort(const char *msg)
{
    /* The line is left as it is (RTS stays up when RSgetch was waiting) and the key unread. */
    printf("%s", msg);
    if (fp != NULL) {
        fclose(fp);
        fp = NULL;
    }
    EndRun(ST_ABORTED);
}
