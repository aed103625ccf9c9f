! The two images, as data of the resident part until it copies them to
! the overlay at 0x0C400000.
	.section .rodata
	.align	3
	.global	image1_blob, image1_blob_end, image2_blob, image2_blob_end
image1_blob:
	.incbin	"image1.bin"
	.align	3
image1_blob_end:
image2_blob:
	.incbin	"image2.bin"
	.align	3
image2_blob_end:
