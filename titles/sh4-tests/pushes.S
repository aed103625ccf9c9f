! A function reached only through a pointer in data, in gcc's shape: its
! prologue is a run of pushes with a move between them, and its body pushes
! an argument after a call and in a call's delay slot. Without symbols
! discovery finds it by the pointer, and none of the later pushes may start
! a function of its own.
	.text
	.global	test_main
	.type	test_main, @function
test_main:
	sts.l	pr, @-r15
	mov.l	.Lhandlers, r1
	mov.l	@r1, r1
	mov	#5, r4
	jsr	@r1
	mov	#7, r5
	mov.l	.Lresult, r4
	mov.l	r0, @r4
	mov.l	.Lout, r0
	jsr	@r0
	mov	#4, r5
	lds.l	@r15+, pr
	rts
	mov	#0, r0
	.align	2
.Lhandlers:	.long	handlers
.Lresult:	.long	result
.Lout:		.long	out
	.size	test_main, . - test_main

! int worker(int a, int b): sum3(twice(a), a, b) + sum3(r, a, r)
	.type	worker, @function
worker:
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov	r4, r9
	mov.l	r10, @-r15
	sts.l	pr, @-r15
	mov	r5, r8
	mov.l	.Ltwice, r1
	jsr	@r1
	mov	r9, r4
	mov	r0, r10
	mov.l	r8, @-r15
	mov.l	.Lsum3, r1
	mov	r10, r4
	jsr	@r1
	mov	r9, r5
	add	#4, r15
	mov	r0, r10
	mov	r10, r4
	mov	r9, r5
	mov.l	.Lsum3, r1
	jsr	@r1
	mov.l	r0, @-r15
	add	#4, r15
	add	r10, r0
	lds.l	@r15+, pr
	mov.l	@r15+, r10
	mov.l	@r15+, r9
	rts
	mov.l	@r15+, r8
	.align	2
.Ltwice:	.long	twice
.Lsum3:		.long	sum3
	.size	worker, . - worker

! int twice(int a)
	.type	twice, @function
twice:
	mov	r4, r0
	rts
	add	r0, r0
	.size	twice, . - twice

! int sum3(int a, int b, int c): c on the stack
	.type	sum3, @function
sum3:
	mov.l	@r15, r0
	add	r4, r0
	rts
	add	r5, r0
	.size	sum3, . - sum3

	.data
	.align	2
handlers:	.long	worker

	.bss
	.align	2
result:	.space	4
