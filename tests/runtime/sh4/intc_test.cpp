/*
 * Checks which pending interrupt the controller offers for a given SR, and how its registers store
 * values. The tests set pending bits and priority registers, ask next_interrupt and compare
 * source, event code and level with a hand-written table, with a ranking computed independently
 * for random states, and with each source on its own. The rule under test is that the highest
 * level wins, the lower source number breaks a tie, and the winner must be above IMASK with BL
 * clear. The last tests cover register access and checkpoints.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <vector>

#include "runtime/sh4/intc.h"

using quarl::u16;
using quarl::u32;
using quarl::sh4::Intc;

namespace {

// Source n is bit n of the pending word, so mask_of({1, 4, 5}) is 0x32.
u32 mask_of(std::initializer_list<unsigned> sources) {
    u32 m = 0;
    for (unsigned s : sources) m |= 1u << s;
    return m;
}

// SR bits besides BL and IMASK that must not matter: MD, RB, FD, M, Q, S, T.
constexpr u32 kOtherSrBits = 0x60008303;

// One set of pending sources and priorities with the expected winner. When valid is false, source,
// intevt and level are not compared.
struct Scenario {
    const char* name;
    u32 pending;
    u16 ipra;
    u16 iprc;
    bool valid;  // at IMASK 0 without BL
    u32 source, intevt, level;
};

// The winner under IMASK 0; under any other SR the same interrupt is taken
// exactly when BL is clear and its level is above IMASK (every other
// pending source has a lower or equal level, so it is masked as well).
const std::vector<Scenario> kScenarios = {
    {"nothing pending", 0, 0xFFFF, 0xFFFF, false, 0, 0, 0},
    {"holly level 6", mask_of({0}), 0, 0, true, 0, 0x320, 6},
    {"holly level 4", mask_of({1}), 0, 0, true, 1, 0x360, 4},
    {"holly level 2", mask_of({2}), 0, 0, true, 2, 0x3A0, 2},
    {"all three holly lines", mask_of({0, 1, 2}), 0, 0, true, 0, 0x320, 6},
    {"timers 0 and 1 tie at 5", mask_of({3, 4}), 0x5500, 0, true, 3, 0x400, 5},
    {"timer 1 above timer 0", mask_of({3, 4}), 0x5600, 0, true, 4, 0x420, 6},
    {"timer at level 0 never taken", mask_of({3}), 0x0FFF, 0xFFFF, false, 0, 0, 0},
    {"timer 7 beats holly 6", mask_of({0, 3}), 0x7000, 0, true, 3, 0x400, 7},
    {"holly 6 wins a tie with timer 6", mask_of({0, 3}), 0x6000, 0, true, 0, 0x320, 6},
    {"timer 2 at level 15", mask_of({0, 5}), 0x00F0, 0, true, 5, 0x440, 15},
    {"level 15 against holly 4 and timer 14", mask_of({1, 4, 5}), 0x0EF0, 0, true, 5, 0x440, 15},
    {"dma sources share one field, lowest wins", mask_of({7, 8, 9, 10}), 0, 0x0300, true, 7, 0x660, 3},
    {"dma over serial port", mask_of({10, 11}), 0, 0x0540, true, 10, 0x6C0, 5},
    {"serial port over dma", mask_of({6, 14}), 0, 0x0450, true, 14, 0x760, 5},
    {"unused IPRC fields give no level", mask_of({6, 11}), 0xFFFF, 0xF00F, false, 0, 0, 0},
    {"bits above source 14 ignored", 0xFFFF8000, 0xFFFF, 0xFFFF, false, 0, 0, 0},
    {"everything pending, holly 6 on top", 0x7FFF, 0x1230, 0x0450, true, 0, 0x320, 6},
    {"everything pending, dma 7 on top", 0x7FFF, 0x1230, 0x0750, true, 6, 0x640, 7},
};

TEST(Sh4Intc, ChoiceUnderEverySr) {
    for (const Scenario& sc : kScenarios) {
        Intc intc;
        intc.pending = sc.pending;
        intc.IPRA = sc.ipra;
        intc.IPRC = sc.iprc;
        intc.IPRB = 0xFFF0;  // stored only
        intc.ICR = 0xC380;   // stored only
        // Each scenario is tried under 64 SR values: with and without the unrelated bits, with and
        // without BL, and at every IMASK.
        for (u32 other : {0u, kOtherSrBits}) {
            for (u32 bl : {0u, Intc::kSrBl}) {
                for (u32 imask = 0; imask < 16; ++imask) {
                    const u32 sr = other | bl | (imask << 4);
                    const Intc::Next n = intc.next_interrupt(sr);
                    // The comparison is strict: a level 6 interrupt is taken at IMASK 5 and held
                    // back at IMASK 6. This is also why level 0 can never be taken.
                    const bool expect = sc.valid && bl == 0 && sc.level > imask;
                    ASSERT_EQ(n.valid, expect) << sc.name << " sr=0x" << std::hex << sr;
                    // Without an interrupt the other fields of the result carry no promise, so
                    // they are not looked at.
                    if (!expect) continue;
                    EXPECT_EQ(n.source, sc.source) << sc.name;
                    EXPECT_EQ(n.intevt, sc.intevt) << sc.name;
                    EXPECT_EQ(n.level, sc.level) << sc.name;
                }
            }
        }
    }
}

// Random pending masks and priorities against a reference that ranks the
// candidates by (level descending, source ascending).
TEST(Sh4Intc, RandomStatesMatchRankedReference) {
    // Indexed by source. A first value of 9 marks a Holly line, whose second value is the level
    // itself and not a shift. Sources 6 to 10 share one IPRC field and 11 to 14 another, so within
    // a group only the source number decides.
    static const unsigned kField[15][2] = {// register (0 IPRA, 1 IPRC), shift; Holly lines fixed
                                           {9, 6}, {9, 4}, {9, 2}, {0, 12}, {0, 8}, {0, 4}, {1, 8}, {1, 8},
                                           {1, 8}, {1, 8}, {1, 8}, {1, 4},  {1, 4}, {1, 4}, {1, 4}};
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        Intc intc;
        // ANDing two random words leaves each bit set one time in four, so rounds with few
        // sources, and some with none, turn up as well.
        intc.pending = rng() & rng();  // sparse, with bits above 14 as well
        intc.IPRA = static_cast<u16>(rng() & rng());
        intc.IPRC = static_cast<u16>(rng() & rng());
        // The mask keeps BL and IMASK along with some bits that must not matter, so about half of
        // the rounds are blocked by BL.
        const u32 sr = rng() & 0x700003F3;
        struct Cand {
            u32 level;
            unsigned source;
        };
        std::vector<Cand> cands;
        for (unsigned i = 0; i < 15; ++i) {
            if (!((intc.pending >> i) & 1)) continue;
            // For a source with a register field this shifts its four bits down: source 4 with
            // IPRA 0x5600 gives 0x5600 >> 8 & 0xF, which is 6.
            const u32 level =
                kField[i][0] == 9 ? kField[i][1] : ((kField[i][0] == 0 ? intc.IPRA : intc.IPRC) >> kField[i][1]) & 0xF;
            if (level > ((sr >> 4) & 0xF)) cands.push_back({level, i});
        }
        // No source occurs twice, so the order is complete and the front element is the one
        // possible winner.
        std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
            return a.level != b.level ? a.level > b.level : a.source < b.source;
        });
        const bool expect = !(sr & Intc::kSrBl) && !cands.empty();
        const Intc::Next n = intc.next_interrupt(sr);
        ASSERT_EQ(n.valid, expect) << round;
        if (!expect) continue;
        ASSERT_EQ(n.source, cands[0].source) << round;
        ASSERT_EQ(n.level, cands[0].level) << round;
        // Only agreement with intevt_of is checked here; the codes themselves are compared with
        // literal values in the next test.
        ASSERT_EQ(n.intevt, Intc::intevt_of(n.source)) << round;
    }
}

TEST(Sh4Intc, EachSourceAloneHasItsCodeAndPriorityField) {
    struct Row {
        unsigned source;
        u32 intevt;
        u32 level;
    };
    // Distinct levels per field show which field each source reads.
    const Row rows[] = {
        {0, 0x320, 6},    {1, 0x360, 4},    {2, 0x3A0, 2},    {3, 0x400, 0xA},  {4, 0x420, 0xB},
        {5, 0x440, 0xC},  {6, 0x640, 0xD},  {7, 0x660, 0xD},  {8, 0x680, 0xD},  {9, 0x6A0, 0xD},
        {10, 0x6C0, 0xD}, {11, 0x700, 0xE}, {12, 0x720, 0xE}, {13, 0x740, 0xE}, {14, 0x760, 0xE},
    };
    Intc intc;
    intc.IPRA = 0xABC1;  // bits 3-0 are unused
    intc.IPRC = 0x1DE2;  // bits 15-12 and 3-0 are unused
    for (const Row& r : rows) {
        intc.pending = 0;
        // Exactly one source is pending at a time, so the level found must come from that source's
        // own field.
        intc.set_pending(r.source, true);
        const Intc::Next n = intc.next_interrupt(0);
        ASSERT_TRUE(n.valid) << r.source;
        EXPECT_EQ(n.source, r.source);
        EXPECT_EQ(n.intevt, r.intevt) << r.source;
        EXPECT_EQ(n.level, r.level) << r.source;
        EXPECT_EQ(Intc::intevt_of(r.source), r.intevt);
        // Clearing must remove the same bit that was set, which leaves the word empty.
        intc.set_pending(r.source, false);
        EXPECT_EQ(intc.pending, 0u);
    }
}

TEST(Sh4Intc, RegistersStoreTheirWidthAndMask) {
    struct Case {
        u32 addr;
        u32 value;
        u32 size;
        u32 reads;
    };
    const Case cases[] = {
        {0xFFD00000, 0xFFFF, 2, 0xC380},  // ICR keeps its writable bits
        {0xFFD00000, 0xFFFFFFFF, 4, 0xC380},
        {0xFFD00008, 0xFFFF, 2, 0xFFF0},      // IPRB loses bits 3-0
        {0xFFD00004, 0x12345678, 4, 0x5678},  // low 16 bits only
        {0xFFD0000C, 0xABCD, 2, 0xABCD},
        {0xFFD00004, 0x00A5, 1, 0x00A5},  // the width is ignored: the whole register
    };
    for (const Case& c : cases) {
        Intc intc;
        // An arbitrary pattern of sources that a register write has to leave alone.
        intc.pending = 0x15;
        intc.write(c.addr, c.value, c.size);
        EXPECT_EQ(intc.read(c.addr, 4), c.reads) << std::hex << c.addr;
        EXPECT_EQ(intc.read(c.addr, 2), c.reads) << std::hex << c.addr;
        EXPECT_EQ(intc.pending, 0x15u);  // writes never touch the sources
    }

    // All four registers are written in one object with different values, so a write that landed
    // in the wrong register would show.
    Intc intc;
    intc.write(0xFFD00004, 0x1111, 2);
    intc.write(0xFFD00008, 0x2222, 2);
    intc.write(0xFFD0000C, 0x3333, 2);
    intc.write(0xFFD00000, 0x0080, 2);
    EXPECT_EQ(intc.IPRA, 0x1111);
    EXPECT_EQ(intc.IPRB, 0x2220);
    EXPECT_EQ(intc.IPRC, 0x3333);
    EXPECT_EQ(intc.ICR, 0x0080);
    // Addresses that are not registers read 0 and ignore writes.
    for (u32 addr : {0xFFD00002u, 0xFFD00006u, 0xFFD00010u, 0x1FD00004u}) {
        intc.write(addr, 0xFFFF, 2);
        EXPECT_EQ(intc.read(addr, 2), 0u) << std::hex << addr;
    }
    EXPECT_EQ(intc.IPRA, 0x1111);
    EXPECT_EQ(intc.IPRB, 0x2220);
    EXPECT_EQ(intc.IPRC, 0x3333);
    EXPECT_EQ(intc.ICR, 0x0080);
}

TEST(Sh4Intc, CheckpointRestoresFieldsAsStored) {
    // IPRA gives source 4 level 7, which is above the fixed level 6 of source 0; the check after
    // the restore relies on this.
    Intc intc;
    intc.write(0xFFD00004, 0x5700, 2);
    intc.write(0xFFD0000C, 0x0300, 2);
    intc.write(0xFFD00008, 0x7770, 2);
    intc.write(0xFFD00000, 0x8000, 2);
    intc.set_pending(0, true);
    intc.set_pending(4, true);
    const quarl::sh4::IntcCheckpoint cp = intc.checkpoint();
    EXPECT_EQ(cp.ipra, 0x5700);
    EXPECT_EQ(cp.iprb, 0x7770);
    EXPECT_EQ(cp.iprc, 0x0300);
    EXPECT_EQ(cp.icr, 0x8000);
    EXPECT_EQ(cp.pending, 0x11u);

    Intc other;
    // Source 2 is pending beforehand to show that restore replaces the old state. If it merged the
    // two, pending would read 0x15 and not 0x11.
    other.set_pending(2, true);
    other.restore(cp);
    EXPECT_EQ(other.pending, 0x11u);
    // The choice is made from the restored priorities as well: source 4 wins at level 7, and its
    // code is 0x420.
    EXPECT_EQ(other.next_interrupt(0).intevt, 0x420u);
    EXPECT_EQ(other.read(0xFFD00008, 2), 0x7770u);
}

}  // namespace
