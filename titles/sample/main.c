/* The sample title: it starts as a title does, from the boot file the
   front end loads at 0x8C010000 after the BIOS boot, installs its vector
   code, and then runs one step after another, each printing its result on
   the serial port. A failed check prints "FAIL" and calls the debug break,
   which ends the run. While it plays, every frame is drawn through the
   tile accelerator (draw.c). */
#include "sample.h"
#include "sound.h"

volatile u32 sample_frames, sample_ticks, sample_maple_done, sample_gdrom_irqs, sample_vector_irqs;
volatile u32 sample_interrupt_code, sample_exception_code;
volatile u32 sample_last_expevt, sample_last_tra, sample_exceptions;
static volatile u32 other_interrupts;

/* How long the title plays after its checks, in frames. */
#define PLAY_FRAMES 150
/* Timer 0 at 100 underflows a second: 256 cycles per count. */
#define TIMER_COUNT (200000000 / 256 / 100 - 1) /* folded by the compiler */

void sample_interrupt(u32 intevt) {
    if (intevt == 0x320 || intevt == 0x360) {
        const u32 st = REG32(ISTNRM);
        u32 ack = 0;
        if (st & IRQ_VBLANK_IN) {
            ++sample_frames;
            ack |= IRQ_VBLANK_IN;
        }
        if (st & IRQ_MAPLE) {
            ++sample_maple_done;
            ack |= IRQ_MAPLE;
        }
        if (st & IRQ_GDROM) {
            ++sample_gdrom_irqs;
            ack |= IRQ_GDROM;
        }
        REG32(ISTNRM) = ack;
    } else if (intevt == 0x400) {
        REG16(TCR0) = 0x0020 | 2; /* clear the underflow flag */
        ++sample_ticks;
    } else {
        ++other_interrupts;
    }
}

void sample_exception(u32 expevt, u32 tra) {
    sample_last_expevt = expevt;
    sample_last_tra = tra;
    ++sample_exceptions;
}

extern const u8 sample_copy_vec0_start[], sample_copy_vec0_end[];
extern const u8 sample_copy_vec100_start[], sample_copy_vec100_end[];
extern const u8 sample_copy_vec400_start[], sample_copy_vec400_end[];
extern const u8 sample_copy_vec600_start[], sample_copy_vec600_end[];
extern const u8 sample_copy_ramcode_start[], sample_copy_ramcode_end[];

static void install(u32 dest, const u8* start, const u8* end) { mem_copy((void*)dest, start, (u32)(end - start)); }

/* A dispatcher piece: its code, then its handler word and save word. */
static void install_dispatch(u32 dest, const u8* start, const u8* end, void (*handler)(void)) {
    install(dest, start, end);
    REG32(dest + (u32)(end - start)) = (u32)handler;
    REG32(dest + (u32)(end - start) + 4) = 0;
}

static void wait_frames(u32 n) {
    const u32 until = sample_frames + n;
    while ((int)(sample_frames - until) < 0) {}
}

/* Vector code at VBR, handler words pointed at the entries, the RAM
   routine in high RAM; then the interrupt sources and IMASK 0. */
static void step_vectors(void) {
    install(SAMPLE_VEC_RTE, sample_copy_vec0_start, sample_copy_vec0_end);
    install_dispatch(SAMPLE_VEC_GENERAL, sample_copy_vec100_start, sample_copy_vec100_end, sample_exc_entry);
    install_dispatch(SAMPLE_VEC_TLB, sample_copy_vec400_start, sample_copy_vec400_end, sample_exc_entry);
    install_dispatch(SAMPLE_VEC_IRQ, sample_copy_vec600_start, sample_copy_vec600_end, sample_irq_entry);
    install(SAMPLE_RAMCODE, sample_copy_ramcode_start, sample_copy_ramcode_end);
    sample_set_vbr(SAMPLE_VBR);
    put_str("sample: vectors installed at 0x");
    put_hex(sample_get_vbr(), 8);
    put_char('\n');

    /* A trap through VBR + 0x100. */
    sample_trap();
    if (sample_exceptions != 1 || sample_last_expevt != 0x160 || sample_last_tra != (0x21 << 2))
        fail("exceptions", "trap not dispatched");
    if (sample_exception_code != 0x160) fail("exceptions", "EXPEVT not stored");
    put_str("sample: trap 0x21 through VBR+0x100 ok\n");
    /* Code entered with RTE, through VBR + 0x400. */
    sample_enter_by_rte(0x040);
    if (sample_exceptions != 2 || sample_last_expevt != 0x040) fail("exceptions", "VBR+0x400 not reached");
    put_str("sample: RTE entry through VBR+0x400 ok\n");
}

static void step_interrupts(void) {
    REG32(ISTNRM) = 0xFFFFFFFF;
    REG32(IML6NRM) = IRQ_VBLANK_IN | IRQ_MAPLE;
    REG32(IML4NRM) = IRQ_GDROM;
    REG32(IML2NRM) = 0;
    REG16(IPRA) = 0x8000; /* timer 0 at level 8 */
    REG8(TSTR) = 0;
    REG32(TCOR0) = TIMER_COUNT;
    REG32(TCNT0) = TIMER_COUNT;
    REG16(TCR0) = 0x0020 | 2;
    REG8(TSTR) = 1;
    sample_set_sr(sample_get_sr() & ~0xF0u);
    wait_frames(2);
    if (sample_vector_irqs == 0) fail("interrupts", "none through VBR+0x600");
    put_str("sample: vertical blank and timer interrupts on, ");
    put_dec(sample_vector_irqs);
    put_str(" taken\n");
}

