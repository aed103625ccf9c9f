! Entry of the boot file at its load address: stack, a clean .bss, the
! title's main, then back to whoever entered it with the registers it gave.
! The guard word sits at a fixed offset so the translated records of this
! program apply only while this program is in memory.
#include "layout.h"

	.section .text.start, "ax"
	.global	_start
	.type	_start, @function
_start:
	bra	.Lbody
	nop
	.org	SAMPLE_GUARD_ADDRESS - SAMPLE_LOAD_ADDRESS
	.long	SAMPLE_GUARD_VALUE
.Lbody:
	sts.l	pr, @-r15
	mov.l	r14, @-r15
	mov	r15, r14
	mov.l	.Lstack, r15
	! Clear .bss a word at a time (both ends are 4-byte aligned).
	mov.l	.Lbss_start, r1
	mov.l	.Lbss_end, r2
	mov	#0, r0
1:	cmp/hs	r2, r1
	bt	2f
	mov.l	r0, @r1
	bra	1b
	add	#4, r1
2:	mov.l	.Lmain, r1
	jsr	@r1
	nop
	mov	r14, r15
	mov.l	@r15+, r14
	lds.l	@r15+, pr
	rts
	nop
	.align	2
.Lstack:	.long	SAMPLE_STACK_TOP
.Lbss_start:	.long	__bss_start
.Lbss_end:	.long	__bss_end
.Lmain:		.long	sample_main
	.size	_start, . - _start
