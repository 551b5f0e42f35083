/* ShowProgress for platforms that show no live progress (MS-DOS): the messages say it all. */
#include "../download/kestrow.h"

void ShowProgress(uint32_t i, uint32_t pcktnum, uint32_t flen)
{
    (void)i;
    (void)pcktnum;
    (void)flen;
}
