! Register jumps and calls whose targets are constants of their block, and
! jump tables of the shapes gcc emits. The results go into a table that is
! written out at the end; the run is compared with qemu-sh4 byte for byte.
	.section .text
	.global	test_main
	.type	test_main, @function
test_main:
	sts.l	pr, @-r15
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov.l	.Lres, r8
	mov.l	.Lcases, r9
.Lnext:
	mov.l	@r9+, r1	! function, or 0 at the end
	tst	r1, r1
	bt	.Ldone
	mov.l	@r9+, r4	! argument
	jsr	@r1
	mov	#0, r0
	mov.l	r0, @r8
	bra	.Lnext
	add	#4, r8
.Ldone:
	mov.l	.Lres, r4
	mov.l	.Lout, r1
	mov	#-92, r5
	jsr	@r1
	extu.b	r5, r5	! 41 results
	mov.l	@r15+, r9
	mov.l	@r15+, r8
	lds.l	@r15+, pr
	rts
	mov	#0, r0
	.align	2
.Lres:	.long	results
.Lcases:	.long	cases
.Lout:	.long	out
	.size	test_main, . - test_main

! gcc's far jump: the register saved around a word literal and BRAF.
	.global	far_forward
	.type	far_forward, @function
far_forward:
	mov.l	r13, @-r15
	mov.w	.Lff_d, r13
	braf	r13
	mov.l	@r15+, r13
.Lff_base:
.Lff_d:	.word	.Lff_far - .Lff_base
	.space	5000
.Lff_far:
	mov	r4, r0
	rts
	add	#7, r0
	.size	far_forward, . - far_forward

! A loop closed by far jumps: forward through BRAF, back through BRAF, and
! out through a JMP whose literal holds an address of the same function.
	.global	far_loop
	.type	far_loop, @function
far_loop:
	mov	#0, r0
.Lfl_top:
	mov.w	.Lfl_d1, r1
	braf	r1
	add	r4, r0
.Lfl_b1:
.Lfl_d1:	.word	.Lfl_far - .Lfl_b1
.Lfl_done:
	rts
	nop
	.space	6000
.Lfl_far:
	dt	r4
	bt	.Lfl_out
	mov.w	.Lfl_d2, r2
	braf	r2
	nop
.Lfl_b2:
.Lfl_d2:	.word	.Lfl_top - .Lfl_b2
.Lfl_out:
	mov.l	.Lfl_back, r3
	jmp	@r3
	nop
	.align	2
.Lfl_back:	.long	.Lfl_done
	.size	far_loop, . - far_loop

! A tail call through a literal to code no symbol names.
	.global	tail_caller
	.type	tail_caller, @function
tail_caller:
	mov.l	.Ltc, r1
	jmp	@r1
	add	#1, r4
	.align	2
.Ltc:	.long	hidden_tail
	.size	tail_caller, . - tail_caller
hidden_tail:
	mov	r4, r0
	rts
	shll	r0

! BSRF with a word literal, to code no symbol names.
	.global	bsrf_caller
	.type	bsrf_caller, @function
bsrf_caller:
	sts.l	pr, @-r15
	mov.w	.Lbs_d, r1
	bsrf	r1
	mov	r4, r5
.Lbs_base:
	lds.l	@r15+, pr
	rts
	add	#3, r0
.Lbs_d:	.word	hidden_sub - .Lbs_base
	.size	bsrf_caller, . - bsrf_caller
	.align	1
hidden_sub:
	mov	r5, r0
	rts
	add	r0, r0

! JSR and JMP to addresses made by MOVA and a short constant chain.
	.global	mova_calls
	.type	mova_calls, @function
mova_calls:
	sts.l	pr, @-r15
	mova	.Lmc_sub, r0
	mov	r0, r2
	jsr	@r2
	mov	r4, r5
	mov	r0, r3
	mova	.Lmc_end, r0
	add	#2, r0
	jmp	@r0
	mov	#4, r1
	.align	2
.Lmc_sub:
	mov	r5, r0
	rts
	add	#40, r0
	.align	2
.Lmc_end:
	nop
	add	r1, r3
	mov	r3, r0
	lds.l	@r15+, pr
	rts
	nop
	.size	mova_calls, . - mova_calls

! Unsigned byte entries (cases more than 127 bytes on), the table reached
! by a branch past the bound test.
	.global	table_ubyte
	.type	table_ubyte, @function
table_ubyte:
	mov	#3, r1
	cmp/hi	r1, r4
	bf	.Ltu_go
	rts
	mov	#-1, r0
