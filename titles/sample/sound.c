/* Starting the title's sound driver: the ARM7 is held, the driver image
   (linked into the boot file, arm/image.S) goes to sound RAM offset 0
   through G2 DMA channel 0, and clearing ARMRST starts the ARM7 at its
   reset vector. The driver reports through a status block in sound RAM
   (arm/sound_abi.h). */
#include "sound.h"

#include "arm/sound_abi.h"
#include "sample.h"

extern const u8 sample_sound_driver[], sample_sound_driver_end[];

#define ARMRST 0xA0702C00
#define SOUND_RAM 0xA0800000
#define SRAM32(off) REG32(SOUND_RAM + (off))

/* G2 DMA channel 0. */
#define G2_STAG 0xA05F7800
#define G2_STAR 0xA05F7804
#define G2_LEN 0xA05F7808
#define G2_DIR 0xA05F780C
#define G2_TSEL 0xA05F7810
#define G2_EN 0xA05F7814
#define G2_ST 0xA05F7818
#define IRQ_G2_DMA0 (1u << 15)

/* Frames the driver has to report in. */
#define SOUND_START_FRAMES 30

static u32 start_ticks;

static void put_status(void) {
    put_dec(SRAM32(SOUND_STATUS_DSP));
    put_str(" DSP steps, ");
    put_dec(SRAM32(SOUND_STATUS_TICKS));
    put_str(" ticks, ");
    put_dec(SRAM32(SOUND_STATUS_NOTES));
    put_str(" notes");
}

void step_sound(void) {
    const u32 size = (u32)(sample_sound_driver_end - sample_sound_driver);
    if (size == 0 || size > SOUND_DRIVER_ROOM) fail("sound", "driver image size");
    REG32(ARMRST) = 1;
    SRAM32(SOUND_STATUS_MAGIC) = 0;
    REG32(ISTNRM) = IRQ_G2_DMA0;

    REG32(G2_EN) = 0;
    REG32(G2_STAG) = 0x00800000 + SOUND_DRIVER_BASE;
    REG32(G2_STAR) = (u32)sample_sound_driver; /* the engine keeps the physical address */
    REG32(G2_LEN) = size | 0x80000000u;        /* disable the channel at the end */
    REG32(G2_DIR) = 0;
    REG32(G2_TSEL) = 0;
    REG32(G2_EN) = 1;
    REG32(G2_ST) = 1;
    u32 spins = 0;
    while (REG32(G2_ST) & 1)
        if (++spins == 0x1000000) fail("sound", "G2 DMA never ended");
    if (!(REG32(ISTNRM) & IRQ_G2_DMA0)) fail("sound", "no G2 DMA end interrupt");
    REG32(ISTNRM) = IRQ_G2_DMA0;
    if (REG32(G2_EN) & 1) fail("sound", "G2 DMA channel still enabled");
    const u32* image = (const u32*)sample_sound_driver;
    for (u32 i = 0; i < size / 4; ++i)
        if (SRAM32(SOUND_DRIVER_BASE + 4 * i) != image[i]) fail("sound", "sound RAM differs from the driver");

    REG32(ARMRST) = 0;
    const u32 until = sample_frames + SOUND_START_FRAMES;
    while (SRAM32(SOUND_STATUS_MAGIC) != SOUND_MAGIC || SRAM32(SOUND_STATUS_TICKS) < 2)
        if ((int)(sample_frames - until) >= 0) fail("sound", "driver did not report in");
    start_ticks = SRAM32(SOUND_STATUS_TICKS);
    put_str("sample: sound driver started, ");
    put_dec(size);
    put_str(" bytes by G2 DMA, ");
    put_status();
    put_char('\n');
}

void step_sound_report(void) {
    if (SRAM32(SOUND_STATUS_TICKS) == start_ticks) fail("sound", "driver stopped");
    put_str("sample: sound driver at ");
    put_status();
    put_str(SRAM32(SOUND_STATUS_DONE) ? ", tune done\n" : ", tune playing\n");
}
