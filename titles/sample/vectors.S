! Exception and interrupt code of the title. The pieces between
! sample_copy_*_start and _end are copied by the start-up to the vector
! base (see layout.h) and run there; their literal words are read from
! memory at run time, and the handler words are written by the title after
! the copy. The entries after them run in place: the dispatchers jump to
! them with R1 pushed on the stack and R0 as it was interrupted.
#include "layout.h"

#define EXPEVT 0xFF000024
#define INTEVT 0xFF000028

	.section .text.vectors, "ax"

! VBR + 0: return from exception. VBR + 4: the debug break, which saves
! what it uses, calls the ROM debugger and returns from exception.
	.align	2
	.global	sample_copy_vec0_start, sample_copy_vec0_end
sample_copy_vec0_start:
	rte
	nop
	sts.l	pr, @-r15
	mov.l	r0, @-r15
	mov.l	r4, @-r15
	mov.l	r5, @-r15
	mov.l	.Lbreak_arg, r4
	mov.l	.Lbreak_target, r0
	jsr	@r0
	mov	#3, r5
	mov.l	@r15+, r5
	mov.l	@r15+, r4
	mov.l	@r15+, r0
	lds.l	@r15+, pr
	rte
	nop
	.align	2
.Lbreak_arg:	.long	0x200
.Lbreak_target:	.long	SAMPLE_ROM_DEBUGGER
sample_copy_vec0_end:

! One dispatcher: save R0, store the event code where the title reads it,
! restore R0 and jump to the handler word. The piece ends after its
! constant literals; the handler word (4:) and the save word (5:) follow
! it outside the copied range, since the title writes them at run time.
! \base is the run address, \start and \end the piece's labels.
.macro	dispatch base, start, end, event, codeword
	mov.l	r1, @-r15
	mov	r0, r1
	mov.l	1f, r0
	mov.l	r1, @r0
	mov.l	2f, r1
	mov.l	@r1, r1
	mov.l	3f, r0
	mov.l	r1, @r0
	mov.l	4f, r1
	mov.l	1f, r0
	jmp	@r1
	mov.l	@r0, r0
	.align	2
1:	.long	\base + (\end - \start) + 4
2:	.long	\event
3:	.long	\codeword
.endm

	.align	2
	.global	sample_copy_vec100_start, sample_copy_vec100_end
sample_copy_vec100_start:
	dispatch SAMPLE_VEC_GENERAL, sample_copy_vec100_start, sample_copy_vec100_end, EXPEVT, sample_exception_code
sample_copy_vec100_end:
4:	.long	0
5:	.long	0

	.align	2
	.global	sample_copy_vec400_start, sample_copy_vec400_end
sample_copy_vec400_start:
	dispatch SAMPLE_VEC_TLB, sample_copy_vec400_start, sample_copy_vec400_end, EXPEVT, sample_exception_code
sample_copy_vec400_end:
4:	.long	0
5:	.long	0

! VBR + 0x600 first counts the interrupt in a word of the title's, then
! dispatches on INTEVT.
	.align	2
	.global	sample_copy_vec600_start, sample_copy_vec600_end
sample_copy_vec600_start:
	mov.l	r2, @-r15
	mov.l	r3, @-r15
	mov.l	.Lirq_count, r2
	mov.l	@r2, r3
	add	#1, r3
	mov.l	r3, @r2
	mov.l	@r15+, r3
	bra	.Lirq_dispatch
	mov.l	@r15+, r2
	.align	2
.Lirq_count:	.long	sample_vector_irqs
.Lirq_dispatch:
	dispatch SAMPLE_VEC_IRQ, sample_copy_vec600_start, sample_copy_vec600_end, INTEVT, sample_interrupt_code
sample_copy_vec600_end:
4:	.long	0
5:	.long	0

	.section .text.handlers, "ax"

! Interrupt entry: C's sample_interrupt(intevt) does the work. R0-R7 are
! bank 1 here, so only PR and MAC need keeping; R1 was pushed by the
! dispatcher and is popped before the return.
	.align	2
	.global	sample_irq_entry
	.type	sample_irq_entry, @function
