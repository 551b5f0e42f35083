#include "tally.h"

#include "../../download/kestrow.h"

namespace kestrow {

void Tally::told(int event, uint32_t value, int answer)
{
    switch (event) {
    case TOLD_SIZE:
        size = value;
        blocks = value / BLOCK_LEN + (value % BLOCK_LEN != 0);
        break;
    case TOLD_PHASE: phase = (int)value; break;
    case TOLD_HEADER:
        if (value < 3)
            refused[value] = answer == 0;
        break;
    case TOLD_BLOCK:
        if (answer == BLOCK_OK_ID)
            accepted++;
        else
            resends++;
        break;
    default: break;
    }
}

}  // namespace kestrow
