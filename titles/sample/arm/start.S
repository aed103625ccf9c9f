@ The sound driver's vectors and start-up, linked at sound RAM offset 0.
@ The FIQ is timer A, the driver's tempo: it clears timer A's pending bit,
@ reloads the count, counts the tick in the status block and acknowledges;
@ it uses only the banked r8-r12, so it needs no stack.
#include "sound_abi.h"
#include "driver.h"

    .section .text.start, "ax"
    .global _vectors
_vectors:
    b reset                    @ 0x00 reset
    b .                        @ 0x04 undefined
    b .                        @ 0x08 software interrupt
    b .                        @ 0x0c prefetch abort
    b .                        @ 0x10 data abort
    b .                        @ 0x14 reserved
    b .                        @ 0x18 IRQ (never enabled)
fiq:                           @ 0x1c
    mov r8, #0x800000          @ the register window
    add r8, r8, #0x2800
    mov r9, #0x40
    str r9, [r8, #0xA4]        @ SCIRE: timer A served
    mov r9, #(TEMPO_TACTL & 0xFF00)
    orr r9, r9, #(TEMPO_TACTL & 0xFF)
    str r9, [r8, #0x90]        @ TACTL/TIMA: same prescaler, count reloaded
    mov r10, #SOUND_STATUS
    ldr r11, [r10, #(SOUND_STATUS_TICKS - SOUND_STATUS)]
    add r11, r11, #1
    str r11, [r10, #(SOUND_STATUS_TICKS - SOUND_STATUS)]
    add r12, r8, #0x500        @ 0x2D00
    mov r9, #1
    str r9, [r12, #4]          @ 0x2D04: acknowledge
    subs pc, lr, #4
reset:
    mov sp, #SOUND_STACK_TOP   @ supervisor mode, interrupts masked
    ldr r0, =__bss_start
    ldr r1, =__bss_end
    mov r2, #0
1:  cmp r0, r1
    strlo r2, [r0], #4
    blo 1b
    bl sound_main
2:  b 2b
    .ltorg