/* Interrupts through the boot area's vector table for a few frames. */
static void step_boot_vectors(void) {
    REG32(SAMPLE_BOOT_HANDLER_WORD) = (u32)sample_irq_entry;
    REG32(SAMPLE_BOOT_CODE_WORD) = 0;
    const u32 before = sample_vector_irqs, frames = sample_frames;
    sample_set_vbr(SAMPLE_BOOT_VBR);
    wait_frames(3);
    sample_set_vbr(SAMPLE_VBR);
    const u32 code = REG32(SAMPLE_BOOT_CODE_WORD);
    if (sample_frames - frames < 3 || code == 0) fail("boot vectors", "no interrupt through the boot area");
    put_str("sample: boot-area vectors took interrupts (last INTEVT 0x");
    put_hex(code, 3);
    put_str("), main table ");
    put_dec(sample_vector_irqs - before);
    put_str(" meanwhile\n");
}

static u8 data[20480] __attribute__((aligned(32)));
static u32 data_hash;

static void step_data(void) {
    const u32 gd_before = sample_gdrom_irqs;
    const u32 size = step_disc(data, sizeof data);
    if (size != SAMPLE_DATA_SIZE) fail("data", "wrong size");
    if (!mem_equal(data, SAMPLE_DATA_MAGIC, 8)) fail("data", "wrong magic");
    for (u32 i = 8; i < size; ++i)
        if (data[i] != (u8)(i * 73 + (i >> 7) * 5 + 11)) fail("data", "contents differ");
    typedef u32 (*hash_fn)(const void*, u32);
    const hash_fn ram_hash = (hash_fn)SAMPLE_RAMCODE;
    data_hash = ram_hash(data, size);
    if (data_hash != fnv1a(data, size)) fail("data", "RAM routine disagrees");
    put_str("sample: " SAMPLE_DATA_NAME " verified, hash 0x");
    put_hex(data_hash, 8);
    put_str(" by the routine at 0x");
    put_hex(SAMPLE_RAMCODE, 8);
    put_str(", drive interrupts ");
    put_dec(sample_gdrom_irqs - gd_before);
    put_char('\n');
}

static struct Save save __attribute__((aligned(4)));
static int have_card;
static u32 rtc_start;

static void step_card_load(void) {
    int found = 0;
    have_card = card_load(&save, &found);
    if (!have_card) {
        put_str("sample: no memory card on port A, nothing saved\n");
        return;
    }
    if (found) {
        put_str("sample: card save found, runs ");
        put_dec(save.runs);
        put_char('\n');
    } else {
        mem_set(&save, 0, sizeof save);
        mem_copy(save.magic, "QSAV", 4);
        put_str("sample: card holds no save yet\n");
    }
}

static void step_card_store(u32 frames, u32 presses) {
    if (!have_card) return;
    save.runs += 1;
    save.frames = frames;
    save.a_presses = presses;
    save.data_hash = data_hash;
    save.rtc = rtc_start;
    save.check = fnv1a(&save, 24);
    if (!card_store(&save)) fail("card", "card went away");
    struct Save back;
    int found = 0;
    if (!card_load(&back, &found) || !found || !mem_equal(&back, &save, sizeof save)) fail("card", "reload differs");
    put_str("sample: card saved and reloaded, runs ");
    put_dec(save.runs);
    put_char('\n');
}

int sample_main(void) {
    put_str("sample: start\n");
    step_vectors();
    step_sysinfo();
    step_flash();
    step_interrupts();
    rtc_start = (REG32(RTC_HIGH) << 16) | (REG32(RTC_LOW) & 0xFFFF);
    put_str("sample: clock 0x");
    put_hex(rtc_start, 8);
    put_char('\n');
    step_boot_vectors();
    step_data();
    step_sound();
    maple_start();
    maple_identify();
    step_card_load();

    /* Play: read the pad every frame and react to it. */
    u32 presses = 0, frame = 0, ticks = sample_ticks;
    u16 last = 0xFFFF;
    const u32 start = sample_frames;
    draw_start();
    for (frame = 0; frame < PLAY_FRAMES; ++frame) {
        wait_frames(1);
        const struct Pad pad = maple_read_pad();
        if (!pad.present) fail("pad", "controller gone");
        draw_frame(frame, pad.buttons);
        const u16 down = (u16)(last & ~pad.buttons);
        last = pad.buttons;
        if (down & PAD_A) {
            ++presses;
            put_str("sample: A pressed at frame ");
            put_dec(sample_frames);
            put_char('\n');
        }
        if (down & PAD_Y) {
            put_str("sample: Y pressed: debug break\n");
            sample_debug_break();
        }
        if (down & PAD_START) {
            put_str("sample: START pressed: leaving early\n");
            break;
        }
    }
    const u32 frames = sample_frames - start, elapsed = sample_ticks - ticks;
    put_str("sample: played ");
    put_dec(frames);
    put_str(" frames, ");
    put_dec(presses);
    put_str(" presses, ");
    put_dec(elapsed);
    put_str(" timer ticks\n");
    /* 100 ticks a second against about 59.83 frames: 1.672 ticks a frame. */
    const u32 expected = udiv(frames * 1672, 1000), slack = 3 + udiv(expected, 50);
    if (elapsed + slack < expected || elapsed > expected + slack) fail("timer", "ticks do not follow the frames");
    step_sound_report();
    step_card_store(frames, presses);
    if (other_interrupts) fail("interrupts", "unexpected source");
    put_str("sample: all steps passed\n");
    return 0;
}
