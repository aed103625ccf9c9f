/* The sound driver's image inside the boot file, 32-byte aligned for G2
   DMA. Built with the SH-4 tools; the assembler finds the driver binary
   the build made through its include path. */
	.section .rodata
	.balign	32
	.global	sample_sound_driver, sample_sound_driver_end
sample_sound_driver:
	.incbin	"sound_driver.bin"
sample_sound_driver_end:
	.balign	4
