# KEYTSR [XXXX]: stays resident and, at the first timer tick that finds COM1's DSR on, puts the
# key XXXX (scan code and character in hex; default 256B, a 'k') into the BIOS keyboard buffer,
# as if it had been typed. The tests' board raises DSR at the moment a person would press a key.
    .code16
    .section .start, "ax", @progbits
    .globl _start
_start:
    jmp     install

tick:
    cmpb    $0, %cs:pressed
    jne     1f
    pushw   %ax
    pushw   %cx
    pushw   %dx
    movw    $0x3FE, %dx
    inb     %dx, %al
    testb   $0x20, %al
    jz      2f
    movb    $1, %cs:pressed
    movw    %cs:key, %cx
    movb    $0x05, %ah
    int     $0x16
2:  popw    %dx
    popw    %cx
    popw    %ax
1:  ljmp    *%cs:next

next:    .word 0, 0
key:     .word 0x256B
pressed: .byte 0
resident_end:

install:
    movw    $0x82, %si              # the tail after its leading blank
    movb    (0x80), %cl
    cmpb    $5, %cl
    jb      3f
    xorw    %bx, %bx
    movw    $4, %cx
4:  lodsb
    subb    $'0', %al
    cmpb    $9, %al
    jbe     5f
    andb    $0xDF, %al              # a-f as A-F
    subb    $('A' - '0' - 10), %al
5:  shlw    $4, %bx
    orb     %al, %bl
    loop    4b
    movw    %bx, key
3:  movw    $0x351C, %ax
    int     $0x21
    movw    %bx, next
    movw    %es, next + 2
    movw    $0x251C, %ax
    movw    $tick, %dx
    int     $0x21
    movw    $((resident_end - _start + 0x100 + 15) / 16), %dx  # with the PSP
    movw    $0x3100, %ax
    int     $0x21

    .section .note.GNU-stack, "", @progbits
