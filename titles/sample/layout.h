/* Where the sample title puts things in guest memory. Shared by the C
   sources, the assembly sources (through the C preprocessor) and the game
   file, which names the same addresses in its relocations. */
#ifndef SAMPLE_LAYOUT_H
#define SAMPLE_LAYOUT_H

/* The boot file: linked, loaded and entered here. */
#define SAMPLE_LOAD_ADDRESS 0x8C010000
/* A word of the boot file that tells this program from any other loaded at
   the same base; the translated records are guarded by it. */
#define SAMPLE_GUARD_ADDRESS 0x8C01002C
#define SAMPLE_GUARD_VALUE 0x51534D50 /* "PMSQ" read as bytes */

/* Vector base as the BIOS leaves it, and the pieces the start-up copies
   there. VBR + 0x68..0xE3 hold the BIOS's system information and service
   vectors, so each piece is copied on its own. */
#define SAMPLE_VBR 0x8C000000
#define SAMPLE_VEC_RTE (SAMPLE_VBR + 0x000)   /* RTE, NOP */
#define SAMPLE_VEC_BREAK (SAMPLE_VBR + 0x004) /* save, call the ROM debugger, restore, RTE */
#define SAMPLE_VEC_GENERAL (SAMPLE_VBR + 0x100)
#define SAMPLE_VEC_TLB (SAMPLE_VBR + 0x400)
#define SAMPLE_VEC_IRQ (SAMPLE_VBR + 0x600)

/* The ROM debugger the break routine calls: no code exists there. */
#define SAMPLE_ROM_DEBUGGER 0xAC004000

/* The boot area the BIOS fills from the disc's first 16 sectors, and the
   second vector table it holds (base + 0, + 4 and + 0x600 as above). */
#define SAMPLE_BOOT_AREA 0x8C008000
#define SAMPLE_BOOT_AREA_SIZE 0x8000
#define SAMPLE_BOOT_VBR 0x8C00F400
#define SAMPLE_BOOT_IRQ (SAMPLE_BOOT_VBR + 0x600)
/* Literal words of the boot-area interrupt routine, read at run time:
   where it stores INTEVT, its save word and the handler it jumps to. */
#define SAMPLE_BOOT_CODE_PTR 0x8C00FA4C
#define SAMPLE_BOOT_SAVE_WORD 0x8C00FA50
#define SAMPLE_BOOT_HANDLER_WORD 0x8C00FA58
/* The word the boot-area routine stores INTEVT into (inside the boot area). */
#define SAMPLE_BOOT_CODE_WORD 0x8C00FF00

/* The routine the title copies into high RAM and runs there. */
#define SAMPLE_RAMCODE 0x8CFE0000

/* Stack top, below the RAM routine. */
#define SAMPLE_STACK_TOP 0x8CFD0000

/* The data file the title reads off the disc and its contents. */
#define SAMPLE_DATA_NAME "DATA.BIN"
#define SAMPLE_DATA_SIZE 20000
#define SAMPLE_DATA_MAGIC "QSMPDATA"

#endif
