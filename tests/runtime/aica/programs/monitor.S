@ The interpreter's side of the guest interface, linked at address 0: vectors,
@ a reset that drops to USR mode at 0x10000, and a system call that hands
@ r0, r1, r2 and r7 to the test bus through its register window.
    .text
    .global _vectors
_vectors:
    b reset
    b undefined
    b syscall
    b .
    b .
    b .
    b .
    b .
reset:
    mov sp, #0x8000
    msr cpsr_c, #0x10
    mov pc, #0x10000
syscall:
    stmfd sp!, {r12}
    mov r12, #0x800000
    add r12, r12, #0x7000
    stmia r12, {r0, r1, r2, r7}
    ldmfd sp!, {r12}
    movs pc, lr
undefined:
    sub r0, lr, #4
    mov r7, #0xDE00
    add r7, r7, #0xAD
    mov r12, #0x800000
    add r12, r12, #0x7000
    stmia r12, {r0, r1, r2, r7}
1:  b 1b
