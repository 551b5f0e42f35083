/* Told for platforms that show no live progress (MS-DOS): the messages say it all. */
#include "../download/kestrow.h"

void Told(int event, uint32_t value, int answer)
{
    (void)event;
    (void)value;
    (void)answer;
}
