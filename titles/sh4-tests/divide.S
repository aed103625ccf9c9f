! Divide step sequences over a table of operand pairs: the shapes the
! translator computes at once (32 rounds of ROTCL and DIV1, unsigned and
! signed, in two register assignments; runs of DIV1 on one register) and
! runs it must leave to the steps (a divisor with low bits set, a remainder
! out of range). After each sequence one more DIV1 shows what Q and M were
! left as. Every register a sequence changes and T are stored and written
! out at the end. No divisor is zero: qemu-sh4 takes the subtraction of 0
! as borrowing, where the step does not (the instruction routines' tests
! cover zero divisors).
	.section .text
	.global	test_main
	.type	test_main, @function
test_main:
	sts.l	pr, @-r15
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov.l	.Lres, r14
	mova	.Lpairs, r0
	mov	r0, r8
	mov.l	.Lcount, r9

1:	! unsigned 32 / 32: dividend r1, divisor r0, remainder r2
	mov.l	@r8, r1
	mov.l	@(4,r8), r0
	mov	#0, r2
	div0u
	.rept	32
	rotcl	r1
	div1	r0, r2
	.endr
	movt	r3
	rotcl	r1
	mov.l	r1, @r14
	mov.l	r2, @(4,r14)
	mov.l	r3, @(8,r14)
	div1	r0, r2
	movt	r3
	mov.l	r2, @(12,r14)
	mov.l	r3, @(16,r14)
	add	#20, r14

	! signed 32 / 32 as libgcc's step routine: dividend r5, divisor r6,
	! high word r7
	mov.l	@r8, r5
	mov.l	@(4,r8), r6
	mov	#0, r4
	div0s	r4, r5
	subc	r7, r7
	subc	r4, r5
	div0s	r6, r7
	.rept	32
	rotcl	r5
	div1	r6, r7
	.endr
	rotcl	r5
	addc	r4, r5
	movt	r3
	mov.l	r5, @r14
	mov.l	r7, @(4,r14)
	mov.l	r3, @(8,r14)
	div1	r6, r7
	movt	r3
	mov.l	r7, @(12,r14)
	mov.l	r3, @(16,r14)
	add	#20, r14

	! 64 / 32 with the high word r10 = dividend XOR divisor, which is
	! often not below the divisor
	mov.l	@r8, r11
	mov.l	@(4,r8), r12
	mov	r11, r10
	xor	r12, r10
	div0u
	.rept	32
	rotcl	r11
	div1	r12, r10
	.endr
	rotcl	r11
	movt	r3
	mov.l	r11, @r14
	mov.l	r10, @(4,r14)
	mov.l	r3, @(8,r14)
	add	#12, r14

	! 16 steps on one register, the divisor's low half in the high half of
	! r6 (libgcc's 16-bit steps) with bit 16 set, unsigned and after DIV0S
	mov.l	@r8, r0
	mov.l	@(4,r8), r6
	shll16	r6
	mov.l	.Lbit16, r1
	or	r1, r6
	div0u
	.rept	16
	div1	r6, r0
	.endr
	movt	r3
	mov.l	r0, @r14
	mov.l	r3, @(4,r14)
	div1	r6, r0
	movt	r3
	mov.l	r0, @(8,r14)
	mov.l	r3, @(12,r14)
	mov.l	@r8, r0
	div0s	r6, r0
	.rept	16
	div1	r6, r0
	.endr
	movt	r3
	mov.l	r0, @(16,r14)
	mov.l	r3, @(20,r14)
	div1	r6, r0
	movt	r3
	mov.l	r0, @(24,r14)
	mov.l	r3, @(28,r14)
	add	#32, r14

	! 8 steps by the whole divisor, whose low bits are often set
	mov.l	@r8, r0
	mov.l	@(4,r8), r6
	div0s	r0, r6
	.rept	8
	div1	r6, r0
	.endr
	movt	r3
	mov.l	r0, @r14
	mov.l	r3, @(4,r14)
	add	#8, r14

	dt	r9
	bf/s	1b
	add	#8, r8

	mov.l	.Lres, r4
	mov	r14, r5
	sub	r4, r5
	mov.l	.Lout, r0
	jsr	@r0
	nop
	mov.l	@r15+, r9
	mov.l	@r15+, r8
	lds.l	@r15+, pr
	rts
	mov	#0, r0

	.align	2
.Lres:	.long	results
.Lout:	.long	out
.Lcount:	.long	(.Lpairs_end - .Lpairs) / 8
.Lbit16:	.long	0x00010000
.Lpairs:
	.long	100, 7
	.long	-100, 7
	.long	100, -7
	.long	-100, -7
	.long	0xFFFFFFFF, 3
	.long	0xFFFFFFFF, 0xFFFFFFFF
	.long	0x80000000, 0xFFFFFFFF
	.long	0x80000000, 1
	.long	0x7FFFFFFF, 0x80000000
	.long	0x80000000, 0x80000000
	.long	0, 5
	.long	1, 1
	.long	0x12345678, 0x9ABC
	.long	0x9ABCDEF0, 0x1234
	.long	0xFFFF, 0xFFFF
	.long	0x7FFF0000, 0x7FFF
	.long	0xDEADBEEF, 0x10001
	.long	0x55555555, 0xAAAAAAAA
	.long	0xC0000000, 0x40000001
	.long	0x00010000, 0x00000100
	.long	0x3B9AC9FF, 1000
	.long	-1, 2
	.long	-2, -1
	.long	0x0BADF00D, 0x8000
	.long	0xFFFE0001, 0xFFFF
.Lpairs_end:
	.size	test_main, . - test_main

	.section .bss
	.align	4
results:
	.space	4096
