#include "kestrow.h"

#include "../serial/rsdrv.h"

int ConectCheck(const char *id)
{
    RSputch(id[0]);
    RSputch(id[1]);
    RSputch(id[2]);
    return RSgetch() != 0;
}

int SendLongData(uint32_t dat)
{
    RSputch((char)(dat >> 24));
    RSputch((char)(dat >> 16));
    RSputch((char)(dat >> 8));
    RSputch((char)dat);
    return RSgetch() != 0;
}

int PacketWrite(unsigned chlen, unsigned sum, const char *buf)
{
    unsigned i;

    chlen &= 0xFF;
    RSputch((char)chlen);
    RSputch((char)(sum & 0xFF));
    for (i = 0; i < chlen; i++) {
        if (kbhit())
            RSabort("exit:PacketWrite()\n");
        RSputch(buf[i]);
    }
    return (signed char)RSgetch();
}
