@ Shared start-up: both machines start from the same registers and flags,
@ run test_main(results) and write the words it reports to standard output.
    .section .text.start, "ax"
    .global _start
_start:
    mov r0, #0
    mov r1, #0
    mov r2, #0
    mov r3, #0
    mov r4, #0
    mov r5, #0
    mov r6, #0
    mov r7, #0
    mov r8, #0
    mov r9, #0
    mov r10, #0
    mov r11, #0
    mov r12, #0
    mov lr, #0
    ldr sp, =stack_top
    msr cpsr_f, #0
    @ From here on both machines hold the same state (lockstep starts at 0x10040).
    .balign 64
    ldr r0, =results
    bl test_main
    mov r2, r0, lsl #2
    ldr r1, =results
    mov r0, #1
    mov r7, #4
    svc #0
    mov r0, #0
    mov r7, #1
    svc #0
1:  b 1b
    .ltorg

    .bss
    .balign 8
    .global results
results:
    .space 4096
stack:
    .space 16384
stack_top:
