// Output equivalence of the sound chip: fixed scenarios (the benchmarks'
// loads, a driver with its FIQ, gcc-built ARM programs, and seeded streams of
// random register writes with a checkpoint restored midway) hashed sample by
// sample together with the register image, sound RAM and processor state.
// The expected values were recorded from the straightforward implementation;
// any speed work on the mixer, DSP or ARM7 must leave every one unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/runtime/aica/aica_rig.h"
#include "tests/runtime/aica/arm7_test_bus.h"
#include "tests/runtime/aica/mixer_rig.h"

namespace quarl::aica {
namespace {

using test::ChipRig;
using test::MixerRig;

// Turns each scenario into one 64-bit number and compares it with a table. A scenario function
// builds a fresh rig, feeds its output to a Hash as it comes and adds the end state: the mixer
// alone, the whole chip, or an ARM program on a fake bus. Two tests walk the tables; a third
// checks dsp_value_to_word directly. The hash depends on order, so the sequence of add calls, the
// sample counts and the random draws belong to the recorded values, and a change to any of these
// needs new ones.
struct Hash {
    u64 h = 0xCBF29CE484222325ull;
    void add(u64 v) {
        h ^= v;
        h *= 0x100000001B3ull;
        // The multiplication carries bits only upwards, so without this shift the low bits would
        // never depend on the high bits of earlier values.
        h ^= h >> 29;
    }
    void bytes(const void* data, size_t n) {
        const u8* p = static_cast<const u8*>(data);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            u64 w;
            std::memcpy(&w, p + i, 8);
            add(w);
        }
        for (; i < n; ++i) add(p[i]);
        // The length goes in last. With n = 11 the sequence is one 8-byte word, three single
        // bytes, then 11. Words are read in host byte order.
        add(n);
    }
};

// ---------------------------------------------------------------- mixer alone

// The mixer benchmark's loads: every channel looping at about twice its
// pitch, all four formats; `full` adds envelopes, filters, LFOs, sends and a
// 128-step DSP program with ring-buffer traffic.
void bench_load(MixerRig& rig, bool full) {
    std::mt19937 gen(1);
    for (u32 i = 0; i < 0x40000; ++i) rig.ram[i] = static_cast<u8>(gen());
    for (u32 c = 0; c < 64; ++c) {
        rig.neutral(c, 0x1000 * c, c % 4, true, 100, 4000);
        // The largest addition is 63 * 11 = 693, which stays below bit 11 and so leaves the upper
        // field at 0x0800.
        rig.write_ch(c, 0x18, 0x0800 | (c * 11));
        if (full) {
            rig.write_ch(c, 0x1C, (14u << 10) | (2 << 8) | (4 << 5) | (2 << 3) | 3);
            rig.write_ch(c, 0x20, 0x0080 | (c & 15));
            for (u32 off = 0x2C; off <= 0x3C; off += 4) rig.write_ch(c, off, 0x0C00 + 16 * c);
            rig.write_ch(c, 0x40, 0x0808);
            rig.write_ch(c, 0x44, 0x0808);
            rig.write_ch(c, 0x10, 0x001F);
            rig.write_ch(c, 0x14, 0x3C00 | (8 << 5));
            rig.write_ch(c, 0x28, 0x2008);
        }
        rig.key_on(c);
    }
    if (full) {
        for (u32 i = 0; i < 128; ++i) {
            rig.write(0x3400 + 16 * i + 0, 0x0100 | ((i & 0x3F) << 9) | ((i * 3 & 0x7F) << 1));
            rig.write(0x3400 + 16 * i + 4, 0x8000 | (1 << 13) | ((32 + (i & 15)) << 7) | 0x40);
            rig.write(0x3400 + 16 * i + 8, (i & 1 ? 0x6000 : 0x1000) | ((i & 15) << 8) | 0x41);
            rig.write(0x3400 + 16 * i + 12, ((i & 63) << 9) | 0x80);
            rig.write(0x3000 + 4 * i, 0x1000 + 37 * i);
        }
        for (u32 k = 0; k < 16; ++k) rig.write(0x2000 + 4 * k, 0x0A00 | k);
    }
}

// What the monitor registers show of every channel, and the DSP work registers.
void hash_views(MixerRig& rig, Hash& h) {
    for (u32 c = 0; c < 64; ++c) {
        // Selects the channel that the two reads after it show, so it has to come first. It is a
        // register write of its own: the loop leaves 0x3F00 as the last selection.
        rig.write(0x280C, c << 8);
        h.add(rig.read(0x2811, 1));  // leaves lp alone
        h.add(rig.read(0x2814));
    }
    h.add(rig.read(0x2808));
    for (u32 off = 0x4000; off < 0x4580; off += 4) h.add(rig.read(off));
}

void hash_mixer_end(MixerRig& rig, Hash& h) {
    // hash_views writes registers, so its place ahead of the register image is part of the
    // recorded value.
    hash_views(rig, h);
    h.bytes(rig.regs.data(), rig.regs.size());
    h.bytes(rig.ram.data(), rig.ram.size());
    h.add(static_cast<u64>(rig.m().active_channels()));
    h.add(rig.m().key_ons);
    h.add(rig.m().samples);
    h.add(rig.m().nonzero_samples);
    h.add(rig.m().dsp_work_writes);
}

u64 mixer_bench_scenario(bool full, int samples) {
    MixerRig rig;
    bench_load(rig, full);
    Hash h;
    for (int i = 0; i < samples; ++i) {
        const auto o = rig.mix();
        // Both sides go through u16 before they are joined, since sign extension of a negative
        // left would flood the right half. Left -2 and right 3 give 0x0003FFFE.
        h.add(static_cast<u16>(o.left) | (static_cast<u32>(static_cast<u16>(o.right)) << 16));
        if (i % 1000 == 999) hash_views(rig, h);
    }
    hash_mixer_end(rig, h);
    return h.h;
}

// One random register write of the kinds a driver makes: channel registers of
// every offset and size (key on and off among them), DSP program, coefficients,
// addresses, work registers, effect levels, ring buffer and master control.
void random_write(MixerRig& rig, std::mt19937& gen) {
    const u32 kind = gen() % 16;
    const u32 value = gen();
    if (kind < 9) {
        const u32 c = gen() % 64;
        u32 off = gen() % 0x48;
        const u32 size = (gen() & 3) == 0 ? 1 : 2;
        if (size == 2) off &= ~1u;
        u32 v = value & 0xFFFF;
        if (off == 0x18 || off == 0x19) {
            // Mostly audible pitches, now and then the extremes.
            if ((value >> 20) & 7) v = (v & 0x87FF) | (((value >> 24) % 10 + 3) << 11);
        }
        if (off == 0x00 || off == 0x01) {
            if ((value >> 20) & 1) v &= ~0x8000u;  // no key control this time
        }
        // A byte write takes the half of v that belongs to its address: of 0x1234 an odd offset
        // gets 0x12, an even one 0x34. The limits set above on pitch and key control thus hold for
        // byte writes too.
        rig.write_ch(c, off, size == 1 ? (off & 1 ? v >> 8 : v & 0xFF) : v, size);
    } else if (kind < 11) {
        const u32 step = gen() % 128;
        rig.write(0x3400 + 16 * step + 4 * (gen() % 4), value & 0xFFFF);
    } else if (kind == 11) {
        rig.write(0x3000 + 4 * (gen() % 128), value & 0xFFFF);
        rig.write(0x3200 + 4 * (gen() % 64), (value >> 16) & 0xFFFF);
    } else if (kind == 12) {
        const u32 off = 0x4000 + 4 * (gen() % 0x160);
        const u32 size = gen() & 1 ? 1 : 2;
        rig.write(off + (size == 1 ? (gen() & 1) : 0), value & 0xFFFF, size);
    } else if (kind == 13) {
        rig.write(0x2000 + 4 * (gen() % 18), value & 0xFFFF);
    } else if (kind == 14) {
        rig.write(0x2804, value & 0x6FFF);
    } else {
        // Master volume mostly high, with MONO and DAC18B now and then.
        rig.write(0x2800, (value & 0x8100) | (8 + (value >> 16) % 8));
    }
}

void random_setup(MixerRig& rig, std::mt19937& gen) {
    for (auto& b : rig.ram) b = static_cast<u8>(gen());
    for (u32 c = 0; c < 64; ++c) {
        // Offset 0 is left out, because its bit 15 acts on keys; it is written further down with
        // the upper bits clear, just before key_on.
        for (u32 off = 0x04; off < 0x48; off += 4) rig.write_ch(c, off, gen() & 0xFFFF);
        rig.write_ch(c, 0x18, (gen() & 0x87FF) | ((gen() % 10 + 3) << 11));
        if (gen() & 1) rig.write_ch(c, 0x28, rig.reg(0x80 * c + 0x28) & 0xFF1F);  // TL 0
        if (gen() & 1) rig.write_ch(c, 0x10, (rig.reg(0x80 * c + 0x10) & ~0x1Fu) | 0x1F);
        rig.write_ch(c, 0x00, gen() & 0x07FF);
        rig.key_on(c);
    }
    for (u32 i = 0; i < 128; ++i) {
        for (u32 w = 0; w < 4; ++w) rig.write(0x3400 + 16 * i + 4 * w, (gen() % 3) ? gen() & 0xFFFF : 0);
        rig.write(0x3000 + 4 * i, gen() & 0xFFFF);
    }
    for (u32 i = 0; i < 64; ++i) rig.write(0x3200 + 4 * i, gen() & 0xFFFF);
    for (u32 k = 0; k < 18; ++k) rig.write(0x2000 + 4 * k, gen() & 0xFFFF);
    rig.write(0x2804, gen() & 0x6FFF);
    rig.write(0x2800, 0x000F);
}

u64 mixer_random_scenario(u32 seed, int samples) {
    MixerRig rig;
    std::mt19937 gen(seed);
    bool clip = false;
    rig.m().soft_clip = &clip;
    random_setup(rig, gen);
    Hash h;
    // With 5000 samples the state is saved at 2200, the loop jumps back there on reaching 2500,
    // and 5300 samples are mixed in all; the repeated 300 enter the hash too. samples must be at
    // least 600, or the save would never happen before the restore.
    const int restore_at = samples / 2;
    std::vector<u8> saved_regs, saved_ram;
    std::shared_ptr<const Mixer::CheckpointData> saved;
    std::mt19937 saved_gen;
    bool restored = false;
    for (int i = 0; i < samples; ++i) {
        if (i == restore_at - 300) {
            saved_regs = rig.regs;
            saved_ram = rig.ram;
            saved = rig.m().checkpoint();
            saved_gen = gen;
        }
        if (i == restore_at && !restored) {
            // Back 300 samples; the replay must sound exactly as the first pass.
            std::memcpy(rig.regs.data(), saved_regs.data(), saved_regs.size());
            std::memcpy(rig.ram.data(), saved_ram.data(), saved_ram.size());
            rig.m().restore(saved);
            // Rewinding the generator as well makes the replay draw the same writes.
            gen = saved_gen;
            restored = true;
            // The body goes on at once with sample restore_at - 300. The save test above has been
            // passed by then, so nothing is saved again, and restored keeps the loop from jumping
            // back a second time.
            i = restore_at - 300;
        }
        const u32 writes = gen() % 4 == 0 ? gen() % 6 : 0;
        for (u32 w = 0; w < writes; ++w) random_write(rig, gen);
        if (gen() % 512 == 0) clip = !clip;
        if (gen() % 64 == 0) {
            const u32 c = gen() % 64;
            if (gen() & 1)
                rig.key_on(c);
            else
                rig.key_off(c);
        }
        const auto o = rig.mix();
        h.add(static_cast<u16>(o.left) | (static_cast<u32>(static_cast<u16>(o.right)) << 16));
        // Falls due at 499, 999 and so on. Sample 2499 of a 5000-sample run lies in the repeated
        // stretch, so its views are hashed twice.
        if (i % 500 == 499) hash_views(rig, h);
    }
    hash_mixer_end(rig, h);
    return h.h;
}

// ---------------------------------------------------------------- whole chip

constexpr u32 kArmLoop[] = {0xE3A02A01, 0xE5923008, 0xE2833001, 0xE5823008, 0xEAFFFFFB};

void hash_arm(const Arm7& arm, Hash& h) {
    h.bytes(arm.regs, sizeof arm.regs);
    // Each flag gets its own byte, so that no two states share a value: N and C alone give
    // 0x00010001.
    h.add(arm.flag_n | arm.flag_z << 8 | arm.flag_c << 16 | static_cast<u32>(arm.flag_v) << 24);
    h.add(arm.irq_enabled | arm.fiq_enabled << 8 | arm.running << 16);
    h.add(arm.mode);
    h.add(static_cast<u32>(arm.cycle_balance));
    h.add(arm.interrupt_line | arm.interrupt_latched << 8);
    h.add(arm.interrupt_level);
    h.add(arm.latched_level);
    h.add(arm.instruction_count);
    h.add(arm.fiq_count);
    h.add(arm.swi_count);
    h.add(arm.undefined_count);
}

void hash_chip_end(ChipRig& rig, Hash& h) {
    Aica& a = rig.a();
    hash_arm(a.arm, h);
    h.bytes(a.regs, sizeof a.regs);
    h.bytes(rig.ram(), 0x200000);
    // The report is hashed as text, so a change to its wording alters every chip value as much as
    // a change in sound would.
    const std::string line = a.report_line();
    h.bytes(line.data(), line.size());
}

enum class ChipLoad { kTypical, kFull, kDriver };

u64 chip_scenario(ChipLoad load, int samples) {
    ChipRig rig;
    Hash h;
    rig.a().sample_sink = [&](s16 l, s16 r) {
        h.add(static_cast<u16>(l) | (static_cast<u32>(static_cast<u16>(r)) << 16));
    };
    if (load == ChipLoad::kDriver) {
        // 0 tells the caller that the scenario did not run.
        if (!rig.load_driver()) return 0;
        rig.busy_load(8, true);
        rig.sh4_write(0x2C00, 0);
    } else {
        const u32 channels = load == ChipLoad::kFull ? 64 : 4;
        rig.busy_load(channels, load == ChipLoad::kFull);
        std::memcpy(rig.ram(), kArmLoop, sizeof kArmLoop);
        rig.sh4_write(0x2890, 0x0200);
        rig.sh4_write(0x289C, 0x0040);
        rig.sh4_write(0x28B4, 0x0400);
        // Releases the ARM, so it has to follow the copy of its program and the interrupt set-up.
        rig.sh4_write(0x2C00, 0);
    }
    const int half = samples / 2;
    rig.run_samples(static_cast<u64>(half));
    // A checkpoint taken and restored at once must change nothing.
    const AudioCheckpoint cp = rig.a().checkpoint();
    rig.a().restore(cp);
    if (load == ChipLoad::kDriver) rig.sh4_write(0x289C, 0x0440);  // sample interrupt too
    rig.run_samples(static_cast<u64>(samples - half));
    hash_chip_end(rig, h);
    return h.h;
}

// ---------------------------------------------------------------- ARM7 programs

std::vector<u8> read_file(const std::string& path) {
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

u64 program_scenario(const std::string& name) {
    const std::string dir = ARM7_PROGRAM_DIR;
    test::FakeArmBus bus;
    Arm7 cpu(&bus);
    cpu.reset();
    bus.load(0, read_file(dir + "/monitor.bin"));
    bus.load(0x10000, read_file(dir + "/" + name + ".bin"));
    cpu.set_running(true);
    Hash h;
    // The cap of 400000 slices ends a program that never reports done; the unfinished state is
    // then hashed through bus.done.
    for (int slices = 0; slices < 400000 && !bus.done; ++slices) {
        cpu.run(512);
        // The balance after each slice ties the hash to timing, so a cycle miscounted on the way
        // shows even when the results agree.
        h.add(static_cast<u32>(cpu.cycle_balance));
    }
    h.add(bus.done | bus.faulted << 1);
    h.add(static_cast<u32>(bus.exit_code));
    h.bytes(bus.output.data(), bus.output.size());
    for (const auto& a : bus.accesses) {
        h.add(a.write);
        h.add(a.offset);
        h.add(a.value);
        h.add(a.size);
    }
    hash_arm(cpu, h);
    h.bytes(bus.ram.data(), bus.ram.size());
    return h.h;
}

// ---------------------------------------------------------------- the table

struct Golden {
    const char* name;
    u64 (*run)();
    u64 expected;
};

const Golden kCases[] = {
    {"mixer bench plain", [] { return mixer_bench_scenario(false, 3000); }, 0x0ADA1C1B27D17920ull},
    {"mixer bench full", [] { return mixer_bench_scenario(true, 3000); }, 0x9416BEA72DD08248ull},
    {"mixer random 1", [] { return mixer_random_scenario(1, 5000); }, 0x34BDD8DD122D8C78ull},
    {"mixer random 2", [] { return mixer_random_scenario(2, 5000); }, 0x417BCFD75D9FDFCAull},
    {"mixer random 3", [] { return mixer_random_scenario(3, 5000); }, 0xB33D21BC0FCF9D97ull},
    {"chip typical", [] { return chip_scenario(ChipLoad::kTypical, 3000); }, 0x711AFE7DB9B65738ull},
    {"chip full", [] { return chip_scenario(ChipLoad::kFull, 1500); }, 0x48B99BD41A2034B6ull},
    {"chip driver", [] { return chip_scenario(ChipLoad::kDriver, 3000); }, 0x6DAEB2C16D4E6C95ull},
};

TEST(SoundGolden, ScenariosMatchRecordedHashes) {
    for (const Golden& c : kCases) {
        const u64 got = c.run();
        if (got == 0) continue;  // the driver was not built
        EXPECT_EQ(got, c.expected) << c.name << ": 0x" << std::hex << got;
    }
}

struct ProgramGolden {
    const char* name;
    u64 expected;
};

TEST(SoundGolden, Arm7ProgramsMatchRecordedHashes) {
    if (!ARM7_HAVE_PROGRAMS) GTEST_SKIP() << "no ARM cross compiler";
    const ProgramGolden cases[] = {
        {"algo", 0x2E1FFFDBCFC24B40ull}, {"arith64", 0x99181FDA99D48996ull}, {"random", 0xA789B6E5FF1D9EA0ull}};
    for (const ProgramGolden& c : cases) {
        const u64 got = program_scenario(c.name);
        EXPECT_EQ(got, c.expected) << c.name << ": 0x" << std::hex << got;
    }
}

// The ring-buffer word format against its bit-by-bit definition, for every
// 24-bit value and with junk above bit 23 (SHIFT 2 and 3 leave it there).
TEST(SoundGolden, RingWordEncodingMatchesItsDefinitionForEveryValue) {
    auto reference = [](s32 value) {
        const u32 x = static_cast<u32>(value);
        // Bit 23 is the sign; e counts the bits under it that equal it, at most 12.
        const u32 s = (x >> 23) & 1;
        u32 e = 0;
        while (e < 12 && ((x >> (22 - e)) & 1) == s) ++e;
        // When the run ended early, the bit that ended it is dropped, since e implies it. 0x300000
        // has e = 1 and m = 0x400, giving 0x0C00. At e = 12 there is no such bit: 1 gives 0x6001,
        // 0xFFFFFF gives 0xE7FF.
        const u32 m = e < 12 ? (x >> (11 - e)) & 0x7FF : x & 0x7FF;
        return (s << 15) | (e << 11) | m;
    };
    u32 mismatches = 0;
    for (u32 v = 0; v < (1u << 24); ++v) {
        // Junk for the top byte that varies with v: v = 1 gets 0x9E000000. The two forms coincide
        // at v = 0.
        const u32 high = (v * 0x9E3779B9u) & 0xFF000000u;
        for (const u32 x : {v, v | high}) {
            if (dsp_value_to_word(static_cast<s32>(x)) != reference(static_cast<s32>(x))) {
                // Only the first four mismatches are reported one by one; the rest are just
                // counted.
                if (++mismatches < 5) ADD_FAILURE() << "value 0x" << std::hex << x;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace quarl::aica
