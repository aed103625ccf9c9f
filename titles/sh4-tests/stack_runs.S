! Saves and restores at fixed addresses (link address 0x0C010000 + 0x100 * k),
! called directly by the stack-run tests: runs of pushes and pops off R15,
! as prologues and epilogues make them. No start-up code.
	.section .text
	.global	save_restore
	.type	save_restore, @function
save_restore:			! 0x000: r8-r10 and pr saved, clobbered, restored; r0 = r8 + r9 + r10
	mov.l	r8, @-r15
	mov.l	r9, @-r15
	mov.l	r10, @-r15
	sts.l	pr, @-r15
	mov	#0, r8
	mov	#0, r9
	mov	#0, r10
	lds.l	@r15+, pr
	mov.l	@r15+, r10
	mov.l	@r15+, r9
	mov.l	@r15+, r8
	mov	r8, r0
	add	r9, r0
	rts
	add	r10, r0
	.size	save_restore, . - save_restore
