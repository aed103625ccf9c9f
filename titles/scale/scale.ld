/* The title-sized guest program: the vector area, the resident part at
   0x0C010000 (start-up, loader, the two images as data), the overlay the
   images run in and the RAM routine's page. Every segment is writable and
   executable, as the console's RAM is: code is copied into all of them. */
ENTRY(_start)
PHDRS {
  vector PT_LOAD FLAGS(7);
  resident PT_LOAD FLAGS(7);
  work PT_LOAD FLAGS(7);
}
SECTIONS {
  .vector_area 0x0C000000 (NOLOAD) : { . = . + 0x1000; } :vector
  .text 0x0C010000 : { *(.text.start) *(.text .text.*) } :resident
  .rodata : { *(.rodata .rodata.*) } :resident
  .data : { *(.data .data.*) } :resident
  .bss : { *(.bss .bss.*) *(COMMON) } :resident
  .overlay 0x0C400000 (NOLOAD) : { . = . + 0x00300000; } :work
  .ram_page 0x0C700000 (NOLOAD) : { . = . + 0x1000; } :work
  /DISCARD/ : { *(.comment) *(.note*) }
}
