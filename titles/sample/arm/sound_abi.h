/* What the sample title's SH-4 side and its ARM7 sound driver agree on:
   where the driver lies in sound RAM and the status words it keeps there.
   Addresses are sound RAM offsets (the ARM7 sees them from 0, the SH-4
   from 0xA0800000). */
#ifndef SAMPLE_SOUND_ABI_H
#define SAMPLE_SOUND_ABI_H

/* The driver image is linked and loaded at offset 0 (its vectors). */
#define SOUND_DRIVER_BASE 0x000000
/* Room the driver may take, up to its status block. */
#define SOUND_DRIVER_ROOM 0x00F000

/* The status block, five words the driver writes and the SH-4 reads. */
#define SOUND_STATUS 0x00FF00
#define SOUND_STATUS_MAGIC (SOUND_STATUS + 0x00) /* SOUND_MAGIC once set up */
#define SOUND_STATUS_TICKS (SOUND_STATUS + 0x04) /* tempo ticks (timer A FIQs) */
#define SOUND_STATUS_NOTES (SOUND_STATUS + 0x08) /* notes keyed on */
#define SOUND_STATUS_DONE (SOUND_STATUS + 0x0C)  /* 1 once the tune has ended */
#define SOUND_STATUS_DSP (SOUND_STATUS + 0x10)   /* DSP steps loaded */
#define SOUND_MAGIC 0x444E5351                   /* "QSND" read as bytes */

/* Stack top of the driver's supervisor mode, below the status block. */
#define SOUND_STACK_TOP 0x00FE00

/* The DSP's echo ring buffer: 16,384 words (32 KB) at 1 MB. */
#define SOUND_RING_BASE 0x100000
#define SOUND_RING_WORDS 16384

#endif