sample_irq_entry:
	sts.l	pr, @-r15
	sts.l	mach, @-r15
	sts.l	macl, @-r15
	mov.l	.Lintevt, r4
	mov.l	.Lirq_c, r0
	jsr	@r0
	mov.l	@r4, r4
	lds.l	@r15+, macl
	lds.l	@r15+, mach
	lds.l	@r15+, pr
	mov.l	@r15+, r1
	rte
	nop
	.align	2
.Lintevt:	.long	INTEVT
.Lirq_c:	.long	sample_interrupt
	.size	sample_irq_entry, . - sample_irq_entry

! Exception entry (VBR + 0x100 and + 0x400): sample_exception(expevt, tra).
	.align	2
	.global	sample_exc_entry
	.type	sample_exc_entry, @function
sample_exc_entry:
	sts.l	pr, @-r15
	sts.l	mach, @-r15
	sts.l	macl, @-r15
	mov.l	.Lexpevt, r4
	mov.l	@r4, r4
	mov.l	.Ltra, r5
	mov.l	.Lexc_c, r0
	jsr	@r0
	mov.l	@r5, r5
	lds.l	@r15+, macl
	lds.l	@r15+, mach
	lds.l	@r15+, pr
	mov.l	@r15+, r1
	rte
	nop
	.align	2
.Lexpevt:	.long	EXPEVT
.Ltra:		.long	0xFF000020
.Lexc_c:	.long	sample_exception
	.size	sample_exc_entry, . - sample_exc_entry

! void sample_trap(void): a TRAPA the VBR + 0x100 handler answers.
	.align	2
	.global	sample_trap
	.type	sample_trap, @function
sample_trap:
	trapa	#0x21
	rts
	nop
	.size	sample_trap, . - sample_trap

! void sample_enter_by_rte(unsigned expevt): enters the VBR + 0x400 handler
! the way a title enters code with RTE: EXPEVT set by hand, SSR = SR and
! SPC = sample_rte_landing. The handler's RTE lands there with PR still
! this call's return address, so the landing's RTS returns to the caller.
	.align	2
	.global	sample_enter_by_rte
	.type	sample_enter_by_rte, @function
sample_enter_by_rte:
	mov.l	.Lexpevt2, r1
	mov.l	r4, @r1
	stc	sr, r0
	ldc	r0, ssr
	mov.l	.Llanding, r0
	ldc	r0, spc
	mov.l	.Lvec_tlb, r0
	jmp	@r0
	nop
	.align	2
.Lexpevt2:	.long	EXPEVT
.Llanding:	.long	sample_rte_landing
.Lvec_tlb:	.long	SAMPLE_VEC_TLB
	.size	sample_enter_by_rte, . - sample_enter_by_rte

	.align	2
	.global	sample_rte_landing
	.type	sample_rte_landing, @function
sample_rte_landing:
	rts
	nop
	.size	sample_rte_landing, . - sample_rte_landing

! void sample_debug_break(void): the title's last resort after a failed
! check; the routine at VBR + 4 calls the ROM debugger, which this machine
! does not have, so the run ends there with the call reported.
	.align	2
	.global	sample_debug_break
	.type	sample_debug_break, @function
sample_debug_break:
	mov.l	.Lvec_break, r0
	jmp	@r0
	nop
	.align	2
.Lvec_break:	.long	SAMPLE_VEC_BREAK
	.size	sample_debug_break, . - sample_debug_break

! Status register and vector base, for C.
	.global	sample_get_sr, sample_set_sr, sample_set_vbr, sample_get_vbr
sample_get_sr:
	stc	sr, r0
	rts
	nop
sample_set_sr:
	ldc	r4, sr
	rts
	nop
sample_get_vbr:
	stc	vbr, r0
	rts
	nop
sample_set_vbr:
	ldc	r4, vbr
	rts
	nop
