! A function at the link address 0x0C010000 that keeps its arguments in a
! frame as gcc -O0 does (R14 a copy of R15, addresses formed from copies of
! R14) around a call through R7, and callees at 0x0C010100 + 0x100 * k,
! called directly by the frame tests. No start-up code.
	.section .text
	.global	frame_sum
	.type	frame_sum, @function
frame_sum:			! 0x000: r0 = r4 + r5 + r6, kept in the frame across a call of r7
	mov.l	r14, @-r15
	sts.l	pr, @-r15
	add	#-12, r15
	mov	r15, r14
	mov.l	r4, @r14
	mov.l	r5, @(4,r14)
	mov	r14, r1
	add	#8, r1
	mov.l	r6, @r1
	jsr	@r7
	nop
	mov.l	@r14, r0
	mov.l	@(4,r14), r1
	add	r1, r0
	mov.l	@(8,r14), r1
	add	r1, r0
	add	#12, r15
	lds.l	@r15+, pr
	rts
	mov.l	@r15+, r14
	.size	frame_sum, . - frame_sum

	.org	0x100
	.global	leaf
	.type	leaf, @function
leaf:				! 0x100
	rts
	nop
	.size	leaf, . - leaf

	.org	0x200
	.global	moves_r14
	.type	moves_r14, @function
moves_r14:			! 0x200: breaks the convention that calls keep R14
	rts
	add	#4, r14
	.size	moves_r14, . - moves_r14
