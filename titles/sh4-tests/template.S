! Functions with known labels and cycle counts, called directly by the
! template tests (no start-up code, no system calls).
	.section .text
	.align	2

! Twenty instructions in five blocks: A (start, 7), B (return address, 3),
! C (after a BF, 3), D (BF target, 2), E (BF target, 5).
	.global	worked_example
	.type	worked_example, @function
worked_example:
	sts.l	pr, @-r15		! +0
	mov.l	r4, @-r15		! +2
	mov.l	.Lleaf, r3		! +4
	mov	#0, r0			! +6
	mov	#0, r1			! +8
	jsr	@r3			! +10
	mov	r15, r4			! +12 slot
	mov.l	@r15, r4		! +14 return address
	cmp/pz	r4			! +16
	bf	1f			! +18
	mov	#4, r2			! +20
	cmp/gt	r2, r4			! +22
	bf	2f			! +24
1:	mov	#1, r1			! +26
	mov.l	r1, @r15		! +28
2:	mov.l	@r15, r0		! +30
	add	#4, r15			! +32
	lds.l	@r15+, pr		! +34
	rts				! +36
	nop				! +38
	.size	worked_example, . - worked_example
	.align	2
.Lleaf:	.long	leaf

	.global	leaf
	.type	leaf, @function
leaf:
	rts
	nop
	.size	leaf, . - leaf

! r7 iterations of a three-instruction loop; r1 shifted left once per pass.
	.global	shift_loop
	.type	shift_loop, @function
shift_loop:
	mov	r4, r7
3:	dt	r7
	bf/s	3b
	shll	r1
	rts
	nop
	.size	shift_loop, . - shift_loop
