! A routine the translator never sees: no function symbol, and no word of
! the image holds its address (the translator takes those for code), only
! that address plus one, which fe_fault takes back at run time. So calling
! it is a fault.
	.section .text
	.align	2
fe_blob:
	rts
	nop

	.section .rodata
	.align	2
	.global	fe_blob_address
fe_blob_address:
	.long	fe_blob + 1
