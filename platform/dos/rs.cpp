// The rs module on a PC: COM1's registers through the I/O port space.
#include "../../serial/rs.h"

#include <stdint.h>

void out_port(int port, int value)
{
    asm volatile("outb %b0, %w1" : : "a"((uint8_t)value), "Nd"((uint16_t)port));
}

int in_port(int port)
{
    uint8_t v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"((uint16_t)port));
    return v;
}
