@ Integer division helpers of the ARM EABI, returning with mov pc, lr.
@ __aeabi_uidivmod returns the quotient in r0 and the remainder in r1.
    .text
    .global __aeabi_uidiv, __aeabi_uidivmod, __aeabi_idiv, __aeabi_idivmod
__aeabi_uidiv:
__aeabi_uidivmod:
    mov r2, r1          @ divisor
    mov r1, r0          @ remainder
    mov r0, #0          @ quotient
    cmp r2, #0
    moveq pc, lr        @ division by zero: 0, remainder = dividend
    mov r3, #1
1:  cmp r2, #0x80000000
    cmpcc r2, r1
    movcc r2, r2, lsl #1
    movcc r3, r3, lsl #1
    bcc 1b
2:  cmp r1, r2
    subcs r1, r1, r2
    orrcs r0, r0, r3
    movs r3, r3, lsr #1
    movne r2, r2, lsr #1
    bne 2b
    mov pc, lr

__aeabi_idiv:
__aeabi_idivmod:
    stmfd sp!, {r4, r5, lr}
    eor r4, r0, r1      @ sign of the quotient
    mov r5, r0          @ sign of the remainder
    cmp r0, #0
    rsblt r0, r0, #0
    cmp r1, #0
    rsblt r1, r1, #0
    bl __aeabi_uidivmod
    cmp r4, #0
    rsblt r0, r0, #0
    cmp r5, #0
    rsblt r1, r1, #0
    ldmfd sp!, {r4, r5, pc}
