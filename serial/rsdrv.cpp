#include "rsdrv.h"

#include <stdint.h>

#include "../download/status.h"
#include "rs.h"

void RSinit(long bps)
{
    /* 115200 is the UART's clock over 16: a rate it does not divide exactly would be another
       rate on the wire (56000 would run at 57600). */
    long r = bps > 0 ? 115200L / bps : 0;

    if (r == 0 || r * bps != 115200L) {
        printf("Can not open port COM1: no 8250 divisor gives %ld bit/s\n", bps);
        EndRun(ST_IOERR);
    }

    out_port(RS_LCR, LCR_DLAB);
    out_port(RS_DATA, (int)(r & 0xFF));
    out_port(RS_DLM, (int)(r >> 8));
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
