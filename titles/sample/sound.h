/* The title's sound: its ARM7 driver loaded into sound RAM and started
   (sound.c; the driver itself is in arm/). */
#ifndef SAMPLE_SOUND_H
#define SAMPLE_SOUND_H

/* Copies the driver into sound RAM by G2 DMA, starts the ARM7 and waits
   until the driver reports that it plays; fails otherwise. */
void step_sound(void);
/* Prints how far the tune got; fails when the driver stopped ticking. */
void step_sound_report(void);

#endif
