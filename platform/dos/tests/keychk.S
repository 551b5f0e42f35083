# KEYCHK: tells whether a key waits in the BIOS keyboard buffer ("key XXXX": scan code and
# character in hex, or "no key") and takes it out, so that nothing else sees it.
    .code16
    .section .start, "ax", @progbits
    .globl _start
_start:
    movb    $0x01, %ah
    int     $0x16
    jz      none
    movb    $0x00, %ah
    int     $0x16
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
    jmp     2f
none:
    movw    $nothing, %dx
2:  movb    $0x09, %ah
    int     $0x21
    movw    $0x4C00, %ax
    int     $0x21

hex:     .ascii "0123456789ABCDEF"
found:   .ascii "key "
digits:  .ascii "0000\r\n$"
nothing: .ascii "no key\r\n$"

    .section .note.GNU-stack, "", @progbits
