# DIVCHK: tells the divisor latched in COM1's 8250 ("divisor XXXX" in hex), which a program
# that ended before it left there; the line control register is put back as it was.
    .code16
    .section .start, "ax", @progbits
    .globl _start
_start:
    movw    $0x3FB, %dx         # LCR
    inb     %dx, %al
    movb    %al, %bl
    orb     $0x80, %al          # DLAB
    outb    %al, %dx
    movw    $0x3F9, %dx         # DLM
    inb     %dx, %al
    movb    %al, %ah
    movw    $0x3F8, %dx         # DLL
    inb     %dx, %al
    movw    %ax, %si
    movw    $0x3FB, %dx
    movb    %bl, %al
    outb    %al, %dx
    movw    %si, %ax
    movw    $digits, %di
    movw    $4, %cx
1:  rolw    $4, %ax
    movw    %ax, %bx
    andw    $0x0F, %bx
    movb    hex(%bx), %dl
    movb    %dl, (%di)
    incw    %di
    loop    1b
    movw    $found, %dx
    movb    $0x09, %ah
    int     $0x21
    movw    $0x4C00, %ax
    int     $0x21

hex:     .ascii "0123456789ABCDEF"
found:   .ascii "divisor "
digits:  .ascii "0000\r\n$"

    .section .note.GNU-stack, "", @progbits
