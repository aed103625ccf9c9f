! Switches whose bound or index passes through the stack, in gcc -O2's
! shapes: the bound kept in a stack slot across a call on one of the paths
! to the compare (addressed from R15, and from a frame pointer), and an
! index in a local whose address a callee gets, which the callee changes.
! Every case of every switch runs, so a table the translator leaves
! unbounded, or bounds by a stale value, ends the run.
	.text
	.global	test_main
	.type	test_main, @function
test_main:
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	sts.l	pr, @-r15
	mov	#0, r9
	mov	#0, r8
.Lrow:
	! classify(x, 0), classify(x, 1), framed(x, 1), by_pointer(x)
	mov.l	.Lclassify, r0
	mov	r8, r4
	jsr	@r0
	mov	#0, r5
	add	r0, r9
	shll	r9
	mov.l	.Lclassify, r0
	mov	r8, r4
	jsr	@r0
	mov	#1, r5
	add	r0, r9
	shll	r9
	mov.l	.Lframed, r0
	mov	r8, r4
	jsr	@r0
	mov	#1, r5
	add	r0, r9
	shll	r9
	mov.l	.Lby_pointer, r0
	jsr	@r0
	mov	r8, r4
	add	r0, r9
	add	#1, r8
	mov	#7, r1
	cmp/ge	r1, r8
	bf	.Lrow
	mov.l	.Lresult, r4
	mov.l	r9, @r4
	mov.l	.Lout, r0
	jsr	@r0
	mov	#4, r5
	lds.l	@r15+, pr
	mov.l	@r15+, r9
	mov.l	@r15+, r8
	rts
	mov	#0, r0
	.align	2
.Lclassify:	.long	classify
.Lframed:	.long	framed
.Lby_pointer:	.long	by_pointer
.Lresult:	.long	result
.Lout:		.long	out
	.size	test_main, . - test_main

! int adjust(int y): 1 - y, so classify(x, 1) switches on x.
	.global	adjust
	.type	adjust, @function
adjust:
	mov	#1, r0
	rts
	sub	r4, r0
	.size	adjust, . - adjust

! int classify(int x, int y): the bound 4 stays in r2 when y is 0 and goes
! through @(20,r15) across the call of adjust otherwise.
	.global	classify
	.type	classify, @function
classify:
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	sts.l	pr, @-r15
	add	#-24, r15
	mov	r4, r8
	mov.w	.Lc_bound, r2
	tst	r5, r5
	bt/s	.Lc_compare
	mov	r8, r1
	mov.l	r2, @(20, r15)
	mov.l	.Lc_adjust, r0
	jsr	@r0
	mov	r5, r4
	add	r0, r8
	mov.l	@(20, r15), r2
	mov	r8, r1
.Lc_compare:
	cmp/hi	r2, r1
	bt	.Lc_default
	mova	.Lc_table, r0
	add	r1, r1
	mov.w	@(r0, r1), r1
	braf	r1
	nop
.Lc_base:
	.align	2
.Lc_table:
	.word	.Lc_0 - .Lc_base, .Lc_1 - .Lc_base, .Lc_2 - .Lc_base, .Lc_3 - .Lc_base, .Lc_4 - .Lc_base
.Lc_0:	bra	.Lc_end
	mov	#11, r0
.Lc_1:	bra	.Lc_end
	mov	#23, r0
.Lc_2:	bra	.Lc_end
	mov	#35, r0
.Lc_3:	bra	.Lc_end
	mov	#47, r0
.Lc_4:	bra	.Lc_end
	mov	#59, r0
.Lc_default:
	mov	#-1, r0
.Lc_end:
	add	#24, r15
	lds.l	@r15+, pr
	mov.l	@r15+, r9
	rts
	mov.l	@r15+, r8
	.align	2
.Lc_adjust:	.long	adjust
.Lc_bound:	.word	4
	.size	classify, . - classify

! int framed(int x, int y): classify with a frame pointer, the bound in
! @(8,r14).
	.global	framed
	.type	framed, @function
framed:
	mov.l	r8, @-r15
	mov.l	r14, @-r15
	sts.l	pr, @-r15
	add	#-16, r15
	mov	r15, r14
	mov	r4, r8
	mov	#5, r2
	mov.l	r2, @(8, r14)
	tst	r5, r5
	bt	.Lf_skip
	mov.l	.Lf_adjust, r0
	jsr	@r0
	mov	r5, r4
	add	r0, r8
.Lf_skip:
	mov.l	@(8, r14), r2
	mov	r8, r1
	cmp/hs	r2, r1
	bt	.Lf_default
	mova	.Lf_table, r0
	add	r1, r1
	mov.w	@(r0, r1), r1
	braf	r1
	nop
.Lf_base:
	.align	2
.Lf_table:
	.word	.Lf_0 - .Lf_base, .Lf_1 - .Lf_base, .Lf_2 - .Lf_base, .Lf_3 - .Lf_base, .Lf_4 - .Lf_base
.Lf_0:	bra	.Lf_end
	mov	#12, r0
.Lf_1:	bra	.Lf_end
	mov	#24, r0
.Lf_2:	bra	.Lf_end
	mov	#36, r0
.Lf_3:	bra	.Lf_end
	mov	#48, r0
.Lf_4:	bra	.Lf_end
	mov	#60, r0
.Lf_default:
	mov	#-2, r0
.Lf_end:
	mov	r14, r15
	add	#16, r15
	lds.l	@r15+, pr
	mov.l	@r15+, r14
	rts
	mov.l	@r15+, r8
	.align	2
.Lf_adjust:	.long	adjust
	.size	framed, . - framed

! void set_kind(int* kind, int x): *kind = x
	.global	set_kind
	.type	set_kind, @function
set_kind:
	rts
	mov.l	r5, @r4
	.size	set_kind, . - set_kind

! int by_pointer(int x): the index is a local that starts at 0 and that
! set_kind, given its address, sets to x.
	.global	by_pointer
	.type	by_pointer, @function
by_pointer:
	sts.l	pr, @-r15
	add	#-8, r15
	mov	#0, r1
	mov.l	r1, @(4, r15)
	mov	r4, r5
	mov	r15, r4
	mov.l	.Lp_set_kind, r0
	jsr	@r0
	add	#4, r4
	mov.l	@(4, r15), r1
	mov	#4, r2
	cmp/hi	r2, r1
	bt	.Lp_default
	mova	.Lp_table, r0
	add	r1, r1
	mov.w	@(r0, r1), r1
	braf	r1
	nop
.Lp_base:
	.align	2
.Lp_table:
	.word	.Lp_0 - .Lp_base, .Lp_1 - .Lp_base, .Lp_2 - .Lp_base, .Lp_3 - .Lp_base, .Lp_4 - .Lp_base
.Lp_0:	bra	.Lp_end
	mov	#13, r0
.Lp_1:	bra	.Lp_end
	mov	#25, r0
.Lp_2:	bra	.Lp_end
	mov	#37, r0
.Lp_3:	bra	.Lp_end
	mov	#49, r0
.Lp_4:	bra	.Lp_end
	mov	#61, r0
.Lp_default:
	mov	#-3, r0
.Lp_end:
	add	#8, r15
	lds.l	@r15+, pr
	rts
	nop
	.align	2
.Lp_set_kind:	.long	set_kind
	.size	by_pointer, . - by_pointer

	.bss
	.align	2
result:	.space	4
