/* A program for a board without an operating system: it copies its initialised data from
   flash to RAM, clears .bss and runs. Only its layout matters to the tests. */
extern unsigned char _data[], _edata[], _data_load[], _bss[], _ebss[];

static const char table[] = "Constants that stay in flash: the download must place them right after the code, "
                            "and the initialised data right after them, at the addresses the linker chose for "
                            "loading, which are not the addresses the program runs them at. 0123456789abcdef";

unsigned int counter = 0x12345678u;
unsigned short widths[8] = {1, 2, 3, 5, 8, 13, 21, 34};
char message[] = "initialised data, stored after the code and copied to RAM at start";
unsigned int scratch[64];

__attribute__((section(".text.start"), used)) void _start(void)
{
    /* The symbols mark places, not objects: their distances are taken as numbers. */
    unsigned long data_len = (unsigned long)_edata - (unsigned long)_data;
    unsigned long bss_len = (unsigned long)_ebss - (unsigned long)_bss;
    volatile unsigned char *d = _data;
    const volatile unsigned char *s = _data_load;
    for (unsigned long i = 0; i < data_len; i++)
        d[i] = s[i];
    for (unsigned long i = 0; i < bss_len; i++)
        ((volatile unsigned char *)_bss)[i] = 0;
    for (;;) {
        counter += (unsigned char)table[counter % (sizeof table - 1)] + widths[counter & 7];
        scratch[counter & 63] = counter;
        message[counter % (sizeof message - 1)]++;
    }
}
