#include "rsdrv.h"

#include <stdint.h>

#include "rs.h"
#include "../download/status.h"

void RSinit(long bps)
{
    /* 384 * 300 = 115200, the UART's clock over 16. */
    int16_t r = (int16_t)((int32_t)384 / ((int32_t)bps / 300));

    out_port(RS_LCR, LCR_DLAB);
    out_port(RS_DATA, r & 0xFF);
    out_port(RS_DLM, r >> 8);
    out_port(RS_LCR, LCR_8N1);
    out_port(RS_MCR, MCR_OUT2);
}

char RSputch(char c)
{
    for (;;) {
        if ((in_port(RS_MSR) & MSR_CTS) && (in_port(RS_LSR) & LSR_THRE)) {
            out_port(RS_DATA, (unsigned char)c);
            return c;
        }
        if (kbhit())
            RSabort("exit:RSputch()\n");
    }
}

char RSgetch(void)
{
    char c;

    out_port(RS_MCR, MCR_OUT2 | MCR_RTS);
    while (!(in_port(RS_LSR) & LSR_DR)) {
        if (kbhit())
            RSabort("exit:RSgetch()\n");
    }
    c = (char)in_port(RS_DATA);
    out_port(RS_MCR, MCR_OUT2);
    return c;
}

