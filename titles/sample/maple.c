/* The Maple bus as the title uses it: a descriptor list in RAM, one frame
   per device, the transfer started by hand and its end signalled by the
   Maple interrupt. Port A holds the controller (address 0x20) and the
   memory card (sub-unit 0, address 0x01). */
#include "sample.h"

#define SB_MDSTAR 0xA05F6C04
#define SB_MDTSEL 0xA05F6C10
#define SB_MDEN 0xA05F6C14
#define SB_MDST 0xA05F6C18

#define ADDR_PAD 0x20
#define ADDR_CARD 0x01
#define FN_CONTROLLER 0x01000000u
#define FN_STORAGE 0x02000000u

/* The save record's place on the card: block 200, first 128-byte phase. */
#define SAVE_BLOCK 200

static u32 descriptors[64] __attribute__((aligned(32)));
static u32 answer[2][160] __attribute__((aligned(32)));

static u32 phys(const void* p) { return (u32)p & 0x1FFFFFFF; }

void maple_start(void) {
    REG32(SB_MDTSEL) = 0;
    REG32(SB_MDEN) = 1;
}

/* Runs a list of up to two frames and waits for the interrupt. */
static void transfer(int frames, const u32* const* frame, const int* words) {
    u32* d = descriptors;
    for (int i = 0; i < frames; ++i) {
        answer[i][0] = 0;
        *d++ = (i == frames - 1 ? 0x80000000u : 0) | (u32)words[i];
        *d++ = phys(answer[i]);
        for (int k = 0; k < words[i] + 1; ++k) *d++ = frame[i][k];
    }
    const u32 done = sample_maple_done;
    BARRIER();
    REG32(SB_MDSTAR) = phys(descriptors);
    REG32(SB_MDST) = 1;
    while (sample_maple_done == done) {}
    BARRIER();
}

static u32 header(u32 command, u32 to, int words) { return command | (to << 8) | ((u32)words << 24); }

static void put_name(const u32* a) {
    const char* name = (const char*)(a + 1) + 18;
    int n = 30;
    while (n > 0 && name[n - 1] == ' ') --n;
    for (int i = 0; i < n; ++i) put_char(name[i]);
}

void maple_identify(void) {
    const u32 pad[1] = {header(1, ADDR_PAD, 0)};
    const u32 card[1] = {header(1, ADDR_CARD, 0)};
    const u32* frames[2] = {pad, card};
    const int words[2] = {0, 0};
    transfer(2, frames, words);
    if ((answer[0][0] & 0xFF) != 5) fail("maple", "no controller on port A");
    put_str("sample: maple port A: ");
    put_name(answer[0]);
    if ((answer[1][0] & 0xFF) == 5) {
        put_str(", ");
        put_name(answer[1]);
    }
    put_char('\n');
}

struct Pad maple_read_pad(void) {
    const u32 cond[2] = {header(9, ADDR_PAD, 1), FN_CONTROLLER};
    const u32* frames[1] = {cond};
    const int words[1] = {1};
    transfer(1, frames, words);
    struct Pad p = {0xFFFF, 0};
    if ((answer[0][0] & 0xFF) == 8 && answer[0][1] == FN_CONTROLLER) {
        p.buttons = (u16)(answer[0][2] & 0xFFFF);
        p.present = 1;
    }
    return p;
}

int card_load(struct Save* out, int* found) {
    const u32 read[3] = {header(11, ADDR_CARD, 2), FN_STORAGE, (u32)SAVE_BLOCK << 24};
    const u32* frames[1] = {read};
    const int words[1] = {2};
    transfer(1, frames, words);
    *found = 0;
    if (answer[0][0] == 0xFFFFFFFFu) return 0;
    if ((answer[0][0] & 0xFF) != 8 || answer[0][1] != FN_STORAGE) fail("card", "block read refused");
    mem_copy(out, &answer[0][3], sizeof *out);
    *found = mem_equal(out->magic, "QSAV", 4) && out->check == fnv1a(out, 24);
    return 1;
}

int card_store(const struct Save* in) {
    static u32 write[3 + 32];
    write[0] = header(12, ADDR_CARD, 34);
    write[1] = FN_STORAGE;
    write[2] = (u32)SAVE_BLOCK << 24;
    mem_copy(&write[3], in, 128);
    const u32* frames[1] = {write};
    const int words[1] = {34};
    transfer(1, frames, words);
    if (answer[0][0] == 0xFFFFFFFFu) return 0;
    if ((answer[0][0] & 0xFF) != 7) fail("card", "block write refused");
    return 1;
}
