! Polling loops at fixed addresses (link address 0x0C010000 + 0x100 * k),
! read and called directly by the poll tests: loops whose passes are all
! alike until something outside them changes memory, and loops that look
! like them but are not. No start-up code.
	.section .text
	.global	wait_until
	.type	wait_until, @function
wait_until:			! 0x000: waits until (int)(@r4 - r5) >= 0, r0 = @r4 - r5
	mov	r5, r3
.Lwait:
	mov.l	@r4, r1
	sub	r3, r1
	cmp/pz	r1
	bf	.Lwait
	rts
	mov	r1, r0
	.size	wait_until, . - wait_until

	.org	0x100
	.global	wait_slot
	.type	wait_slot, @function
wait_slot:			! waits for a non-zero word at r4; the slot sets r2
	mov.w	@r4, r0
	tst	r0, r0
	bt/s	wait_slot
	mov	#1, r2
	rts
	nop
	.size	wait_slot, . - wait_slot

	.org	0x200
	.global	wait_forever
	.type	wait_forever, @function
wait_forever:			! an endless wait: only service leaves it
	bra	wait_forever
	nop
	.size	wait_forever, . - wait_forever

	.org	0x300
	.global	wait_literal
	.type	wait_literal, @function
wait_literal:			! waits for a non-zero long at a literal address
	mov.l	.Lflag, r1
	mov.l	@r1, r0
	tst	r0, r0
	bt	wait_literal
	rts
	nop
	.align	2
.Lflag:	.long	0x8C700000
	.size	wait_literal, . - wait_literal

	.org	0x400
	.global	store_in_loop
	.type	store_in_loop, @function
store_in_loop:			! copies what it polls: a store
	mov.l	@r4, r0
	mov.l	r0, @r5
	tst	r0, r0
	bt	store_in_loop
	rts
	nop
	.size	store_in_loop, . - store_in_loop

	.org	0x500
	.global	count_in_loop
	.type	count_in_loop, @function
count_in_loop:			! counts its passes in r2
	mov	#0, r2
.Lcount:
	add	#1, r2
	mov.l	@r4, r0
	tst	r0, r0
	bt	.Lcount
	rts
	mov	r2, r0
	.size	count_in_loop, . - count_in_loop

	.org	0x600
	.global	call_in_poll
	.type	call_in_poll, @function
call_in_poll:			! a call in the loop
	sts.l	pr, @-r15
.Lcall:
	bsr	read_flag
	nop
	tst	r0, r0
	bt	.Lcall
	lds.l	@r15+, pr
	rts
	nop
read_flag:
	rts
	mov.l	@r4, r0
	.size	call_in_poll, . - call_in_poll

	.org	0x700
	.global	two_paths
	.type	two_paths, @function
two_paths:			! a pass of 5 or 6 cycles, by what it reads
	mov.l	@r4, r0
	tst	r0, r0
	bt	.Lshort
	nop
.Lshort:
	mov.l	@r5, r1
	tst	r1, r1
	bt	two_paths
	rts
	nop
	.size	two_paths, . - two_paths

	.org	0x800
	.global	until_steady
	.type	until_steady, @function
until_steady:			! waits for two equal reads in a row: r1 is carried
	mov	#0, r1
.Lsteady:
	mov.l	@r4, r0
	cmp/eq	r0, r1
	bf/s	.Lsteady
	mov	r0, r1
	rts
	nop
	.size	until_steady, . - until_steady

	.org	0x900
	.global	carried_t
	.type	carried_t, @function
carried_t:			! keeps last pass's T before the read decides it
	movt	r2
	mov.l	@r4, r0
	tst	r0, r0
	bt	carried_t
	rts
	mov	r2, r0
	.size	carried_t, . - carried_t

	.org	0xA00
	.global	walk_in_loop
	.type	walk_in_loop, @function
walk_in_loop:			! a moving pointer: @r4+
	mov.l	@r4+, r0
	tst	r0, r0
	bt	walk_in_loop
	rts
	nop
	.size	walk_in_loop, . - walk_in_loop

	.org	0xB00
	.global	counted_wait
	.type	counted_wait, @function
counted_wait:			! reads r5 times: DT counts the passes
	mov.l	@r4, r0
	dt	r5
	bf	counted_wait
	rts
	nop
	.size	counted_wait, . - counted_wait
