! FCNVDS (double to single) over a table of doubles under both rounding
! modes, with denormals flushed or kept; the FPUL bits of each conversion
! are written out and compared with qemu-sh4. Denormal double operands run
! with DN clear only (qemu does not treat them as zero under DN).
	.section .text
	.global	test_main
	.type	test_main, @function
test_main:
	sts.l	pr, @-r15
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov.l	r10, @-r15
	mov.l	.Lres, r8
	mova	.Lmodes, r0
	mov	r0, r9
	mov	#4, r10
.Lmode:
	mov.l	@r9+, r1
	lds	r1, fpscr
	mov.l	.Lnormals, r4
	mov	#17, r5		! doubles in the table, and with DN clear the two denormals
	swap.w	r1, r2
	mov	r2, r0
	tst	#4, r0
	bf	.Lloop
	add	#2, r5
.Lloop:
	fmov.s	@r4+, fr2	! high word
	fmov.s	@r4+, fr3
	fcnvds	dr2, fpul
	sts	fpul, r0
	mov.l	r0, @r8
	dt	r5
	bf/s	.Lloop
	add	#4, r8
	dt	r10
	bf	.Lmode
	mov.l	.Lfpscr, r1
	lds	r1, fpscr
	mov.l	.Lres, r4
	mov	r8, r5
	sub	r4, r5
	mov.l	.Lout, r1
	jsr	@r1
	nop
	mov.l	@r15+, r10
	mov.l	@r15+, r9
	mov.l	@r15+, r8
	lds.l	@r15+, pr
	rts
	mov	#0, r0
	.align	2
.Lres:	.long	results
.Lnormals:	.long	doubles
.Lout:	.long	out
.Lfpscr:	.long	0x00080000
.Lmodes:	.long	0x00080000, 0x00080001, 0x000C0000, 0x000C0001
	.size	test_main, . - test_main

	.section .data
	.align	3
doubles:
	.long	0x3ff00000, 0x00000000	! 1.0
	.long	0x3ff00000, 0x10001000	! just above halfway: up when nearest
	.long	0xbff00000, 0x10001000
	.long	0x3ff00000, 0x10000000	! halfway: to even
	.long	0x7e37e43c, 0x8800759c	! 1e300: infinity or the largest float
	.long	0xfe37e43c, 0x8800759c
	.long	0x47efffff, 0xf0000000	! halfway above the largest float
	.long	0x00000000, 0x00000000
	.long	0x80000000, 0x00000000
	.long	0x3fb99999, 0x9999999a	! 0.1
	.long	0xc19d6f34, 0x54800000	! -123456789.125
	.long	0x37a16c26, 0x2777579c	! 1e-40: a denormal float, or zero under DN
	.long	0xb7a16c26, 0x2777579c
	.long	0x358dee7a, 0x4ad4b81f	! 1e-50: zero
	.long	0x36a12081, 0x41e9900b	! 1.5e-45: the smallest denormal float
	.long	0x7ff00000, 0x00000000	! infinity
	.long	0x37f05563, 0xc4ffe223	! 3e-39
	.long	0x00000000, 0x00000001	! denormal doubles (DN clear only)
	.long	0x800fffff, 0xffffffff

	.section .bss
	.align	4
results:
	.space	512
