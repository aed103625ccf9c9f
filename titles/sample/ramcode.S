! unsigned sample_ram_hash(const void* data, unsigned size): FNV-1a over
! the bytes. The start-up copies this routine to SAMPLE_RAMCODE and the
! title calls it there; its constants are literal words that the copy
! carries along.
#include "layout.h"

	.section .text.ramcode, "ax"
	.align	2
	.global	sample_copy_ramcode_start, sample_copy_ramcode_end
sample_copy_ramcode_start:
	mov.l	.Lbasis, r0
	tst	r5, r5
	bt	.Ldone
	mov.l	.Lprime, r2
.Lloop:
	mov.b	@r4+, r1
	extu.b	r1, r1
	xor	r1, r0
	mul.l	r2, r0
	dt	r5
	bf/s	.Lloop
	sts	macl, r0
.Ldone:
	rts
	nop
	.align	2
.Lbasis:	.long	0x811C9DC5
.Lprime:	.long	0x01000193
sample_copy_ramcode_end:
