! Single-precision vector work for the translator benchmark, run with PR = 0
! and SZ = 0 (FPSCR 0x00040001, round toward zero, denormals as zero) as the
! title runs. Every round builds a rotation matrix from two FSCA angles,
! loads it into XMTRX through FRCHG, then for every vertex transforms the
! position and the normal with FTRV, moves the position by an FSCA wave,
! stores it, takes its length with FIPR and FSQRT and lights the normal
! with FIPR. Prints a hash of the per-round sums and a hash of the last
! round's positions. bench/translator/bench_vector_native.cpp does the same
! work in C++ and must print the same line.
	.section .text
	.global	_start
	.type	_start, @function
_start:
	mov.l	.Lstack, r15
	mov.l	.Lfpscr, r0
	lds	r0, fpscr
	mov.l	.Lmain, r1
	jsr	@r1
	nop
	mov	r0, r4
	mov	#1, r3
	trapa	#0x17
	.align	2
.Lstack:	.long	stack_top
.Lfpscr:	.long	0x00040001
.Lmain:		.long	vector_main
	.size	_start, . - _start

	.global	vector_main
	.type	vector_main, @function
vector_main:
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov.l	r10, @-r15
	mov.l	r11, @-r15
	mov.l	r12, @-r15
	mov.l	r13, @-r15
	mov.l	r14, @-r15
	sts.l	pr, @-r15
	mov.l	.Lverts, r11
	mov.l	.Lnormals, r12
	mov.l	.Lout, r13
	mov.l	.Lmatrix, r14
	! vertex i: ((i & 15) - 8, ((i >> 4) & 15) * 0.5, (i & 7) * 0.25 - 1, 1);
	! normal i: (sin, cos, 0.5, 0) of the angle i * 0xA0
	mova	.Linit_constants, r0
	fmov.s	@r0+, fr8
	fmov.s	@r0+, fr9
	fmov.s	@r0+, fr10
	mov	r11, r2
	mov	r12, r3
	mov	#0, r1
	mov	#0, r6
	mov.l	.Lnormal_step, r7
	mov.l	.Lcount, r5
.Linit:
	mov	r1, r0
	and	#15, r0
	lds	r0, fpul
	float	fpul, fr0
	fsub	fr10, fr0
	mov	r1, r0
	shlr2	r0
	shlr2	r0
	and	#15, r0
	lds	r0, fpul
	float	fpul, fr1
	fmul	fr8, fr1
	mov	r1, r0
	and	#7, r0
	lds	r0, fpul
	float	fpul, fr2
	fmul	fr9, fr2
	fldi1	fr3
	fsub	fr3, fr2
	add	#16, r2
	fmov.s	fr3, @-r2
	fmov.s	fr2, @-r2
	fmov.s	fr1, @-r2
	fmov.s	fr0, @-r2
	add	#16, r2
	lds	r6, fpul
	fsca	fpul, dr4
	fmov	fr8, fr6
	fldi0	fr7
	add	#16, r3
	fmov.s	fr7, @-r3
	fmov.s	fr6, @-r3
	fmov.s	fr5, @-r3
	fmov.s	fr4, @-r3
	add	#16, r3
	add	r7, r6
	add	#1, r1
	dt	r5
	bf	.Linit

	mov	#0, r8			! hash of the sums
	mov	#0, r10			! round
	mov.l	.Lrounds, r9
.Lround:
	! s1, c1 of round * 0x111; s2, c2 of round * 0x77 + 0x1000
	mov.l	.Lstep1, r2
	mul.l	r10, r2
	sts	macl, r1
	lds	r1, fpul
	fsca	fpul, dr4
	mov.l	.Lstep2, r2
	mul.l	r10, r2
	sts	macl, r1
	mov.l	.Lphase2, r2
	add	r2, r1
	lds	r1, fpul
	fsca	fpul, dr6
	! columns 0 and 1: (c1, s1 c2, s1 s2, 0), (-s1, c1 c2, c1 s2, 0)
	fmov	fr5, fr8
	fmov	fr4, fr9
	fmul	fr7, fr9
	fmov	fr4, fr10
	fmul	fr6, fr10
	fldi0	fr11
	fmov	fr4, fr12
	fneg	fr12
	fmov	fr5, fr13
	fmul	fr7, fr13
	fmov	fr5, fr14
	fmul	fr6, fr14
	fldi0	fr15
	mov	r14, r1
	add	#32, r1
	fmov.s	fr15, @-r1
	fmov.s	fr14, @-r1
	fmov.s	fr13, @-r1
	fmov.s	fr12, @-r1
	fmov.s	fr11, @-r1
	fmov.s	fr10, @-r1
	fmov.s	fr9, @-r1
	fmov.s	fr8, @-r1
	! columns 2 and 3: (0, -s2, c2, 0), (s1, 0.25, 4, 1)
	fldi0	fr8
	fmov	fr6, fr9
	fneg	fr9
	fmov	fr7, fr10
	fldi0	fr11
	fmov	fr4, fr12
	mova	.Lcolumn3, r0
	fmov.s	@r0+, fr13
	fmov.s	@r0+, fr14
	fldi1	fr15
	mov	r14, r1
	add	#64, r1
	fmov.s	fr15, @-r1
	fmov.s	fr14, @-r1
	fmov.s	fr13, @-r1
	fmov.s	fr12, @-r1
	fmov.s	fr11, @-r1
	fmov.s	fr10, @-r1
	fmov.s	fr9, @-r1
	fmov.s	fr8, @-r1
	! the matrix into the other bank: XMTRX
	mov	r14, r1
	frchg
	fmov.s	@r1+, fr0
	fmov.s	@r1+, fr1
	fmov.s	@r1+, fr2
	fmov.s	@r1+, fr3
	fmov.s	@r1+, fr4
	fmov.s	@r1+, fr5
	fmov.s	@r1+, fr6
	fmov.s	@r1+, fr7
	fmov.s	@r1+, fr8
	fmov.s	@r1+, fr9
	fmov.s	@r1+, fr10
	fmov.s	@r1+, fr11
	fmov.s	@r1+, fr12
	fmov.s	@r1+, fr13
	fmov.s	@r1+, fr14
	fmov.s	@r1+, fr15
	frchg
	! light direction in FV8, the length and light sums in FR12 and FR13
	mova	.Llight, r0
	fmov.s	@r0+, fr8
	fmov.s	@r0+, fr9
	fmov.s	@r0+, fr10
	fldi0	fr11
	fldi0	fr12
	fldi0	fr13
	mov	r11, r2
	mov	r12, r3
	mov	r13, r4
	mov.l	.Lcount, r5
	mov	r10, r6
	shll8	r6			! wave phase
	mov.l	.Lwave_step, r7
