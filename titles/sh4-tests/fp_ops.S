! Floating-point functions at fixed addresses (link address 0x0C010000 +
! 0x100 * k), called directly by the floating-point tests with the FPSCR
! each test needs. No start-up code.
	.section .text
	.global	xd_load
	.type	xd_load, @function
xd_load:			! 0x000: eight pair loads into XD0-XD14 when entered with SZ = 0
	fschg
	fmov.s	@r4+, fr1
	fmov.s	@r4+, fr3
	fmov.s	@r4+, fr5
	fmov.s	@r4+, fr7
	fmov.s	@r4+, fr9
	fmov.s	@r4+, fr11
	fmov.s	@r4+, fr13
	fmov.s	@r4+, fr15
	rts
	fschg

	.size	xd_load, . - xd_load
	.org	0x100
	.global	open_mode
	.type	open_mode, @function
open_mode:			! PR set from FPSCR itself: the later forms are tested
	sts	fpscr, r1
	mov.l	.Lpr, r2
	or	r2, r1
	lds	r1, fpscr
	fcmp/eq	fr2, fr4
	movt	r0
	fmov	fr2, fr6
	rts
	nop
	.size	open_mode, . - open_mode
	.align	2
.Lpr:	.long	0x00080000

	.org	0x200
	.global	inner
	.type	inner, @function
inner:
	fipr	fv0, fv4
	rts
	nop

	.size	inner, . - inner
	.org	0x300
	.global	transform
	.type	transform, @function
transform:
	ftrv	xmtrx, fv0
	rts
	nop

	.size	transform, . - transform
	.org	0x400
	.global	sincos
	.type	sincos, @function
sincos:
	fsca	fpul, dr2
	rts
	nop

	.size	sincos, . - sincos
	.org	0x500
	.global	banks
	.type	banks, @function
banks:
	frchg
	rts
	nop

	.size	banks, . - banks
	.org	0x600
	.global	add
	.type	add, @function
add:
	fadd	fr1, fr0
	rts
	nop

	.size	add, . - add
	.org	0x700
	.global	pair_moves
	.type	pair_moves, @function
pair_moves:			! SZ = 1 register pairs: XD14 to DR4, DR4 to XD0, DR2 to DR4 in turn
	fschg
	fmov	fr15, fr4
	fmov	fr4, fr1
	fmov	fr2, fr4
	fmov	fr4, @r4	! pair store: FR4 at the lower address
	rts
	fschg

	.size	pair_moves, . - pair_moves
	.org	0x800
	.global	call_in_double
	.type	call_in_double, @function
call_in_double:			! sets PR, then calls add: the callee runs its double form
	sts.l	pr, @-r15
	sts	fpscr, r1
	mov.l	.Lpr2, r2
	or	r2, r1
	lds	r1, fpscr
	bsr	add
	nop
	lds.l	@r15+, pr
	rts
	nop
	.size	call_in_double, . - call_in_double
	.align	2
.Lpr2:	.long	0x00080000

	.org	0x900
	.global	device_read
	.type	device_read, @function
device_read:			! a read the test's device answers, between two adds
	fadd	fr1, fr0	! under the entry mode
	mov.l	@r4, r0		! the device sees FR0 and changes FPSCR, FR0-FR2
	flds	fr2, fpul
	fadd	fr1, fr0	! under the mode the device left
	rts
	nop
	.size	device_read, . - device_read

	.org	0xA00
	.global	toggle
	.type	toggle, @function
toggle:				! gcc's precision toggle around one add, and back
	sts	fpscr, r1
	mov.l	.Lpr3, r2
	xor	r2, r1
	lds	r1, fpscr	! PR inverted
	fadd	fr2, fr4
	fmov	fr4, fr6
	sts	fpscr, r1
	xor	r2, r1
	lds	r1, fpscr	! the entry mode again
	rts
	fadd	fr8, fr10
	.size	toggle, . - toggle
	.align	2
.Lpr3:	.long	0x00080000

	.org	0xB00
	.global	recip_sqrt
	.type	recip_sqrt, @function
recip_sqrt:
	fsrra	fr5
	rts
	nop
	.size	recip_sqrt, . - recip_sqrt

	.org	0xC00
	.global	narrow
	.type	narrow, @function
narrow:				! FCNVDS has one meaning, also under PR = 0
	fcnvds	dr6, fpul
	rts
	nop
	.size	narrow, . - narrow

	.org	0xD00
	.global	bank_device
	.type	bank_device, @function
bank_device:			! the other bank across a read the test's device answers
	frchg
	fmov.s	@r5+, fr0	! XF0 and XF5 through the exchanged banks
	fmov.s	@r5+, fr5
	frchg
	mov.l	@r4, r0		! the device sees XF0 and XF5 and writes XMTRX
	ftrv	xmtrx, fv0	! with the device's matrix
	rts
	nop
	.size	bank_device, . - bank_device