.Ltu_go:
	mova	.Ltu_tab, r0
	mov.b	@(r0,r4), r4
	extu.b	r4, r4
	braf	r4
	nop
.Ltu_base:
	.align	2
.Ltu_tab:
	.byte	.Ltu_0 - .Ltu_base, .Ltu_1 - .Ltu_base, .Ltu_2 - .Ltu_base, .Ltu_1 - .Ltu_base
	.space	140
.Ltu_0:	rts
	mov	#10, r0
.Ltu_1:	rts
	mov	#11, r0
.Ltu_2:	rts
	mov	#12, r0
	.size	table_ubyte, . - table_ubyte

! Long entries with a shifted index, bounded by CMP/HS.
	.global	table_long
	.type	table_long, @function
table_long:
	mov	#2, r1
	cmp/hs	r1, r4
	bt	.Ltl_out
	mova	.Ltl_tab, r0
	shll2	r4
	mov.l	@(r0,r4), r4
	braf	r4
	nop
.Ltl_base:
	.align	2
.Ltl_tab:
	.long	.Ltl_0 - .Ltl_base, .Ltl_1 - .Ltl_base
.Ltl_0:	rts
	mov	#20, r0
.Ltl_1:	rts
	mov	#21, r0
.Ltl_out:
	rts
	mov	#-1, r0
	.size	table_long, . - table_long

! Byte entries whose bound test gcc scheduled apart from its branch:
! floating-point work between the compare and BT/S, another in its slot.
	.global	table_fp_between
	.type	table_fp_between, @function
table_fp_between:
	lds	r4, fpul
	mov	#2, r1
	cmp/hi	r1, r4
	float	fpul, dr2
	fadd	dr2, dr2
	bt/s	.Ltf_out
	fmov	fr2, fr4
	mova	.Ltf_tab, r0
	mov.b	@(r0,r4), r4
	braf	r4
	nop
.Ltf_base:
	.align	2
.Ltf_tab:
	.byte	.Ltf_0 - .Ltf_base, .Ltf_1 - .Ltf_base, .Ltf_2 - .Ltf_base
	.align	1
.Ltf_0:	rts
	mov	#30, r0
.Ltf_1:	rts
	mov	#31, r0
.Ltf_2:	rts
	mov	#32, r0
.Ltf_out:
	rts
	mov	#-1, r0
	.size	table_fp_between, . - table_fp_between

! Byte entries bounded by a register that holds its value across a call
! (gcc -O2 keeps the bound of a switch in a loop in r8-r14).
	.global	table_after_call
	.type	table_after_call, @function
table_after_call:
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	sts.l	pr, @-r15
	mov	r4, r9
	mov	#1, r8
	bsr	keep_nothing
	mov	#0, r1
	cmp/hi	r8, r9
	bt	.Lta_out
	mova	.Lta_tab, r0
	mov.b	@(r0,r9), r9
	braf	r9
	nop
.Lta_base:
	.align	2
.Lta_tab:
	.byte	.Lta_0 - .Lta_base, .Lta_1 - .Lta_base
	.align	1
.Lta_0:	bra	.Lta_end
	mov	#40, r0
.Lta_1:	bra	.Lta_end
	mov	#41, r0
.Lta_out:
	mov	#-1, r0
.Lta_end:
	lds.l	@r15+, pr
	mov.l	@r15+, r9
	rts
	mov.l	@r15+, r8
	.size	table_after_call, . - table_after_call

! A callee that clobbers every register a caller may not rely on.
	.type	keep_nothing, @function
keep_nothing:
	mov	#-1, r0
	mov	#-1, r1
	mov	#-1, r2
	mov	#-1, r3
	mov	#-1, r4
	mov	#-1, r5
	mov	#-1, r6
	rts
	mov	#-1, r7
	.size	keep_nothing, . - keep_nothing

! gcc's computed goto (goto *table[op]): a table of label addresses in the
! data, kept in r8; the byte offset from a masked index whose bound reaches
! past the table; the dispatch repeated at the end of every handler. Adds
! up handlers by the base-4 digits of the argument until a 0 digit.
	.global	goto_table
	.type	goto_table, @function
goto_table:
	mov.l	r8, @-r15
	mov.l	.Lgt_tab, r8
	mov	#0, r2
	mov	r4, r0
	and	#7, r0
	shll2	r0
	mov.l	@(r0,r8), r1
	jmp	@r1
	nop
.Lgt_a:	shlr2	r4
	mov	r4, r0
	and	#7, r0
	shll2	r0
	mov.l	@(r0,r8), r1
	jmp	@r1
	add	#1, r2
.Lgt_b:	shlr2	r4
	mov	r4, r0
	and	#7, r0
	shll2	r0
	mov.l	@(r0,r8), r1
	jmp	@r1
	add	#16, r2
.Lgt_c:	shlr2	r4
	mov	r4, r0
	and	#7, r0
	shll2	r0
	mov.l	@(r0,r8), r1
	jmp	@r1
	add	#100, r2
.Lgt_end:
	mov	r2, r0
	rts
	mov.l	@r15+, r8
	.align	2
.Lgt_tab:	.long	labels
	.size	goto_table, . - goto_table

! Byte entries whose dispatch follows a call that does not return: gcc
! puts the error call of the bound test just before the dispatch.
	.global	table_after_error
	.type	table_after_error, @function
table_after_error:
	mov	#2, r1
	cmp/hi	r1, r4
	bf	.Lte_go
	bsr	fail_exit
	nop
.Lte_go:
	mova	.Lte_tab, r0
	mov.b	@(r0,r4), r4
	braf	r4
	nop
.Lte_base:
	.align	2
.Lte_tab:
	.byte	.Lte_0 - .Lte_base, .Lte_1 - .Lte_base, .Lte_2 - .Lte_base
	.align	1
.Lte_0:	rts
	mov	#50, r0
.Lte_1:	rts
	mov	#51, r0
.Lte_2:	rts
	mov	#52, r0
	.size	table_after_error, . - table_after_error

! Ends the program with status 3.
	.type	fail_exit, @function
fail_exit:
	mov	#3, r4
	mov	#1, r3
	trapa	#0x17
	bra	fail_exit
	nop
	.size	fail_exit, . - fail_exit

! gcc -O0's computed goto: the table word loaded in one block, the JMP
! shared by every dispatch in another.
	.global	goto_shared
	.type	goto_shared, @function
goto_shared:
	mov	#0, r2
.Lgs_next:
	mov	r4, r0
	and	#3, r0
	mov	r0, r1
	mov.l	.Lgs_tab, r3
	shll2	r1
	add	r3, r1
	bra	.Lgs_jump
	mov.l	@r1, r1
.Lgs_a:	shlr2	r4
	bra	.Lgs_next
	add	#1, r2
.Lgs_b:	shlr2	r4
	bra	.Lgs_next
	add	#16, r2
.Lgs_c:	shlr2	r4
	bra	.Lgs_next
	add	#100, r2
.Lgs_end:
	rts
	mov	r2, r0
.Lgs_jump:
	jmp	@r1
	nop
	.align	2
.Lgs_tab:	.long	shared_labels
	.size	goto_shared, . - goto_shared

	.section .data
	.align	2
shared_labels:
	.long	.Lgs_end, .Lgs_a, .Lgs_b, .Lgs_c
labels:
	.long	.Lgt_end, .Lgt_a, .Lgt_b, .Lgt_c, table_long
cases:
	.long	far_forward, 5
	.long	far_loop, 4
	.long	far_loop, 1
	.long	tail_caller, 20
	.long	bsrf_caller, 8
	.long	mova_calls, 3
	.long	table_ubyte, 0
	.long	table_ubyte, 1
	.long	table_ubyte, 2
	.long	table_ubyte, 3
	.long	table_ubyte, 4
	.long	table_ubyte, -1
	.long	table_long, 0
	.long	table_long, 1
	.long	table_long, 2
	.long	far_forward, -9
	.long	far_loop, 300
	.long	tail_caller, -1
	.long	bsrf_caller, 0
	.long	mova_calls, -40
	.long	table_long, -1
	.long	table_fp_between, 0
	.long	table_fp_between, 1
	.long	table_fp_between, 2
	.long	table_fp_between, 3
	.long	table_after_call, 0
	.long	table_after_call, 1
	.long	table_after_call, 2
	.long	goto_table, 0
	.long	goto_table, 1
	.long	goto_table, 9
	.long	goto_table, 0x23
	.long	goto_table, 0x8b
	.long	table_after_error, 0
	.long	table_after_error, 1
	.long	table_after_error, 2
	.long	goto_shared, 0
	.long	goto_shared, 1
	.long	goto_shared, 9
	.long	goto_shared, 0x27
	.long	far_loop, 2
	.long	0

	.section .bss
	.align	4
results:
	.space	256
