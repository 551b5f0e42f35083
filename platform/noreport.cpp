/* The run report's hooks for platforms that write none (MS-DOS): nothing to do, and nothing
   to put back at the end. */
#include <stdlib.h>

#include "../download/kestrow.h"
#include "../download/status.h"

void ReportStart(const char *path, uint32_t ld_adrs, uint32_t flen, long bps)
{
    (void)bps;
    (void)path;
    (void)ld_adrs;
    (void)flen;
}

void EndRun(int status) { exit(status); }
