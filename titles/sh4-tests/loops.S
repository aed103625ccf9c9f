! Loops at fixed addresses (link address 0x0C010000 + 0x100 * k), called
! directly by the loop tests: counted loops over memory that the translator
! checks once at entry, and loops it leaves to the checked code. No
! start-up code.
	.section .text
	.global	sum_words
	.type	sum_words, @function
sum_words:			! 0x000: r0 = sum of r5 longs from r4 up
	mov	#0, r0
.Lsum:
	mov.l	@r4+, r1
	dt	r5
	bf/s	.Lsum
	add	r1, r0
	rts
	nop
	.size	sum_words, . - sum_words

	.org	0x100
	.global	fill_down
	.type	fill_down, @function
fill_down:			! r6 into r5 longs below r4, from the top down
	mov.l	r6, @-r4
	dt	r5
	bf	fill_down
	rts
	nop
	.size	fill_down, . - fill_down

	.org	0x200
	.global	scale_floats
	.type	scale_floats, @function
scale_floats:			! r6 floats from r4, times FR1, to r5 (PR = 0)
	fmov.s	@r4+, fr0
	fmul	fr1, fr0
	fmov.s	fr0, @r5
	dt	r6
	bf/s	scale_floats
	add	#4, r5
	rts
	nop
	.size	scale_floats, . - scale_floats

	.org	0x300
	.global	poll
	.type	poll, @function
poll:				! waits for a non-zero long at r4: a loop on a fixed address
	mov.l	@r4, r0
	tst	r0, r0
	bt	poll
	rts
	nop
	.size	poll, . - poll

	.org	0x400
	.global	call_in_loop
	.type	call_in_loop, @function
call_in_loop:			! a call inside the loop: left to the checked code
	sts.l	pr, @-r15
.Lcall:
	mov.l	@r4+, r1
	bsr	leaf
	nop
	dt	r5
	bf	.Lcall
	lds.l	@r15+, pr
	rts
	nop
leaf:
	rts
	add	r1, r0
	.size	call_in_loop, . - call_in_loop

	.org	0x500
	.global	entered_inside
	.type	entered_inside, @function
entered_inside:			! rotated: entered at its test, which is where it is checked
	bra	.Ltest
	mov	#0, r0
.Lbody:
	mov.l	@r4+, r1
	add	r1, r0
.Ltest:
	dt	r5
	bf	.Lbody
	rts
	nop
	.size	entered_inside, . - entered_inside

	.org	0x600
	.global	nested
	.type	nested, @function
nested:				! r6 rows of r7 longs from r4 summed; the row length is not known: only the inner loop is checked once
	mov	#0, r0
.Lrow:
	mov	r7, r5
.Lcolumn:
	mov.l	@r4+, r1
	dt	r5
	bf/s	.Lcolumn
	add	r1, r0
	dt	r6
	bf	.Lrow
	rts
	nop
	.size	nested, . - nested

	.org	0x700
	.global	until_bound
	.type	until_bound, @function
until_bound:			! a moving pointer with no counter: left to the checked code
	mov	#0, r0
.Lbound:
	mov.l	@r4+, r1
	add	r1, r0
	cmp/hs	r5, r4
	bf	.Lbound
	rts
	nop
	.size	until_bound, . - until_bound

	.org	0x800
	.global	rows
	.type	rows, @function
rows:				! r6 rows of 4 longs from r4 summed: the inner count is known, one check for both loops
	mov	#0, r0
.Lrows:
	mov	#4, r5
.Lwords:
	mov.l	@r4+, r1
	dt	r5
	bf/s	.Lwords
	add	r1, r0
	dt	r6
	bf	.Lrows
	rts
	nop
	.size	rows, . - rows

	.org	0x900
	.global	call_counting_leaf
	.type	call_counting_leaf, @function
call_counting_leaf:		! r8 held across a call of a leaf whose loop may serve
	sts.l	pr, @-r15
	mov	#7, r8
	bsr	count_down
	mov	r5, r4
	add	r8, r0
	lds.l	@r15+, pr
	rts
	nop
count_down:			! r0 = r4 + (r4 - 1) + ... + 1
	mov	#0, r0
.Lcount:
	add	r4, r0
	dt	r4
	bf	.Lcount
	rts
	nop
	.size	call_counting_leaf, . - call_counting_leaf
