! Start-up code of the corpus programs: stack, FPSCR, main, then exit with
! its result. The Linux write and exit system calls go through TRAPA #0x17
! (r3 = call number), as in every SH-4 test program.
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
	mov.l	.Lexit, r1
	jsr	@r1
	mov	r0, r4
	.align	2
.Lstack:	.long	stack_top
.Lfpscr:	.long	0x00080000
.Lmain:		.long	main
.Lexit:		.long	exit
	.size	_start, . - _start

! void corpus_write(const void* data, int size): write(1, data, size)
	.global	corpus_write
	.type	corpus_write, @function
corpus_write:
	mov	r5, r6
	mov	r4, r5
	mov	#1, r4
	mov	#4, r3
	trapa	#0x17
	rts
	nop
	.size	corpus_write, . - corpus_write

! void corpus_exit(int status): exit(status)
	.global	corpus_exit
	.type	corpus_exit, @function
corpus_exit:
	mov	#1, r3
	trapa	#0x17
	bra	corpus_exit
	nop
	.size	corpus_exit, . - corpus_exit

! int setjmp(jmp_buf env): keeps r8-r15, pr and fr12-fr15 in env.
	.global	setjmp
	.type	setjmp, @function
setjmp:
	add	#52, r4
	fmov.s	fr15, @-r4
	fmov.s	fr14, @-r4
	fmov.s	fr13, @-r4
	fmov.s	fr12, @-r4
	sts.l	pr, @-r4
	mov.l	r15, @-r4
	mov.l	r14, @-r4
	mov.l	r13, @-r4
	mov.l	r12, @-r4
	mov.l	r11, @-r4
	mov.l	r10, @-r4
	mov.l	r9, @-r4
	mov.l	r8, @-r4
	rts
	mov	#0, r0
	.size	setjmp, . - setjmp

! void longjmp(jmp_buf env, int value): returns from the setjmp that filled
! env, with value (1 for 0). The RTS goes to a frame further up the stack.
	.global	longjmp
	.type	longjmp, @function
longjmp:
	mov.l	@r4+, r8
	mov.l	@r4+, r9
	mov.l	@r4+, r10
	mov.l	@r4+, r11
	mov.l	@r4+, r12
	mov.l	@r4+, r13
	mov.l	@r4+, r14
	mov.l	@r4+, r15
	lds.l	@r4+, pr
	fmov.s	@r4+, fr12
	fmov.s	@r4+, fr13
	fmov.s	@r4+, fr14
	fmov.s	@r4+, fr15
	mov	r5, r0
	tst	r0, r0
	bf	1f
	mov	#1, r0
1:	rts
	nop
	.size	longjmp, . - longjmp

	.section .bss
	.align	4
	.space	524288
stack_top:
