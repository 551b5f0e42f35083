# SYNC: the fault matrix's step from one download to the next in one DOSBox session, which
# has one nullmodem connection for all of them. KESTROW never raises DTR, so DTR is free to
# say "this download is over": SYNC raises it and waits for DSR, which the matrix raises once
# the next board is on the line; then it drops DTR and waits for DSR to fall again, so that
# the next download starts with DSR off (KEYTSR presses its key when DSR rises).
# The receiver is emptied as it waits: DOSBox reads a line state only when it has room.
    .code16
    .section .start, "ax", @progbits
    .globl _start
_start:
    movb    $0x01, %bl              # DTR
    call    set_dtr
1:  call    drain
    testb   $0x20, %al              # DSR
    jz      1b
    xorb    %bl, %bl
    call    set_dtr
2:  call    drain
    testb   $0x20, %al
    jnz     2b
    movw    $0x4C00, %ax
    int     $0x21

set_dtr:
    movw    $0x3FC, %dx             # MCR
    inb     %dx, %al
    andb    $0xFE, %al
    orb     %bl, %al
    outb    %al, %dx
    ret

# Reads and drops a received byte, if any; returns MSR in AL.
drain:
    movw    $0x3FD, %dx             # LSR
    inb     %dx, %al
    testb   $0x01, %al
    jz      3f
    movw    $0x3F8, %dx
    inb     %dx, %al
3:  movw    $0x3FE, %dx             # MSR
    inb     %dx, %al
    ret

    .section .note.GNU-stack, "", @progbits
