@ A small sound driver for the chip tests, linked at address 0 of sound RAM.
@ At reset it sets the master volume, runs timer A from 0xF0 with its
@ interrupt at level 5 and enables FIQ; each FIQ clears timer A's pending
@ bit, reloads the count, stores the latched level at 0x1004, counts itself
@ at 0x1000 and acknowledges. The main loop counts its passes at 0x1008.
    .text
    .global _vectors
_vectors:
    b reset                    @ 0x00 reset
    b .                        @ 0x04 undefined
    b .                        @ 0x08 software interrupt
    b .                        @ 0x0c prefetch abort
    b .                        @ 0x10 data abort
    b .                        @ 0x14 reserved
    b .                        @ 0x18 IRQ (never raised)
fiq:                           @ 0x1c FIQ: r8-r14 are banked
    mov r8, #0x800000          @ the register window
    add r8, r8, #0x2800
    mov r9, #0x40
    str r9, [r8, #0xA4]        @ SCIRE: timer A served
    mov r9, #0xF0
    str r9, [r8, #0x90]        @ TACTL/TIMA: same prescaler, count 0xF0
    add r10, r8, #0x500        @ 0x2D00: interrupt level
    ldr r11, [r10]
    mov r12, #0x1000
    str r11, [r12, #4]
    ldr r9, [r12]
    add r9, r9, #1
    str r9, [r12]
    mov r9, #1
    str r9, [r10, #4]          @ 0x2D04: acknowledge
    subs pc, lr, #4
reset:
    mov r0, #0x800000
    add r0, r0, #0x2800
    mov r1, #0x0F
    str r1, [r0]               @ MVOL 15
    mov r1, #0xF0
    str r1, [r0, #0x90]        @ timer A: prescaler 0, count 0xF0
    mov r1, #0x40
    str r1, [r0, #0xA8]        @ SCILV0 bit 6
    mov r2, #0
    str r2, [r0, #0xAC]        @ SCILV1
    str r1, [r0, #0xB0]        @ SCILV2 bit 6: timer A at level 5
    str r1, [r0, #0x9C]        @ SCIEB: timer A
    msr cpsr_c, #0x13          @ SVC mode, IRQ and FIQ enabled
    mov r2, #0x1000
loop:
    ldr r3, [r2, #8]
    add r3, r3, #1
    str r3, [r2, #8]
    b loop
