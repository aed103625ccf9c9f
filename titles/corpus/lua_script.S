! The script lua_main.c runs, as bytes in the image.
	.section .rodata
	.global	lua_script
	.global	lua_script_size
	.align	2
lua_script_size:
	.long	lua_script_end - lua_script
lua_script:
	.incbin	"lua_script.lua"
lua_script_end:
	.byte	0
