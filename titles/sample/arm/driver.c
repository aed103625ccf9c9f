/* The sample title's sound driver on the ARM7: it sets up the DSP with an
   echo over a ring buffer in sound RAM, a melody voice (4-bit ADPCM) and a
   bass voice (16-bit PCM), then plays the tune one step every
   TICKS_PER_STEP timer A ticks, reports in the status block and holds
   itself once the tune has ended. Tables
   the ARM7 reads are of words: the core has no unsigned halfword
   transfers. */
#include "driver.h"
#include "sound_abi.h"
#include "sound_data.h"

typedef unsigned int u32;

#define REG(off) (*(volatile u32*)(0x800000 + (off)))
#define CH(n, off) REG((n)*0x80 + (off))
#define RAM32(a) (*(volatile u32*)(a))

#define MELODY 0
#define BASS 1

/* Register 0x00 of each voice without its key bits: loop on, format and
   the start address's top bits. */
static u32 voice_control[2];

static void setup_voice(u32 ch, u32 format, const void* data, u32 loop_start, u32 loop_end, u32 envelope1,
                        u32 envelope2, u32 lfo, u32 send, u32 direct) {
    const u32 sa = (u32)data;
    voice_control[ch] = (1u << 9) | (format << 7) | ((sa >> 16) & 0x7F);
    CH(ch, 0x00) = voice_control[ch];
    CH(ch, 0x04) = sa & 0xFFFF;
    CH(ch, 0x08) = loop_start;
    CH(ch, 0x0C) = loop_end;
    CH(ch, 0x10) = envelope1;
    CH(ch, 0x14) = envelope2;
    CH(ch, 0x1C) = lfo;
    CH(ch, 0x20) = send;
    CH(ch, 0x24) = direct;
    CH(ch, 0x28) = 0x0020; /* TL 0, filter off */
}

/* Key off, then (for a note) key on at the step's pitch: a key on only
   restarts a voice whose envelope is in its release. */
static void play(u32 ch, u32 pitch) {
    CH(ch, 0x00) = voice_control[ch] | 0x8000;
    if (!(pitch & 0x8000)) return;
    CH(ch, 0x18) = pitch & 0x7FFF;
    CH(ch, 0x00) = voice_control[ch] | 0xC000;
    RAM32(SOUND_STATUS_NOTES) += 1;
}

/* The echo: EFREG 0 = delayed x 0.6, and the ring takes the send bus 0
   input x 0.5 plus the delayed signal x 0.4 back, 11,025 samples later.
   Words 0-3 of steps 0-7; MRD and MWT sit at odd steps, the read reaches
   MEMS 0 at step 3. */
static const u32 dsp_program[8][4] = {
    {0, 0, 0, 0},           {0, 0, 0x2002, 0x0000}, /* MRD ring[MADRS 0], B = 0 */
    {0, 0, 0, 0},           {0, 0x0040, 0x0002, 0}, /* IWT MEMS 0 */
    {0, 0xA000, 0x0002, 0},                         /* ACC = MEMS 0 x COEF 4 */
    {0, 0xA000, 0x1002, 0},                         /* EFREG 0 = that; ACC = MEMS 0 x COEF 5 */
    {0, 0xB000, 0x0001, 0},                         /* ACC += MIXS 0 x COEF 6 */
    {0, 0, 0x4002, 0x0200},                         /* MWT ring[MADRS 1] = ACC, saturated */
};
static const u32 dsp_coef[8] = {0, 0, 0, 0, 0x4CCC /* 0.6 */, 0x3333 /* 0.4 */, 0x4000 /* 0.5 */, 0};

