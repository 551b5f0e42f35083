# Entry of the .COM. DOS jumps to offset 0x100 with CS = DS = ES = SS and SP near the top of the
# segment; the C++ code is 32-bit code run in real mode and returns with retl.
    .code16
    .section .start, "ax", @progbits
    .globl _start
_start:
    cld
    call    need_386
    movzwl  %sp, %esp               # that code addresses the stack through ESP
    movw    $__bss_start, %di       # DOS leaves memory as it was
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb
    movw    $0x2523, %ax            # DOS puts the old handler back when the program ends
    movw    $on_break, %dx
    int     $0x21
    movw    $__init_array_start, %si
1:  cmpw    $__init_array_end, %si
    jae     2f
    movl    (%si), %eax
    calll   *%eax
    addw    $4, %si
    jmp     1b
2:  calll   dos_args
    pushl   $dos_argv
    pushl   %eax
    calll   main
    pushl   %eax
    calll   exit

# Without a handler of its own, DOS ends the program at Ctrl-C or Ctrl-Break with ERRORLEVEL 0,
# as if the download had succeeded. Here they are key presses like any other: the next kbhit
# reports one, and the wait ends through the keyboard abort.
on_break:
    movb    $1, %cs:dos_break
    iret

# An 8086 keeps FLAGS bits 12-15 set and a 286 in real mode keeps bits 12-14 clear; only a 386
# or later lets them change.
need_386:
    pushfw
    popw    %cx
    movw    %cx, %ax
    andw    $0x0FFF, %ax
    pushw   %ax
    popfw
    pushfw
    popw    %ax
    andw    $0xF000, %ax
    cmpw    $0xF000, %ax
    je      old_cpu
    movw    %cx, %ax
    orw     $0x7000, %ax
    pushw   %ax
    popfw
    pushfw
    popw    %ax
    pushw   %cx
    popfw
    testw   $0x7000, %ax
    jz      old_cpu
    ret
old_cpu:
    movw    $old_cpu_text, %dx
    movb    $0x09, %ah
    int     $0x21
    movw    $0x4C04, %ax
    int     $0x21

old_cpu_text:
    .ascii  "KESTROW needs a 386 or later\r\n$"

    .section .note.GNU-stack, "", @progbits
