! Start-up code of the SH-4 test programs and the title-sized program:
! stack, FPSCR (double precision), test_main, then the Linux write and exit
! system calls through TRAPA #0x17 (r3 = call number). Its own section, so a
! linker script can put it first.
	.section .text.start, "ax"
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
.Lfpscr:	.long	0x00080000
.Lmain:	.long	test_main
	.size	_start, . - _start

! void out(const void* data, int size): write(1, data, size)
	.global	out
	.type	out, @function
out:
	mov	r5, r6
	mov	r4, r5
	mov	#1, r4
	mov	#4, r3
	trapa	#0x17
	rts
	nop
	.size	out, . - out

	.section .bss
	.align	4
	.space	65536
stack_top:
