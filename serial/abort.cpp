#include <stdio.h>
#include <stdlib.h>

#include "rsdrv.h"
#include "status.h"

void RSabort(const char *msg)
{
    /* The line is left as it is (RTS stays up when RSgetch was waiting) and the key unread. */
    printf("%s", msg);
    RSflush();
    if (fp != NULL) {
        fclose(fp);
        fp = NULL;
    }
    ReportEnd(ST_ABORTED);
    exit(ST_ABORTED);
}
