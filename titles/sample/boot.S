! The boot sectors: the first 16 sectors of the high-density data track,
! which the BIOS copies to SAMPLE_BOOT_AREA before the boot file runs. They
! name the boot file and hold a second vector table at SAMPLE_BOOT_VBR whose
! routines read every literal from memory at run time; the title points
! the handler word at its own interrupt entry before it uses the table.
#include "layout.h"

#define AT(addr) .org (addr) - SAMPLE_BOOT_AREA

	.section .text, "ax"
	.global	_boot_start
_boot_start:
	.ascii	"QUARL SAMPLE    "
	.ascii	"BOOT SECTORS    "
	AT(SAMPLE_BOOT_AREA + 96)
	.ascii	"1ST_READ.BIN    "

! Base + 0: return from exception. Base + 4: save, call through a literal,
! restore, return from exception.
	AT(SAMPLE_BOOT_VBR)
	rte
	nop
	sts.l	pr, @-r15
	mov.l	r0, @-r15
	mov.l	r4, @-r15
	mov.l	r5, @-r15
	mov.l	.Lb_r4, r4
	mov.l	.Lb_target, r0
	jsr	@r0
	mov.l	.Lb_r5, r5
	mov.l	@r15+, r5
	mov.l	@r15+, r4
	mov.l	@r15+, r0
	lds.l	@r15+, pr
	rte
	nop
	.align	2
.Lb_r4:		.long	0x200
.Lb_r5:		.long	3
.Lb_target:	.long	SAMPLE_ROM_DEBUGGER

! Base + 0x600: four NOPs, a branch over nothing, then the INTEVT dispatch.
	AT(SAMPLE_BOOT_IRQ)
	nop
	nop
	nop
	nop
	bra	.Ldisp
	nop
.Ldisp:
	mov.l	r1, @-r15
	mov	r0, r1
	mova	.Lsave, r0
	mov.l	r1, @r0
	mov.l	.Lintevt, r1
	mov.l	@r1, r1
	mov.l	.Lcode_ptr, r0
	mov.l	r1, @r0
	mov.l	.Lhandler, r1
	mova	.Lsave, r0
	jmp	@r1
	mov.l	@r0, r0
	AT(SAMPLE_BOOT_CODE_PTR)
.Lcode_ptr:	.long	SAMPLE_BOOT_CODE_WORD
.Lsave:		.long	0
.Lintevt:	.long	0xFF000028
.Lhandler:	.long	0

	AT(SAMPLE_BOOT_CODE_WORD)
	.long	0
	AT(SAMPLE_BOOT_AREA + SAMPLE_BOOT_AREA_SIZE - 4)
	.long	0
