! Code the resident part copies before it runs: the vector-area handlers
! (copied to 0x0C000100, so the handlers sit at 0x100, 0x400 and 0x600)
! and a routine copied to 0x0C700000. Both are entered by plain calls from
! the images: R4 value, R5 depth or data; R0 result; R8-R15 kept.
	.section .text.copied, "ax"
	.align	2
	.global	vector_source, vector_source_end
vector_source:
vector_general:
	! Hands the value to a resident function chosen from a pointer table.
	sts.l	pr, @-r15
	mov.l	.Lresident, r1
	mov	r4, r0
	and	#3, r0
	shll2	r0
	mov.l	@(r0,r1), r1
	jsr	@r1
	nop
	lds.l	@r15+, pr
	rts
	add	#17, r0
	.align	2
.Lresident:	.long	resident_table
	.org	0x300
vector_tlb:
	mov	r4, r0
	mov.l	.Lgolden, r1
	mul.l	r1, r0
	sts	macl, r0
	mov	r0, r1
	shlr16	r1
	rts
	xor	r1, r0
	.align	2
.Lgolden:	.long	0x9E3779B1
	.org	0x500
vector_interrupt:
	sts.l	pr, @-r15
	bsr	vector_tlb
	add	#5, r4
	shll	r0
	lds.l	@r15+, pr
	rts
	add	#3, r0
	.align	2
vector_source_end:

	.align	2
	.global	ram_source, ram_source_end
ram_source:
	! Mixes eight words of the data at R5 into R4; its constant is read
	! from the copy where it runs.
	mov.l	.Lprime, r1
	mov	r4, r0
	mov	#8, r2
1:	mov.l	@r5+, r3
	xor	r3, r0
	mul.l	r1, r0
	sts	macl, r0
	dt	r2
	bf	1b
	rts
	nop
	.align	2
.Lprime:	.long	0x01000193
ram_source_end:
