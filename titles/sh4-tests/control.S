! Hand-written instruction and control-flow checks. Every result is stored
! into the results area and written out at the end; the run is compared
! with qemu-sh4 byte for byte.
	.section .text
	.global	test_main
	.type	test_main, @function
test_main:
	sts.l	pr, @-r15
	mov.l	.Lres, r14

	! 64-bit add and subtract with ADDC/SUBC, NEGC chains
	mov	#-1, r0
	mov	#0, r1
	mov	#1, r2
	mov	#0, r3
	clrt
	addc	r2, r0
	addc	r3, r1
	mov.l	r0, @r14
	mov.l	r1, @(4,r14)
	sett
	mov	#5, r4
	subc	r4, r4
	movt	r5
	mov.l	r4, @(8,r14)
	mov.l	r5, @(12,r14)
	mov	#0, r6
	clrt
	negc	r6, r7
	movt	r8
	mov.l	r7, @(16,r14)
	mov.l	r8, @(20,r14)
	add	#24, r14

	! dynamic shifts over a table of amounts
	mova	.Lshifts, r0
	mov	r0, r9
	mov	#8, r10
1:	mov.l	@r9+, r1
	mov.l	.Lsval, r2
	mov	r2, r3
	shad	r1, r2
	shld	r1, r3
	mov.l	r2, @r14
	mov.l	r3, @(4,r14)
	dt	r10
	bf/s	1b
	add	#8, r14

	! compare, swap, extract, rotate through T
	mov.l	.La, r1
	mov.l	.Lb, r2
	cmp/str	r1, r2
	movt	r0
	mov.l	r0, @r14
	swap.b	r1, r3
	swap.w	r1, r4
	xtrct	r2, r1
	mov.l	r3, @(4,r14)
	mov.l	r4, @(8,r14)
	mov.l	r1, @(12,r14)
	mov	#3, r5
	clrt
	rotcr	r5
	rotcr	r5
	movt	r6
	mov.l	r5, @(16,r14)
	mov.l	r6, @(20,r14)
	add	#24, r14

	! multiplies
	mov	#-1, r1
	mov	#-1, r2
	dmuls.l	r1, r2
	sts	mach, r3
	sts	macl, r4
	dmulu.l	r1, r2
	sts	mach, r5
	sts	macl, r6
	mov.l	.Lmw, r7
	mov	#2, r8
	muls.w	r7, r8
	sts	macl, r9
	mulu.w	r7, r8
	sts	macl, r10
	mov.l	r3, @r14
	mov.l	r4, @(4,r14)
	mov.l	r5, @(8,r14)
	mov.l	r6, @(12,r14)
	mov.l	r9, @(16,r14)
	mov.l	r10, @(20,r14)
	add	#24, r14

	! signed division step sequence: -100 / 7
	mov	#-100, r1
	mov	#7, r0
	mov	r1, r2
	rotcl	r2
	subc	r2, r2
	div0s	r0, r2
	.rept	32
	rotcl	r1
	div1	r0, r2
	.endr
	rotcl	r1
	addc	r2, r1
	mov.l	r1, @r14
	mov.l	r2, @(4,r14)
	add	#8, r14

	! MAC.L with S clear over a small vector
	clrmac
	mova	.Lvec, r0
	mov	r0, r4
	mov	r0, r5
	mac.l	@r4+, @r5+
	mac.l	@r4+, @r5+
	sts	mach, r1
	sts	macl, r2
	mov.l	r1, @r14
	mov.l	r2, @(4,r14)
	add	#8, r14

	! TAS.B on three bytes
	mov.l	.Ltasp, r0
	mov	r0, r4
	tas.b	@r4
	movt	r1
	add	#1, r4
	tas.b	@r4
	movt	r2
	add	#1, r4
	tas.b	@r4
	movt	r3
	mov.l	@r0, r5
	mov.l	r1, @r14
	mov.l	r2, @(4,r14)
	mov.l	r3, @(8,r14)
	mov.l	r5, @(12,r14)
	add	#16, r14

	! the jump-table switch over every index, one out of range
	mov	#0, r9
2:	mov	r9, r4
	bsr	switch_fn
	nop
	mov.l	r0, @r14
	add	#4, r14
	add	#1, r9
	mov	#6, r1
	cmp/hs	r1, r9
	bf	2b

	! JSR through a register that its slot overwrites
	mov.l	.Lleaf, r3
	jsr	@r3
	mov	#0, r3
	mov.l	r0, @r14
	mov.l	r3, @(4,r14)
	add	#8, r14

	! a call whose delay slot is also a branch target: after the call
	! returns, the slot must not run a second time
	mov	#0, r3
	mov	#1, r0
	cmp/eq	#0, r0
	bt	4f		! never taken; makes the slot a block start
	mov.l	.Lleaf, r1
	jsr	@r1
4:	add	#1, r3
	mov.l	r3, @r14
	add	#4, r14

	! a non-local return: the callee returns to its caller's caller
	mov.l	.Lskip, r1
	jsr	@r1
	nop
	bra	3f
	nop
	mov	#99, r0		! skipped: skip_fn returns to 3
3:	mov.l	r0, @r14
	add	#4, r14

	mov.l	.Lres, r4
	mov	r14, r5
	sub	r4, r5
	mov.l	.Lout, r0
	jsr	@r0
	nop
	lds.l	@r15+, pr
	rts
	mov	#0, r0

	.align	2
.Lres:	.long	results
.Lsval:	.long	0x80000010
.La:	.long	0x41424344
.Lb:	.long	0x00420000
.Lmw:	.long	0x0001ffff
.Lleaf:	.long	leaf_fn
.Lskip:	.long	skip_fn
.Lout:	.long	out
.Ltasp:	.long	tas_bytes
.Lshifts:
	.long	0, 32, 33, -1, -31, -32, -33, -64
.Lvec:	.long	0x12345678, -3
	.size	test_main, . - test_main

! int switch_fn(unsigned i): the compiler's jump-table shape
	.global	switch_fn
	.type	switch_fn, @function
switch_fn:
	mov	#4, r1
	cmp/hi	r1, r4
	bt	.Ldefault
	shll	r4
	mov	r4, r2
	mova	.Ltable, r0
	mov.w	@(r0,r2), r0
	braf	r0
	nop
.Lbase:
.Lcase0:
	rts
	mov	#10, r0
.Lcase1:
	rts
	mov	#11, r0
.Lcase2:
	mov	#12, r0
	rts
	add	#100, r0
.Ldefault:
	rts
	mov	#-1, r0
	.align	2
.Ltable:
	.word	.Lcase0 - .Lbase
	.word	.Lcase1 - .Lbase
	.word	.Lcase2 - .Lbase
	.word	.Lcase1 - .Lbase
	.word	.Lcase0 - .Lbase
	.size	switch_fn, . - switch_fn

	.global	leaf_fn
	.type	leaf_fn, @function
leaf_fn:
	rts
	mov	#42, r0
	.size	leaf_fn, . - leaf_fn

! Returns six bytes past its return address, to a branch target there.
	.global	skip_fn
	.type	skip_fn, @function
skip_fn:
	sts	pr, r1
	add	#6, r1
	lds	r1, pr
	rts
	mov	#7, r0
	.size	skip_fn, . - skip_fn

	.section .data
	.align	2
tas_bytes:
	.byte	0x00, 0x7f, 0x80, 0x01

	.section .bss
	.align	4
results:
	.space	1024
