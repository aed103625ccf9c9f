/* Settings of the sample title's sound driver shared by its C and its
   start-up code. */
#ifndef SAMPLE_SOUND_DRIVER_H
#define SAMPLE_SOUND_DRIVER_H

/* Timer A as the tempo: prescaler 4 (a count every 16 samples) from 118,
   so it overflows every 138 x 16 = 2,208 samples, about 50 ms. */
#define TEMPO_TACTL ((4 << 8) | 118)
/* Ticks a step of the tune lasts. */
#define TICKS_PER_STEP 2

#endif
