// The master mix, effect outputs, monitor registers, whole-voice identity,
// pitch by zero crossings, mixer checkpoints and the set of playing channels.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <stdexcept>

#include "tests/runtime/aica/mixer_rig.h"

namespace quarl::aica::test {
namespace {

// Channels 0 and 1 play a constant each; channel 1 only on the right when
// right_only is set.
void constants(MixerRig& rig, s16 a, s16 b, bool b_left_only = false) {
    for (u32 i = 0; i < 8; ++i) {
        rig.put16(0x1000 + 2 * i, a);
        rig.put16(0x2000 + 2 * i, b);
    }
    rig.neutral(0, 0x1000, 0, true, 0, 8);
    rig.neutral(1, 0x2000, 0, true, 0, 8);
    // Pan 0x1F at full direct level mutes the right side, so with the flag set channel 1 is heard
    // on the left alone.
    if (b_left_only) rig.write_ch(1, 0x24, 0x0F1F);
    rig.key_on(0);
    rig.key_on(1);
}

TEST(MixerMaster, SilenceCountsNothing) {
    MixerRig rig;
    for (int i = 0; i < 100; ++i) {
        const auto o = rig.mix();
        ASSERT_EQ(o.left, 0);
        ASSERT_EQ(o.right, 0);
    }
    EXPECT_EQ(rig.m().samples, 100u);
    EXPECT_EQ(rig.m().nonzero_samples, 0u);
}

// Each row sends the sum of two constants through the 0x2800 settings. At volume 15, 20000 + 20000
// = 40000 reaches the clip and gives 32767; bit 0x0100 divides it by four first, giving 10000.
// Volume 13 halves 1000 to 500 and volume 0 mutes. With soft clip 24576 is still unchanged, while
// 30000 is bent down to 29325.
TEST(MixerMaster, MonoVolumeDacAndClip) {
    struct Case {
        s16 a, b;
        bool b_left_only;
        u32 reg2800;
        bool soft;
        s16 left, right;
    } cases[] = {
        {20000, 20000, false, 0x000F, false, 32767, 32767},
        {20000, 20000, false, 0x010F, false, 10000, 10000},
        {20000, 0, false, 0x0000, false, 0, 0},
        {-20000, -20000, false, 0x000F, false, -32768, -32768},
        {1000, 0, false, 0x000D, false, 500, 500},
        {0, 1, true, 0x800F, false, 0, 0},  // MONO: (1 + 0) >> 1
        {0, 1, true, 0x000F, false, 1, 0},
        {24576, 0, false, 0x000F, true, 24576, 24576},
        {30000, 0, false, 0x000F, true, 29325, 29325},
        {-30000, 0, false, 0x000F, true, -29325, -29325},
        {30000, 30000, false, 0x000F, true, 32764, 32764},  // 60000 rounds off below 32767
        {30000, 0, false, 0x000F, false, 30000, 30000},
    };
    for (const Case& k : cases) {
        MixerRig rig;
        bool soft = k.soft;
        // The mixer gets the address of the flag, not its value, so soft has to stay alive while
        // the mixer mixes.
        rig.m().soft_clip = &soft;
        constants(rig, k.a, k.b, k.b_left_only);
        // constants() calls neutral(), which sets 0x2800 to 0x000F, so the row's own setting has
        // to be written after it.
        rig.write(0x2800, k.reg2800);
        const auto o = rig.mix();
        EXPECT_EQ(o.left, k.left) << k.a << " " << k.b << " " << std::hex << k.reg2800;
        EXPECT_EQ(o.right, k.right) << k.a << " " << k.b << " " << std::hex << k.reg2800;
        EXPECT_EQ(rig.m().nonzero_samples, (k.left || k.right) ? 1u : 0u);
    }
}

// The effect output is filled by hand, so its send level and pan show without a program computing
// a value. Level 13 is two steps under 15 and halves 8000 to 4000.
TEST(MixerMaster, EffectOutputsPanAndIdleGate) {
    struct Case {
        u32 efsdl, efpan;
        s16 efreg, left, right;
    } cases[] = {
        {15, 0x00, 8000, 8000, 8000},
        {15, 0x10, 8000, 8000, 8000},
        {15, 0x1F, 8000, 8000, 0},
        {15, 0x0F, 8000, 0, 8000},
        {13, 0x00, 8000, 4000, 4000},
        {0, 0x00, 8000, 0, 0},
        {15, 0x00, -8000, -8000, -8000},
        {1, 0x00, -1, -1, -1},  // the shifts round towards minus infinity
        {1, 0x00, 1, 0, 0},
    };
    for (const Case& k : cases) {
        MixerRig rig;
        rig.write(0x2800, 0x000F);
        rig.write(0x3400 + 12, 0x0001);  // a non-zero step without effect
        rig.write(0x4580 + 4 * 3, static_cast<u16>(k.efreg));
        rig.write(0x2000 + 4 * 3, (k.efsdl << 8) | k.efpan);
        const auto o = rig.mix();
        EXPECT_EQ(o.left, k.left) << k.efsdl << " " << k.efpan << " " << k.efreg;
        EXPECT_EQ(o.right, k.right) << k.efsdl << " " << k.efpan << " " << k.efreg;
    }
    // The same kind of value at full level, but with the DSP program left all zero: the effect
    // outputs then stay out of the mix.
    MixerRig idle;
    idle.write(0x2800, 0x000F);
    idle.write(0x4580, 8000);
    idle.write(0x2000, 0x0F00);
    EXPECT_EQ(idle.mix().left, 0);
}

TEST(MixerMaster, SendsReachTheDspAndExtsIsCleared) {
    MixerRig rig;
    constants(rig, 1000, 0);
    rig.write_ch(0, 0x20, 0x00F7);  // IMXL 15 into MIXS 7
    rig.write(0x45C0, 0x1234);
    // Step 0: EFREG 0 = MIXS 7 (X = INPUTS, Y = COEF 1.0 - 1/8 steps).
    rig.write(0x3000, 0x7FF8);
    rig.write(0x3400 + 4, 0x8000 | (1 << 13) | ((32 + 7) << 7));
    rig.write(0x3400 + 8, 0x0002);
    // A DSP step takes 16 bytes, so this is step 1. The product of step 0 is available one step
    // later, which is why the EFREG write sits here.
    rig.write(0x3410 + 8, 0x1000 | 0x30 | 0x2);
    rig.mix();
    EXPECT_EQ(rig.m().mixs[7], 16000);
    EXPECT_EQ(rig.reg(0x45C0), 0u);
    // 16000 << 4 scaled by 0xFFF / 4096, then >> 8.
    EXPECT_EQ(rig.reg(0x4580), static_cast<u32>(((s64{16000} << 4) * 0xFFF >> 12) >> 8));
}

TEST(MixerMonitor, LoopFlagEnvelopeAndPosition) {
    MixerRig rig;
    rig.neutral(9, 0x1000, 0, true, 2, 10);
    rig.key_on(9);
    rig.write(0x280C, 9 << 8);
    for (int i = 0; i < 12; ++i) rig.mix();
    ASSERT_EQ(rig.ch(9).lp, 1);

    // LP is bit 15 of the word and so lies in the high byte; reading the low byte alone must not
    // use it up.
    rig.read(0x2810, 1);  // a byte read of 0x2810 keeps LP
    EXPECT_EQ(rig.ch(9).lp, 1);
    EXPECT_EQ(rig.read(0x2811, 1) & 0x80, 0x80u);  // byte read of 0x2811 clears it
    EXPECT_EQ(rig.ch(9).lp, 0);
    rig.ch(9).lp = 1;
    EXPECT_EQ(rig.read(0x2810) & 0x8000, 0x8000u);
    EXPECT_EQ(rig.ch(9).lp, 0);

    // The level has 16 fraction bits, so this reads as 0x3BF. The read above cleared LP, which
    // leaves bit 15 at 0 for the exact comparison.
    rig.ch(9).aeg_level = 0x3BF0000;
    rig.ch(9).aeg_state = 2;
    EXPECT_EQ(rig.read(0x2810), (2u << 13) | 0x3BF);
    // From 0x3C0 on the level reads as 0x1FFF; 0x3BF above is the last value before that.
    rig.ch(9).aeg_level = 0x3C00000;
    EXPECT_EQ(rig.read(0x2810) & 0x1FFF, 0x1FFFu);

    rig.ch(9).ca = 9;
    EXPECT_EQ(rig.read(0x2814), 7u);  // limited to LEA - 3
    rig.ch(9).ca = 5;
    EXPECT_EQ(rig.read(0x2814), 5u);

    // The read puts 0x09 in place of the stored high byte 0x12 and leaves the low byte 0xFF alone.
    rig.store(0x2808, 0x12FF, 2);
    EXPECT_EQ(rig.read(0x2808), 0x09FFu);
}

TEST(MixerVoicePath, NeutralChannelPassesSamplesThrough) {
    for (u32 format : {0u, 1u}) {
        MixerRig rig;
        std::mt19937 gen(5);
        std::vector<s32> expect(300);
        for (u32 i = 0; i < 300; ++i) {
            const s16 v = static_cast<s16>(gen());
            if (format == 0) {
                rig.put16(0x10000 + 2 * i, v);
                expect[i] = v;
            } else {
                rig.ram[0x10000 + i] = static_cast<u8>(v);
                expect[i] = static_cast<s8>(v) * 256;
            }
        }
        rig.neutral(0, 0x10000, format, false, 0, 300);
        rig.key_on(0);
        // Output i is compared with sample i, so a start delay of even one sample after key on
        // fails.
        for (u32 i = 0; i < 300; ++i) {
            const auto o = rig.mix();
            ASSERT_EQ(o.left, expect[i]) << format << " " << i;
            ASSERT_EQ(o.right, expect[i]) << format << " " << i;
        }
        EXPECT_EQ(rig.mix().left, 0);
        EXPECT_EQ(rig.m().active_channels(), 0);
    }
}

// A cycle of 100 samples at 44100 samples a second gives 441 crossings. The upper field of the
// pitch register is a signed octave: 0x7800 is -1 and halves the rate, 0x0800 is +1 and doubles
// it. The low field adds n/1024, so 0x0200 gives 1.5 * 441 = 661.5, hence the tolerance of 1.
TEST(MixerVoicePath, PitchByZeroCrossings) {
    struct Case {
        u32 reg18;
        int crossings;  // rising zero crossings in one second
    } cases[] = {{0x0000, 441}, {0x7800, 220}, {0x0200, 661}, {0x0800, 882}};
    for (const Case& k : cases) {
        MixerRig rig;
        // The half-sample phase offset keeps the table clear of exact zeros, so each cycle has one
        // clean rising crossing.
        for (u32 i = 0; i < 100; ++i)
            rig.put16(0x1000 + 2 * i, static_cast<s16>(std::lround(20000 * std::sin(2 * M_PI * (i + 0.5) / 100))));
        rig.neutral(0, 0x1000, 0, true, 0, 100);
        rig.write_ch(0, 0x18, k.reg18);
        rig.key_on(0);
        int crossings = 0;
        s16 prev = rig.mix().left;
        for (int i = 1; i < 44100; ++i) {
            const s16 now = rig.mix().left;
            crossings += prev < 0 && now >= 0;
            prev = now;
        }
        EXPECT_NEAR(crossings, k.crossings, 1) << std::hex << k.reg18;
    }
}

// A busy mixer: several formats, filter, LFOs, envelopes and a DSP program
// that uses the ring buffer.
void busy(MixerRig& rig) {
    std::mt19937 gen(9);
    for (u32 i = 0; i < 0x4000; ++i) rig.ram[0x10000 + i] = static_cast<u8>(gen());
    const u32 formats[6] = {0, 1, 2, 3, 2, 0};
    for (u32 c = 0; c < 6; ++c) {
        rig.neutral(c, 0x10000 + 0x800 * c, formats[c], true, 50 + c, 700 + 13 * c, c == 5);
        rig.write_ch(c, 0x18, 0x0155 * (c + 1));
        rig.write_ch(c, 0x1C, (12u << 10) | (2 << 8) | (5 << 5) | (1 << 3) | 4);
        rig.write_ch(c, 0x20, 0x00F0 | c);
        rig.write_ch(c, 0x24, 0x0F00 | (c * 5));
        rig.write_ch(c, 0x10, 0x3C54);
        rig.write_ch(c, 0x14, 0x0800 | (10 << 5) | 12);
        for (u32 off = 0x2C; off <= 0x3C; off += 4) rig.write_ch(c, off, 0x0800 + 0x100 * c);
        rig.write_ch(c, 0x40, 0x0C0A);
        rig.write_ch(c, 0x44, 0x0804);
        // neutral() left VOFF and LPOFF (0x60) set. This value clears both and so brings envelope
        // and filter into play; c * 3 is at most 15 and can't reach those bits.
        rig.write_ch(c, 0x28, 0x1000 | (c * 3));
        rig.key_on(c);
    }
    rig.write(0x2804, (1 << 13) | 0x40);
    rig.write(0x3200, 0x100);
    rig.write(0x3204, 0x20);
    rig.write(0x3000, 0x3000);
    // Mix MIXS 0-1 into TEMP, write it to the ring, read it back later.
    rig.write(0x3400 + 4, 0x8000 | (1 << 13) | (32 << 7));
    rig.write(0x3400 + 8, 0x0002);
    rig.write(0x3410 + 0, 0x0100 | (3 << 1));
    rig.write(0x3410 + 8, 0x4000);  // MWT
    rig.write(0x3420 + 8, 0x0001 | 0x0040);
    // The read side of the ring: the read begun here in step 3 is latched into input 2 in step 5,
    // and step 6 takes it from there (2 << 7).
    rig.write(0x3430 + 8, 0x2000);
    rig.write(0x3430 + 12, 1 << 9);
    rig.write(0x3450 + 4, 0x0040 | (2 << 1));
    rig.write(0x3460 + 4, 0x8000 | (1 << 13) | (2 << 7));
    rig.write(0x3460 + 8, 0x1000 | (2 << 8));
    rig.write(0x2000 + 8, 0x0D05);
    // Comes after the channel loop because each neutral() call sets this register to 0x000F.
    rig.write(0x2800, 0x000E);
}

TEST(MixerCheckpoint, RestoreReplaysBitIdentically) {
    MixerRig rig;
    busy(rig);
    for (int i = 0; i < 3000; ++i) rig.mix();
    // Key one channel off so a release is in flight too.
    rig.key_off(2);
    for (int i = 0; i < 10; ++i) rig.mix();

    const auto saved = rig.m().checkpoint();
    // The mixer's record doesn't cover the register image and the RAM, so the test saves them
    // itself; the DSP goes on writing its ring buffer to RAM meanwhile.
    const std::vector<u8> regs = rig.regs;
    const std::vector<u8> ram = rig.ram;
    std::vector<s16> first;
    for (int i = 0; i < 5000; ++i) {
        const auto o = rig.mix();
        first.push_back(o.left);
        first.push_back(o.right);
    }
    // Guards against an empty pass, in which two stretches of silence would compare equal.
    ASSERT_GT(rig.m().nonzero_samples, 4000u);

    // The machine checkpoint carries the register image and sound RAM.
    std::copy(regs.begin(), regs.end(), rig.regs.begin());
    // Copied into the existing storage, since the mixer was built on raw pointers to these two
    // buffers.
    std::copy(ram.begin(), ram.end(), rig.ram.begin());
    rig.m().validate_checkpoint(saved);
    rig.m().restore(saved);
    for (int i = 0; i < 5000; ++i) {
        const auto o = rig.mix();
        ASSERT_EQ(o.left, first[2 * i]) << i;
        ASSERT_EQ(o.right, first[2 * i + 1]) << i;
    }
}

// Reference for playing_mask, built from the channels' own flags. The shift needs a 64-bit 1 for
// channels 32 to 63.
u64 scanned_playing(MixerRig& rig) {
    u64 mask = 0;
    for (u32 i = 0; i < 64; ++i)
        if (rig.ch(i).playing) mask |= u64{1} << i;
    return mask;
}

// Channels start, end by themselves (a play-once sample running out, a fast
// release reaching silence) and are keyed off, the mixer is reset with keys
// left in the register image, and checkpoints are loaded: after every step
// the mix's set of playing channels is the one a scan of all 64 finds.
TEST(MixerPlaying, SetFollowsEveryChannelOnRandomScripts) {
    // One generator runs through all scripts, so a failing script can only be reproduced by
    // running those before it.
    std::mt19937 gen(27);
    for (int script = 0; script < 20; ++script) {
        MixerRig rig;
        // Room for the longest case: channel 63 starts 252 bytes in and plays at most 203 samples
        // of 16 bits, ending at byte 658 of 1024.
        for (u32 i = 0; i < 0x400; ++i) rig.ram[0x1000 + i] = static_cast<u8>(gen());
        for (u32 c = 0; c < 64; ++c) {
            const bool loop = gen() % 2 != 0;
            rig.neutral(c, 0x1000 + 4 * c, gen() % 2, loop, 0, 4 + gen() % 200);
            rig.write_ch(c, 0x14, 0x3C00 | (gen() % 2 ? 0x1F : 0x08));  // release rate
        }
        std::shared_ptr<const Mixer::CheckpointData> saved;
        std::vector<u8> saved_regs, saved_ram;
        for (int step = 0; step < 400; ++step) {
            const u32 c = gen() % 64;
            switch (gen() % 8) {
            case 0:
            case 1: rig.key_on(c); break;
            case 2: rig.key_off(c); break;
            case 3:
                saved = rig.m().checkpoint();
                saved_regs = rig.regs;
                saved_ram = rig.ram;
                break;
            case 4:
                if (!saved) break;
                rig.regs = saved_regs;
                rig.ram = saved_ram;
                rig.m().restore(saved);
                break;
            case 5:
                // Only a quarter of these picks go on to a reset, which leaves channels time to
                // start and run out in between.
                if (gen() % 4 != 0) break;
                // A KYONEX left in the image: the reset's decode keys channels.
                if (gen() % 2 != 0) rig.store(0x80 * c, rig.reg(0x80 * c) | 0xC000, 2);
                // store() bypasses on_channel_write, so the mixer first meets those key bits in
                // the reset itself.
                rig.m().reset();
                break;
            default:
                for (u32 n = gen() % 300; n > 0; --n) rig.mix();
                break;
            }
            ASSERT_EQ(rig.m().playing_mask, scanned_playing(rig)) << script << " " << step;
            ASSERT_EQ(rig.m().active_channels(), std::popcount(scanned_playing(rig)));
        }
    }
}

TEST(MixerCheckpoint, RecordBelongsToItsMixer) {
    MixerRig rig;
    MixerRig other;
    const auto saved = rig.m().checkpoint();
    EXPECT_EQ(Mixer::checkpoint_size(saved), 16936u);
    EXPECT_EQ(Mixer::checkpoint_size(nullptr), 0u);
    EXPECT_NO_THROW(rig.m().validate_checkpoint(saved));
    // Two refusals with the same message: a record handed to another mixer, and an empty pointer
    // handed to the mixer that made the record.
    for (const auto& bad : {saved, std::shared_ptr<const Mixer::CheckpointData>()}) {
        Mixer& target = bad ? other.m() : rig.m();
        try {
            target.validate_checkpoint(bad);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "mixer checkpoint belongs to a different device");
        }
    }
    // A record holds no pointers into the mixer that made it.
    for (const auto& c : saved->channels) {
        EXPECT_EQ(c.mixer, nullptr);
        EXPECT_EQ(c.regs, nullptr);
        EXPECT_EQ(c.send_target, nullptr);
        EXPECT_EQ(c.lfo.plfo_table, nullptr);
        EXPECT_EQ(c.advance, nullptr);
        EXPECT_EQ(c.fetch, nullptr);
    }
}

}  // namespace
}  // namespace quarl::aica::test
