! A routine the translator never sees: no function symbol, reached only
! through a pointer read at run time, so calling it is a fault.
	.section .text
	.align	2
fe_blob:
	rts
	nop

	.section .rodata
	.align	2
	.global	fe_blob_address
fe_blob_address:
	.long	fe_blob
