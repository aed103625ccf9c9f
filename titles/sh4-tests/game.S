! A raw boot binary for the game-file translation test, loaded and linked
! at 0x0C010000. The entry copies a routine to 0x0C100000 and calls it
! there, then calls a function that only functions.extra names (its address
! is computed, so no analysis finds it). Result: r0 = 3 * 5 + 100 = 115.
	.section .text
	.global	game_entry
game_entry:
	sts.l	pr, @-r15
	mov.l	.Lsrc, r1
	mov.l	.Ldst, r2
	mov	#8, r3
1:	mov.l	@r1+, r0
	dt	r3
	mov.l	r0, @r2
	bf/s	1b
	add	#4, r2
	mov.l	.Ldst, r1
	jsr	@r1
	mov	#5, r4
	mov.l	.Lextra, r1
	add	#4, r1
	jsr	@r1
	mov	r0, r4
	lds.l	@r15+, pr
	rts
	nop
	.align	2
.Lsrc:	.long	0x0C010100
.Ldst:	.long	0x0C100000
.Lextra:	.long	0x0C010200 - 4

	.org	0x100
! Runs from 0x0C100000: r0 = 3 * r4.
copied:
	mov	r4, r0
	add	r4, r0
	rts
	add	r4, r0
	.align	5

	.org	0x200
! r0 = r4 + 100.
extra:
	mov	r4, r0
	rts
	add	#100, r0
