/* Declarations shared by the sample title's C sources. */
#ifndef SAMPLE_H
#define SAMPLE_H

#include "layout.h"

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

#define REG32(a) (*(volatile u32*)(a))
#define REG16(a) (*(volatile u16*)(a))
#define REG8(a) (*(volatile u8*)(a))

/* Keeps the compiler from caching memory that a device writes. */
#define BARRIER() __asm__ volatile("" ::: "memory")

/* Holly interrupt status and masks. */
#define ISTNRM 0xA05F6900
#define IML2NRM 0xA05F6910
#define IML4NRM 0xA05F6920
#define IML6NRM 0xA05F6930
#define IRQ_VBLANK_IN (1u << 3)
#define IRQ_MAPLE (1u << 12)
#define IRQ_GDROM (1u << 14)

/* Serial port (transmit FIFO and status). */
#define SCFTDR2 0xFFE8000C
#define SCFSR2 0xFFE80010

/* Timer unit and interrupt priorities. */
#define TOCR 0xFFD80000
#define TSTR 0xFFD80004
#define TCOR0 0xFFD80008
#define TCNT0 0xFFD8000C
#define TCR0 0xFFD80010
#define IPRA 0xFFD00004

/* Sound chip clock, seconds since 1950 in two 16-bit halves. */
#define RTC_HIGH 0xA0710000
#define RTC_LOW 0xA0710004

/* Assembly helpers (vectors.S). */
u32 sample_get_sr(void);
void sample_set_sr(u32 sr);
u32 sample_get_vbr(void);
void sample_set_vbr(u32 vbr);
void sample_trap(void);
void sample_enter_by_rte(u32 expevt);
void sample_debug_break(void);
void sample_irq_entry(void);
void sample_exc_entry(void);

/* State the interrupt and exception handlers keep (main.c). */
extern volatile u32 sample_frames;      /* vertical blanks seen */
extern volatile u32 sample_ticks;       /* timer 0 underflows */
extern volatile u32 sample_maple_done;  /* Maple transfers completed */
extern volatile u32 sample_gdrom_irqs;  /* drive interrupts */
extern volatile u32 sample_vector_irqs; /* interrupts through VBR + 0x600 */
extern volatile u32 sample_interrupt_code;
extern volatile u32 sample_exception_code;
extern volatile u32 sample_last_expevt, sample_last_tra, sample_exceptions;

/* Serial output (io.c). */
void put_char(char c);
void put_str(const char* s);
void put_hex(u32 v, int digits);
void put_dec(u32 v);
void put_line(const char* a, const char* b);
/* A failed check: prints the reason and never returns. */
void fail(const char* step, const char* why);
/* Unsigned division without the library (b > 0). */
u32 udiv(u32 a, u32 b);
void mem_copy(void* dst, const void* src, u32 n);
int mem_equal(const void* a, const void* b, u32 n);
void mem_set(void* dst, u8 v, u32 n);
u32 fnv1a(const void* data, u32 size);

/* BIOS services through their vectors (bios.c). */
int bios_sysinfo(int r4, int r5, int r6, int r7);
int bios_flashrom(int r4, int r5, int r6, int r7);
int bios_gdrom(int r4, int r5, int r6, int r7);
int bios_misc(int r4, int r5, int r6, int r7);
void step_sysinfo(void);
void step_flash(void);
/* Reads the data file off the disc; returns its size and leaves it at out. */
u32 step_disc(u8* out, u32 room);

/* Maple bus (maple.c). */
struct Pad {
    u16 buttons; /* active low */
    int present;
};
void maple_start(void);
void maple_identify(void);
struct Pad maple_read_pad(void);
/* The save record on the memory card; returns 0 without a card. */
struct Save {
    char magic[4];
    u32 runs;
    u32 frames;
    u32 a_presses;
    u32 data_hash;
    u32 rtc;
    u32 check;
    u8 pad[100];
};
int card_load(struct Save* out, int* found);
int card_store(const struct Save* in);

/* The picture through the tile accelerator (draw.c): the texture and the
   display once before play, then one render a frame. */
void draw_start(void);
void draw_frame(u32 frame, u16 buttons);
extern u32 draw_renders;

/* Buttons of the controller word (active low). */
#define PAD_B 0x0002
#define PAD_A 0x0004
#define PAD_START 0x0008
#define PAD_Y 0x0200

#endif
