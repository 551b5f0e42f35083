# KEYTSR MODE [XXXX]: a person at the keyboard, for the tests. It stays resident and acts once,
# when COM1's DSR is on: the tests' board raises DSR at the moment a key is to be pressed.
#   T  at a timer tick, puts the key XXXX (scan code and character in hex; default 256B, 'k')
#      into the BIOS keyboard buffer: a key pressed while the program waits;
#   W  does the same as the program writes to DOS: a key pressed while it is busy between waits;
#   C  at a timer tick, raises int 23h as DOS does when it sees Ctrl-C or Ctrl-Break.
    .code16
    .section .start, "ax", @progbits
    .globl _start
_start:
    jmp     install

tick:
    call    press
    ljmp    *%cs:next

dos_call:
    cmpb    $0x40, %ah
    jne     1f
    call    press
1:  ljmp    *%cs:next

press:
    pushfw
    cmpb    $0, %cs:pressed
    jne     2f
    pushw   %ax
    pushw   %cx
    pushw   %dx
    movw    $0x3FE, %dx
    inb     %dx, %al
    testb   $0x20, %al
    jz      3f
    movb    $1, %cs:pressed
    cmpb    $'C', %cs:mode
    jne     4f
    int     $0x23
    jmp     3f
4:  movw    %cs:key, %cx
    movb    $0x05, %ah
    int     $0x16
3:  popw    %dx
    popw    %cx
    popw    %ax
2:  popfw
    ret

next:    .word 0, 0
key:     .word 0x256B
mode:    .byte 'T'
pressed: .byte 0
resident_end:

install:
    movb    (0x82), %al
    andb    $0xDF, %al              # t, w, c as T, W, C
    movb    %al, mode
    cmpb    $6, (0x80)
    jb      5f
    movw    $0x84, %si
    xorw    %bx, %bx
    movw    $4, %cx
6:  lodsb
    subb    $'0', %al
    cmpb    $9, %al
    jbe     7f
    andb    $0xDF, %al              # a-f as A-F
    subb    $('A' - '0' - 10), %al
7:  shlw    $4, %bx
    orb     %al, %bl
    loop    6b
    movw    %bx, key
5:  movb    $0x1C, %al
    movw    $tick, %dx
    cmpb    $'W', mode
    jne     8f
    movb    $0x21, %al
    movw    $dos_call, %dx
8:  movb    $0x35, %ah              # keep the handler we go on to
    int     $0x21
    movw    %bx, next
    movw    %es, next + 2
    movb    $0x25, %ah
    int     $0x21
    movw    $((resident_end - _start + 0x100 + 15) / 16), %dx  # with the PSP
    movw    $0x3100, %ax
    int     $0x21

    .section .note.GNU-stack, "", @progbits
