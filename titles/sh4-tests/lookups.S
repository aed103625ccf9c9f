! Counted loops that walk arrays through moving pointers and index tables
! by the data they read, where the walk's addresses follow from the count
! and the table's do not. Shapes: a table read in the middle, one at the
! loop's first instruction, a table store, a rotated loop entered at its
! test, a 16-bit table with a moving store pointer (a CRC step), and a
! table read in a branch's delay slot. Every result is stored and written
! out at the end.
	.section .text
	.global	test_main
	.type	test_main, @function
test_main:
	sts.l	pr, @-r15
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov.l	.Lres, r8
	mov.l	.Lbytes, r9

	! sum of table[byte & 63] over 64 bytes
	mov	r9, r4
	mov	#64, r5
	mov.l	.Ltable, r6
	mov	#0, r7
	mov	#63, r3
1:	mov.b	@r4+, r0
	and	r3, r0
	shll2	r0
	mov.l	@(r0,r6), r1
	add	r1, r7
	dt	r5
	bf	1b
	mov.l	r7, @r8
	mov.l	r4, @(4,r8)

	! the table read first in the loop, indexed by the byte before
	mov	r9, r4
	mov	#60, r5
	mov	#0, r0
	mov	#0, r7
2:	mov.l	@(r0,r6), r1
	xor	r1, r7
	mov.b	@r4+, r0
	and	r3, r0
	shll2	r0
	dt	r5
	bf	2b
	mov.l	r7, @(8,r8)
	mov.l	r0, @(12,r8)

	! a count of each byte & 15 stored into a table of 16 longs
	mov.l	.Lcounts, r6
	mov	#15, r3
	mov	r9, r4
	mov	#64, r5
	mov	#0, r7
3:	mov.b	@r4+, r0
	and	r3, r0
	shll2	r0
	add	#1, r7
	mov.l	r7, @(r0,r6)
	dt	r5
	bf	3b
	mov.l	@r6, r1
	mov.l	r1, @(16,r8)
	mov.l	@(60,r6), r1
	mov.l	r1, @(20,r8)
	mov.l	@(28,r6), r1
	mov.l	r1, @(24,r8)

	! rotated: entered at its test
	mov.l	.Ltable, r6
	mov	#63, r3
	mov	r9, r4
	mov	#33, r5
	bra	5f
	mov	#0, r7
4:	mov.b	@r4+, r0
	and	r3, r0
	shll2	r0
	mov.l	@(r0,r6), r1
	sub	r1, r7
5:	dt	r5
	bf	4b
	mov.l	r7, @(28,r8)
	mov.l	r4, @(32,r8)

	! a CRC step through a table of 256 halfwords, each step stored
	mov.l	.Lcrc, r6
	mov	r9, r4
	mov	r8, r2
	add	#64, r2
	mov	#64, r5
	mov.l	.Lseed, r7
	mov	#-1, r3
	extu.b	r3, r3
6:	mov.b	@r4+, r0
	xor	r7, r0
	and	r3, r0
	add	r0, r0
	mov.w	@(r0,r6), r1
	shlr8	r7
	xor	r1, r7
	mov.w	r7, @r2
	dt	r5
	bf/s	6b
	add	#2, r2
	mov.l	r7, @(36,r8)
	mov.l	r2, @(40,r8)

	! the table read in the branch's slot
	mov.l	.Ltable, r6
	mov	#63, r3
	mov	r9, r4
	mov	#40, r5
	mov	#0, r7
	mov	#0, r1
7:	add	r1, r7
	mov.b	@r4+, r0
	and	r3, r0
	shll2	r0
	dt	r5
	bf/s	7b
	mov.l	@(r0,r6), r1
	add	r1, r7
	mov.l	r7, @(44,r8)

	mov	r8, r4
	mov.l	.Lsize, r5
	mov.l	.Lout, r0
	jsr	@r0
	nop
	mov.l	@r15+, r9
	mov.l	@r15+, r8
	lds.l	@r15+, pr
	rts
	mov	#0, r0

	.align	2
.Lres:	.long	results
.Lbytes:	.long	bytes
.Ltable:	.long	table
.Lcounts:	.long	counts
.Lcrc:	.long	crc
.Lseed:	.long	0x5A17C3E9
.Lsize:	.long	64 + 128
.Lout:	.long	out
	.size	test_main, . - test_main

	.section .data
	.align	2
bytes:
	.set	i, 0
	.rept	64
	.byte	(i * 151 + 29) & 255
	.set	i, i + 1
	.endr
table:
	.set	i, 0
	.rept	64
	.long	i * 0x01030507 + 0x1234
	.set	i, i + 1
	.endr
crc:
	.set	i, 0
	.rept	256
	.short	(i * 0x2F1B + 0x0107) & 0xFFFF
	.set	i, i + 1
	.endr

	.section .bss
	.align	4
counts:
	.space	64
results:
	.space	256
