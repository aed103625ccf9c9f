! Calls that do not return, in gcc -O2's shape: a cold path ends with a
! call of an error function, and the literal pool follows the call. The
! first literal decodes as a BSR into the middle of another function; the
! pool is data, so nothing may start there. The last call of the program is
! such a call: the error function writes the results and exits.
	.text
	.global	test_main
	.type	test_main, @function
test_main:
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	sts.l	pr, @-r15
	mov	#0, r9
	mov	#6, r8
.Lloop:
	mov.l	.Lchecked, r0
	jsr	@r0
	mov	r8, r4
	add	r0, r9
	mov.l	.Lvictim, r0
	jsr	@r0
	mov	r8, r4
	add	r0, r9
	mov.l	.Lresult, r1
	mov.l	r9, @r1
	bra	.Lloop
	add	#-1, r8
	.align	2
.Lchecked:	.long	checked
.Lvictim:	.long	victim
.Lresult:	.long	result
	.size	test_main, . - test_main

! int checked(int x): x * 2 + a constant, or fatal(3) when x < 0.
	.global	checked
	.type	checked, @function
checked:
	sts.l	pr, @-r15
	cmp/pz	r4
	bf	.Lbad
	mov.w	.Lk, r0
	add	r4, r4
	add	r4, r0
	lds.l	@r15+, pr
	rts
	nop
.Lbad:
	mov.l	.Lfatal, r1
	jsr	@r1
	mov	#3, r4
.Lk:	.word	0xB000 + ((.Lvictim_inner - . - 4) / 2)
	.align	2
.Lfatal:	.long	fatal
	.size	checked, . - checked

! int victim(int x): (x + 1) * 3 through a pushed register.
	.global	victim
	.type	victim, @function
victim:
	mov.l	r8, @-r15
	mov	r4, r8
	add	#1, r8
.Lvictim_inner:
	mov	r8, r0
	add	r8, r0
	add	r8, r0
	rts
	mov.l	@r15+, r8
	.size	victim, . - victim

! void fatal(int code): writes the result word and the code, then exits.
	.global	fatal
	.type	fatal, @function
fatal:
	mov.l	.Lcode, r1
	mov.l	r4, @r1
	mov.l	.Lout, r0
	mov.l	.Lresult2, r4
	jsr	@r0
	mov	#8, r5
	mov	#0, r4
	mov	#1, r3
	trapa	#0x17
	.align	2
.Lcode:		.long	result + 4
.Lout:		.long	out
.Lresult2:	.long	result
	.size	fatal, . - fatal

	.bss
	.align	2
result:	.space	8
