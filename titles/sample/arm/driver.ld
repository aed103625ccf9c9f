/* The sound driver: one image at sound RAM offset 0, vectors first. */
ENTRY(_vectors)
SECTIONS
{
  . = 0;
  .text : { KEEP(*(.text.start)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  . = ALIGN(4);
  __image_end = .;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  /* SOUND_DRIVER_ROOM in sound_abi.h */
  ASSERT(__bss_end <= 0xF000, "the sound driver overlaps its stack and status block")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note*) }
}
