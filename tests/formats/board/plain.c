/* A program linked the host's way, by the compiler's own linker script: the first loadable
   segment holds the ELF and program headers, below the code. Only its layout matters. */
static const char greeting[] = "constants, then initialised data, then .bss";
int counter = 5;
short widths[8] = {1, 2, 3, 5, 8, 13, 21, 34};
int scratch[64];

void _start(void)
{
    const volatile char *p = greeting;
    for (;;) {
        counter += *p + widths[counter & 7];
        scratch[counter & 63] = counter;
        if (*++p == '\0')
            p = greeting;
    }
}