static void setup_dsp(void) {
    REG(0x2804) = (1u << 13) | (SOUND_RING_BASE >> 11); /* RBL 1: 16,384 words */
    /* A word of 0 reads as a large value: fill the ring with true zeros. */
    for (u32 a = SOUND_RING_BASE; a < SOUND_RING_BASE + 2 * SOUND_RING_WORDS; a += 4) RAM32(a) = 0x60006000;
    for (u32 i = 0; i < 8; ++i) REG(0x3000 + 4 * i) = dsp_coef[i];
    REG(0x3200) = 11025;
    REG(0x3204) = 0;
    REG(0x2000) = 12 << 8; /* EFREG 0 at level 12, centred */
    for (u32 i = 0; i < 8; ++i)
        for (u32 w = 0; w < 4; ++w) REG(0x3400 + 16 * i + 4 * w) = dsp_program[i][w];
    RAM32(SOUND_STATUS_DSP) = 8;
}

/* Between polls of the tick count: multiplies by a full 32-bit operand are
   the core's longest instructions, so the wait costs the fewest
   instructions per sample. */
static void idle(void) {
    u32 acc = 0;
    const u32 m = 0x7FFFFFFF;
    __asm__ volatile(
        "mla %0, %1, %1, %0\n\tmla %0, %1, %1, %0\n\tmla %0, %1, %1, %0\n\tmla %0, %1, %1, %0\n\t"
        "mla %0, %1, %1, %0\n\tmla %0, %1, %1, %0\n\tmla %0, %1, %1, %0\n\tmla %0, %1, %1, %0"
        : "+&r"(acc)
        : "r"(m));
}

void sound_main(void) {
    RAM32(SOUND_STATUS_TICKS) = 0;
    RAM32(SOUND_STATUS_NOTES) = 0;
    RAM32(SOUND_STATUS_DONE) = 0;
    REG(0x2800) = 0x000F; /* master volume 15 */
    setup_dsp();
    /* Melody: ADPCM, looped after its first 256 samples, attack at once,
     short decay, gentle vibrato, sent to the echo, a little right. */
    setup_voice(MELODY, 2, sound_adpcm_wave, SOUND_ADPCM_LOOP_START, SOUND_ADPCM_SAMPLES, (12 << 6) | 31,
                (15 << 10) | (4 << 5) | 20, (18 << 10) | (2 << 8) | (2 << 5), 0xA0, (13 << 8) | 0x02);
    /* Bass: 16-bit PCM, one looped cycle, dry, a little left. */
    setup_voice(BASS, 0, sound_pcm_wave, 0, SOUND_PCM_SAMPLES, (10 << 6) | 31, (15 << 10) | (6 << 5) | 22, 0, 0x00,
                (13 << 8) | 0x12);

    /* Timer A at level 5 as FIQ, then FIQ on. */
    REG(0x2890) = TEMPO_TACTL;
    REG(0x28A8) = 0x40;
    REG(0x28AC) = 0;
    REG(0x28B0) = 0x40;
    REG(0x289C) = 0x40;
    RAM32(SOUND_STATUS_MAGIC) = SOUND_MAGIC;
    __asm__ volatile("msr cpsr_c, #0x93" ::: "memory"); /* supervisor, IRQ off, FIQ on */

    u32 step = 0, seen = RAM32(SOUND_STATUS_TICKS), next = seen;
    for (;;) {
        const u32 now = RAM32(SOUND_STATUS_TICKS);
        if (now == seen) {
            idle();
            continue;
        }
        seen = now;
        if ((int)(now - next) < 0 || step > SOUND_TUNE_STEPS) continue;
        next += TICKS_PER_STEP;
        if (step < SOUND_TUNE_STEPS) {
            play(MELODY, sound_tune[step][0]);
            play(BASS, sound_tune[step][1]);
        } else {
            play(MELODY, 0);
            play(BASS, 0);
            RAM32(SOUND_STATUS_DONE) = 1;
            /* Nothing is left to play: the driver holds the ARM7 through
         ARMRST, as the SH-4 would, and costs nothing from here on. The
         echo dies away in the DSP by itself. */
            REG(0x2C00) = 1;
            for (;;) {}
        }
        ++step;
    }
}
