! A function of more than a thousand labels, the size of an interpreter's
! dispatch loop: conditional adds over a table, calls, stores, a loop, a
! switch and floating point in both precisions. Its checksums are written
! out at the end; the run is compared with qemu-sh4 byte for byte. ROWS
! sets its size: 8 * ROWS conditional adds of 8 instructions each.
#ifndef ROWS
#define ROWS 70
#endif
	.section .text
	.global	test_main
	.type	test_main, @function
test_main:
	sts.l	pr, @-r15
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov.l	r10, @-r15
	mov.l	.Lvalues, r8
	mov.l	.Lresults, r9
	bra	.Lstart
	nop
	.align	2
.Lvalues:	.long	values
.Lresults:	.long	results
.Lstart:
	mov	#0, r10		! sum of the positive values
	mov	#0, r0
	lds	r0, fpul
	float	fpul, dr4	! sum of every value in double precision
	.rept	8
	.rept	ROWS
	mov.l	@r8+, r1
	lds	r1, fpul
	float	fpul, dr2
	fadd	dr2, dr4
	cmp/pz	r1
	bf	1f
	add	r1, r10
1:
	.endr
	mov.l	4f, r1	! a call out every ROWS values
	jsr	@r1
	mov	r10, r4
	bra	5f
	nop
	.align	2
4:	.long	mix
5:
	mov.l	r0, @r9
	add	#4, r9
	.endr
	! A counted loop and a switch on the low bits of the sum.
	mov	#100, r2
2:	add	r2, r10
	dt	r2
	bf	2b
	mov	r10, r0
	and	#3, r0
	mov	#3, r1
	cmp/hi	r1, r0
	bt	3f
	mov	r0, r1
	mova	.Ltab, r0
	mov.b	@(r0,r1), r1
	braf	r1
	nop
.Lbase:
	.align	2
.Ltab:
	.byte	.Lc0 - .Lbase, .Lc1 - .Lbase, .Lc2 - .Lbase, .Lc3 - .Lbase
	.align	1
.Lc0:	bra	3f
	add	#1, r10
.Lc1:	bra	3f
	add	#2, r10
.Lc2:	bra	3f
	add	#3, r10
.Lc3:	add	#4, r10
3:	mov.l	r10, @r9
	add	#4, r9
	! The double sum as an integer, and as a single.
	ftrc	dr4, fpul
	sts	fpul, r1
	mov.l	r1, @r9
	add	#4, r9
	fcnvds	dr4, fpul
	sts	fpul, r1
	mov.l	r1, @r9
	mov.l	.Lresults2, r4
	mov.l	.Lout, r1
	jsr	@r1
	mov	#44, r5		! 11 results
	mov.l	@r15+, r10
	mov.l	@r15+, r9
	mov.l	@r15+, r8
	lds.l	@r15+, pr
	rts
	mov	#0, r0
	.align	2
.Lresults2:	.long	results
.Lout:	.long	out
	.size	test_main, . - test_main

! r0 = r4 * 33 + 7, leaving what a callee may change changed.
	.type	mix, @function
mix:
	mov	r4, r0
	shll2	r0
	shll2	r0
	shll	r0
	add	r4, r0
	add	#7, r0
	mov	#-1, r1
	mov	#-1, r2
	rts
	mov	#-1, r3
	.size	mix, . - mix

	.section .data
	.align	2
values:
	.set	v, 12345
	.rept	8 * ROWS
	.set	v, (v * 1103515245 + 12345) & 0xFFFFFFFF
	.long	v - 0x80000000
	.endr

	.section .bss
	.align	4
results:
	.space	64
