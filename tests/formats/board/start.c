/* A program for a board without an operating system: it copies its initialised data from
   flash to RAM, clears .bss and runs. Only its layout matters to the tests. */
extern unsigned char _data[], _edata[], _data_load[], _bss[], _ebss[];

static const char table[] =
    "Constants that stay in flash: the download must place them right after the code, "
    "and the initialised data right after them, at the addresses the linker chose for "
    "loading, which are not the addresses the program runs them at. 0123456789abcdef";

unsigned int counter = 0x12345678u;
unsigned short widths[8] = {1, 2, 3, 5, 8, 13, 21, 34};
char message[] = "initialised data, stored after the code and copied to RAM at start";
unsigned int scratch[64];

__attribute__((section(".text.start"), used)) void _start(void)
{
    volatile unsigned char *d = _data;
    const volatile unsigned char *s = _data_load;
    while (d < _edata)
        *d++ = *s++;
    for (d = _bss; d < _ebss; d++)
        *d = 0;
    for (;;) {
        counter += (unsigned char)table[counter % (sizeof table - 1)] + widths[counter & 7];
        scratch[counter & 63] = counter;
        message[counter % (sizeof message - 1)]++;
    }
}
