#ifndef KESTROW_SERIAL_RS_H
#define KESTROW_SERIAL_RS_H

/* Byte access to the I/O port space, where COM1's 8250 UART lives. */
void out_port(int port, int value);
int in_port(int port);

/* COM1's registers. */
#define RS_BASE 0x3F8
#define RS_DATA (RS_BASE + 0) /* THR on write, RBR on read; divisor low with DLAB */
#define RS_DLM (RS_BASE + 1)  /* divisor latch high byte, with DLAB */
#define RS_LCR (RS_BASE + 3)  /* line control */
#define RS_MCR (RS_BASE + 4)  /* modem control */
#define RS_LSR (RS_BASE + 5)  /* line status */
#define RS_MSR (RS_BASE + 6)  /* modem status */

#define LCR_DLAB 0x80 /* divisor latch access */
#define LCR_8N1 0x03  /* 8 data bits, no parity, 1 stop bit */

#define MCR_DTR 0x01
#define MCR_RTS 0x02
#define MCR_OUT2 0x08

#define LSR_DR 0x01   /* a received byte is waiting */
#define LSR_THRE 0x20 /* the transmitter holding register can take a byte */

#define MSR_CTS 0x10

#endif