.Lvertex:
	fmov.s	@r2+, fr0
	fmov.s	@r2+, fr1
	fmov.s	@r2+, fr2
	fmov.s	@r2+, fr3
	ftrv	xmtrx, fv0
	fmov.s	@r3+, fr4
	fmov.s	@r3+, fr5
	fmov.s	@r3+, fr6
	fmov.s	@r3+, fr7
	ftrv	xmtrx, fv4
	lds	r6, fpul
	fsca	fpul, dr14
	add	r7, r6
	fmul	fr15, fr14
	fadd	fr14, fr1		! y += sin cos of the phase
	add	#16, r4
	fmov.s	fr3, @-r4
	fmov.s	fr2, @-r4
	fmov.s	fr1, @-r4
	fmov.s	fr0, @-r4
	add	#16, r4
	fldi0	fr3
	fipr	fv0, fv0		! squared length of the position
	fsqrt	fr3
	fadd	fr3, fr12
	fipr	fv8, fv4		! light . normal in FR7
	fldi0	fr6
	fcmp/gt	fr6, fr7
	bf	.Ldark
	fadd	fr7, fr13
.Ldark:
	dt	r5
	bf	.Lvertex
	flds	fr12, fpul
	sts	fpul, r1
	bsr	mix
	nop
	flds	fr13, fpul
	sts	fpul, r1
	bsr	mix
	nop
	add	#1, r10
	dt	r9
	bt	.Lrounds_done
	bra	.Lround
	nop
.Lrounds_done:

	! hash of the last positions
	mov	r8, r11
	mov	#0, r8
	mov	r13, r2
	mov.l	.Lwords, r5
.Lpositions:
	mov.l	@r2+, r1
	bsr	mix
	nop
	dt	r5
	bf	.Lpositions
	! "hash hash\n"
	mov.l	.Ltext, r4
	mov	r4, r2
	mov	r11, r1
	bsr	hex8
	nop
	mov	#32, r0
	mov.b	r0, @r2
	add	#1, r2
	mov	r8, r1
	bsr	hex8
	nop
	mov	#10, r0
	mov.b	r0, @r2
	mov	r4, r5
	mov	#18, r6
	mov	#1, r4
	mov	#4, r3
	trapa	#0x17
	mov	#0, r0
	lds.l	@r15+, pr
	mov.l	@r15+, r14
	mov.l	@r15+, r13
	mov.l	@r15+, r12
	mov.l	@r15+, r11
	mov.l	@r15+, r10
	mov.l	@r15+, r9
	rts
	mov.l	@r15+, r8
	.align	2
.Lverts:	.long	verts
.Lnormals:	.long	normals
.Lout:		.long	positions
.Lmatrix:	.long	matrix
.Ltext:		.long	text
.Lcount:	.long	256
.Lwords:	.long	1024
.Lrounds:	.long	3000
.Lnormal_step:	.long	0xA0
.Lwave_step:	.long	0x300
.Lstep1:	.long	0x111
.Lstep2:	.long	0x77
.Lphase2:	.long	0x1000
.Linit_constants:
	.long	0x3F000000		! 0.5
	.long	0x3E800000		! 0.25
	.long	0x41000000		! 8
.Lcolumn3:
	.long	0x3E800000		! 0.25
	.long	0x40800000		! 4
.Llight:
	.long	0x3EC00000		! 0.375
	.long	0x3F000000		! 0.5
	.long	0x3F400000		! 0.75
	.size	vector_main, . - vector_main

! r8 = r8 * 33 ^ r1
	.type	mix, @function
mix:
	mov	r8, r0
	shll2	r8
	shll2	r8
	shll	r8
	add	r0, r8
	rts
	xor	r1, r8
	.size	mix, . - mix

! Eight hex digits of r1 at r2, r2 advanced past them.
	.type	hex8, @function
hex8:
	mov.l	.Ldigits, r6
	mov	#8, r3
.Lhex:
	mov	r1, r0
	shlr16	r0
	shlr8	r0
	shlr2	r0
	shlr2	r0
	mov.b	@(r0, r6), r7
	mov.b	r7, @r2
	add	#1, r2
	shll2	r1
	shll2	r1
	dt	r3
	bf	.Lhex
	rts
	nop
	.align	2
.Ldigits:	.long	digits
	.size	hex8, . - hex8

	.section .rodata
digits:	.ascii	"0123456789abcdef"

	.section .bss
	.align	4
verts:		.space	4096
normals:	.space	4096
positions:	.space	4096
matrix:		.space	64
text:		.space	20
	.align	4
	.space	4096
stack_top:
