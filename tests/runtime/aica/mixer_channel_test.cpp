// Channel registers, key control, sample fetch, ADPCM and position stepping.
#include <gtest/gtest.h>

#include <random>

#include "tests/runtime/aica/mixer_rig.h"

namespace quarl::aica::test {
namespace {

TEST(MixerKeyControl, OneWriteStartsEveryKeyedChannelInRelease) {
    MixerRig rig;
    for (u32 c : {1u, 7u, 40u}) {
        rig.neutral(c, 0x1000, 0, true, 0, 100);
        rig.write_ch(c, 0x00, rig.reg(0x80 * c) | 0x4000);  // KYONB only
    }
    rig.neutral(5, 0x1000, 0, true, 0, 100);
    EXPECT_EQ(rig.m().key_ons, 0u);
    rig.write_ch(5, 0x00, 0xC000 | rig.reg(0x80 * 5));
    EXPECT_EQ(rig.m().key_ons, 4u);
    EXPECT_EQ(rig.m().active_channels(), 4);
    EXPECT_EQ(rig.reg(0x80 * 5) & 0x8000, 0u);
    EXPECT_EQ(rig.reg(0x80 * 5) & 0x4000, 0x4000u);
    for (u32 c : {1u, 5u, 7u, 40u}) {
        EXPECT_TRUE(rig.ch(c).playing) << c;
        EXPECT_EQ(rig.ch(c).aeg_level, 640u << 16) << c;
        EXPECT_EQ(rig.ch(c).aeg_state, 0u) << c;
    }
}

TEST(MixerKeyControl, OnlyWritesReachingTheHighByteKey) {
    struct Case {
        u32 offset, value, size;
        bool keys;
    } cases[] = {
        {0x00, 0x80, 1, false},    // low byte: callbacks and start address only
        {0x01, 0xC0, 1, true},     // high byte with bit 7
        {0x00, 0xC000, 2, true},   // halfword with bit 15
        {0x00, 0x4000, 2, false},  // KYONB without KYONEX
    };
    for (const Case& c : cases) {
        MixerRig rig;
        rig.neutral(2, 0x1000, 0, true, 0, 100);
        rig.store(0x100, 0xC000, 2);  // KYONB and KYONEX already in the image
        rig.write(0x100 + c.offset, c.value, c.size);
        EXPECT_EQ(rig.ch(2).playing != 0, c.keys) << c.offset << " " << c.value;
    }
}

TEST(MixerKeyControl, AttackIsNotRestartedButReleaseIsAndKeyOffReleasesInPlace) {
    MixerRig rig;
    rig.neutral(0, 0x1000, 0, true, 0, 1000);
    rig.write_ch(0, 0x10, 0x0008);  // slow attack
    rig.write_ch(0, 0x1C, 0x0000);
    rig.key_on(0);
    for (int i = 0; i < 30; ++i) rig.mix();
    const u32 ca = rig.ch(0).ca;
    const u8 phase = rig.ch(0).lfo.phase;
    const u32 noise = rig.ch(0).noise;
    rig.key_on(0);
    EXPECT_EQ(rig.ch(0).ca, ca);
    EXPECT_EQ(rig.m().key_ons, 1u);

    rig.key_off(0);
    const u32 level = rig.ch(0).aeg_level;
    EXPECT_EQ(rig.ch(0).aeg_state, 3u);
    EXPECT_EQ(rig.ch(0).feg_state, 3u);
    EXPECT_EQ(rig.ch(0).aeg_level, level);
    EXPECT_TRUE(rig.ch(0).playing);

    rig.key_on(0);
    EXPECT_EQ(rig.m().key_ons, 2u);
    EXPECT_EQ(rig.ch(0).ca, 0u);
    EXPECT_EQ(rig.ch(0).aeg_level, 640u << 16);
    EXPECT_EQ(rig.ch(0).lfo.phase, phase);
    EXPECT_EQ(rig.ch(0).noise, noise);
}

TEST(MixerChannelDecode, RegisterReactions) {
    MixerRig rig;
    Mixer::Channel& c = rig.ch(3);
    // Start address: bit 0 cleared for 16-bit samples only.
    rig.write_ch(3, 0x04, 0x0123);
    rig.write_ch(3, 0x00, 0x0000);
    EXPECT_EQ(c.start, 0x122u);
    rig.write_ch(3, 0x00, 0x0080);
    EXPECT_EQ(c.start, 0x123u);

    // A byte at 0x21 does nothing.
    rig.write_ch(3, 0x20, 0x0005);
    ASSERT_EQ(c.send_target, &rig.m().mixs[5]);
    const u32 send = c.level_send;
    rig.write(0x180 + 0x21, 0xFF, 1);
    EXPECT_EQ(c.send_target, &rig.m().mixs[5]);
    EXPECT_EQ(c.level_send, send);

    // A byte at 0x29 (TL) updates the levels but not the filter.
    rig.write_ch(3, 0x2C, 0x0100);
    rig.write_ch(3, 0x28, 0x0004);  // Q 4, filter on (FLV0 low)
    ASSERT_TRUE(c.filter_on);
    rig.store(0x180 + 0x28, 0x24, 1);  // LPOFF set in the image behind its back
    rig.write(0x180 + 0x29, 0x10, 1);
    EXPECT_TRUE(c.filter_on);
    EXPECT_EQ(c.level_left, 0x10u + 255);
    rig.write(0x180 + 0x28, 0x24, 1);
    EXPECT_FALSE(c.filter_on);
}

TEST(MixerChannelDecode, KeyScalingWriteRefreshesFilterRates) {
    MixerRig rig;
    Mixer::Channel& c = rig.ch(0);
    rig.write_ch(0, 0x18, 0x3000);  // octave 6
    rig.write_ch(0, 0x14, 0x3C00);  // KRS 15: no scaling
    rig.write_ch(0, 0x40, 0x0A00);  // FAR 10
    rig.write_ch(0, 0x28, 0x0004);
    ASSERT_TRUE(c.filter_on);
    EXPECT_EQ(c.feg_attack_step, 277u);  // rate 20
    rig.write_ch(0, 0x14, 0x0000);       // KRS 0: 2 * 20 + 2 * 6 = 32
    EXPECT_EQ(c.feg_attack_step, 2205u);
}

TEST(MixerPitch, StepFromOctaveAndFrequency) {
    struct Case {
        u32 reg18, step, moves_in_256;
    } cases[] = {
        {0x0000, 1024, 256},      // octave 0
        {0x7800, 512, 128},       // octave -1
        {0x4000, 4, 1},           // octave -8
        {0x3BFF, 262016, 65504},  // octave 7, FNS 1023
        {0x0200, 1536, 384},
    };
    for (const Case& k : cases) {
        MixerRig rig;
        rig.neutral(0, 0x0, 1, true, 0, 0xFFFF);
        rig.write_ch(0, 0x18, k.reg18);
        EXPECT_EQ(rig.ch(0).pitch_step, k.step) << std::hex << k.reg18;
        rig.key_on(0);
        u64 moved = 0;
        u32 last = 0;
        for (int i = 0; i < 256; ++i) {
            rig.mix();
            const u32 now = rig.ch(0).ca;
            moved += now >= last ? now - last : now + 0xFFFF - last;
            last = now;
        }
        EXPECT_EQ(moved, k.moves_in_256) << std::hex << k.reg18;
    }
}

// Index sequence of a 16-bit channel at one sample per output sample.
std::vector<u32> positions(u32 format, bool loop, u32 lsa, u32 lea, int n, bool* stopped = nullptr,
                           MixerRig* out = nullptr) {
    MixerRig local;
    MixerRig& rig = out ? *out : local;
    rig.neutral(0, 0x1000, format, loop, lsa, lea);
    rig.key_on(0);
    std::vector<u32> seq;
    for (int i = 0; i < n && rig.ch(0).playing; ++i) {
        rig.mix();
        seq.push_back(rig.ch(0).ca);
    }
    if (stopped) *stopped = !rig.ch(0).playing;
    return seq;
}

TEST(MixerLoops, EndRules) {
    bool stopped = false;
    MixerRig rig;
    auto seq = positions(0, true, 100, 200, 203, &stopped, &rig);
    ASSERT_EQ(seq.size(), 203u);
    EXPECT_EQ(seq[197], 198u);
    EXPECT_EQ(seq[198], 199u);
    EXPECT_EQ(seq[199], 100u);
    EXPECT_EQ(seq[200], 101u);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(rig.ch(0).lp, 1);

    MixerRig once;
    seq = positions(0, false, 0, 200, 1000, &stopped, &once);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(seq.size(), 200u);  // 1..199 played, the 200th move stops
    EXPECT_EQ(seq[198], 199u);
    EXPECT_EQ(once.ch(0).ca, 0u);
    EXPECT_EQ(once.ch(0).lp, 1);
    EXPECT_EQ(once.ch(0).aeg_state, 3u);
    EXPECT_EQ(once.ch(0).aeg_level, 0x3FF0000u);
    EXPECT_EQ(once.reg(0x00) & 0x4000, 0u);
    EXPECT_EQ(once.m().active_channels(), 0);

    // Loop start beyond the loop end: play on to it, then stop (loop and once).
    for (bool loop : {true, false}) {
        seq = positions(0, loop, 300, 200, 1000, &stopped);
        EXPECT_TRUE(stopped);
        EXPECT_EQ(seq.size(), 300u) << loop;
        EXPECT_EQ(seq[298], 299u);
    }

    // The stream rounds its end up to a multiple of 4.
    seq = positions(3, false, 0, 201, 1000, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(seq.size(), 204u);
}

TEST(MixerLoops, StopInsideAMultiSampleMoveEndsTheMove) {
    for (u32 format : {0u, 2u}) {
        MixerRig rig;
        rig.neutral(0, 0x1000, format, false, 0, 10);
        rig.write_ch(0, 0x18, 0x3800);  // octave 7: 128 moves per call
        rig.key_on(0);
        rig.mix();
        EXPECT_FALSE(rig.ch(0).playing);
        EXPECT_EQ(rig.ch(0).ca, 0u) << format;
        EXPECT_EQ(rig.ch(0).lp, 1);
    }
}

TEST(MixerLoops, LinkedAttackEndsWhenThePositionReachesTheLoopStart) {
    MixerRig rig;
    rig.neutral(0, 0x1000, 0, true, 0, 100);
    rig.write_ch(0, 0x10, 0x0002);  // slow attack
    rig.write_ch(0, 0x14, 0x7C00);  // LPSLNK
    rig.key_on(0);
    rig.mix();
    EXPECT_EQ(rig.ch(0).aeg_state, 1u);

    MixerRig later;
    later.neutral(0, 0x1000, 0, true, 20, 100);
    later.write_ch(0, 0x10, 0x001F);  // the attack reaches level 0 at once
    later.write_ch(0, 0x14, 0x7C00);
    later.key_on(0);
    for (int i = 0; i < 19; ++i) later.mix();
    EXPECT_EQ(later.ch(0).aeg_state, 0u);
    EXPECT_EQ(later.ch(0).aeg_level, 0u);
    later.mix();
    EXPECT_EQ(later.ch(0).aeg_state, 1u);
}

TEST(MixerFetch, LookAheadPartner) {
    MixerRig rig;
    Mixer::Channel& c = rig.ch(0);
    c.lsa = 4;
    EXPECT_EQ(c.next_index(7, 8), 4u);
    EXPECT_EQ(c.next_index(6, 8), 7u);
    c.lsa = 8;
    EXPECT_EQ(c.next_index(7, 4), 8u);
    // A 16-bit sample at an odd address reads from the even byte below.
    rig.put16(0x2000, 1234);
    rig.neutral(1, 0x2001, 0, true, 0, 4);
    rig.key_on(1);
    EXPECT_EQ(rig.ch(1).s0, 1234);
}

TEST(MixerAdpcm, CodeVectors) {
    struct Case {
        u8 byte;
        s32 s0, step, s1;
    } cases[] = {
        {0x07, 238, 304, 238 + 38},  // index 1 code 0: d = (304 * 1) >> 3
        {0x0F, -238, 304, -238 + 38},
        {0x00, 15, 127, 30},
    };
    for (const Case& k : cases) {
        MixerRig rig;
        rig.ram[0x1000] = k.byte;
        rig.neutral(0, 0x1000, 2, true, 0, 100);
        rig.key_on(0);
        EXPECT_EQ(rig.ch(0).s0, k.s0) << int(k.byte);
        EXPECT_EQ(rig.ch(0).adpcm_step, k.step) << int(k.byte);
        EXPECT_EQ(rig.ch(0).s1, k.s1) << int(k.byte);
    }
    // Nibble order: code 0xA at index 0, 0x9 at index 1.
    MixerRig rig;
    rig.ram[0x1000] = 0x9A;
    rig.neutral(0, 0x1000, 2, true, 0, 100);
    EXPECT_EQ(rig.ch(0).read_adpcm_code(0), 0xAu);
    EXPECT_EQ(rig.ch(0).read_adpcm_code(1), 0x9u);

    // The difference is cut to 32767 and the step to 24576.
    Mixer::Channel& c = rig.ch(0);
    c.lsa = 100;
    c.s0 = 0;
    c.adpcm_step = 24576;
    c.commit_adpcm(5, 7);
    EXPECT_EQ(c.s0, 32767);
    EXPECT_EQ(c.adpcm_step, 24576);
    c.s0 = 100;
    c.commit_adpcm(5, 0xF);
    EXPECT_EQ(c.s0, 100 - 32767);
}

std::vector<s32> adpcm_run(u32 format, u32 octave_reg, u32 lsa, u32 lea, int n, u32 seed) {
    MixerRig rig;
    std::mt19937 gen(seed);
    for (u32 i = 0; i < 64; ++i) rig.ram[0x4000 + i] = static_cast<u8>(gen());
    rig.neutral(0, 0x4000, format, true, lsa, lea);
    rig.write_ch(0, 0x18, octave_reg);
    rig.key_on(0);
    std::vector<s32> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(rig.ch(0).s0);
        rig.mix();
    }
    return out;
}

TEST(MixerAdpcm, LoopReplaysOrCarriesState) {
    // Loop 4..12: one pass is 8 samples after the first 12.
    auto plain = adpcm_run(2, 0, 4, 12, 12 + 8 * 4, 7);
    auto stream = adpcm_run(3, 0, 4, 12, 12 + 8 * 4, 7);
    bool stream_differs = false;
    for (int pass = 1; pass < 4; ++pass) {
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(plain[12 + 8 * pass + i], plain[12 + i]) << pass << " " << i;
            stream_differs |= stream[12 + 8 * pass + i] != stream[12 + i];
        }
    }
    EXPECT_TRUE(stream_differs);
    // The first pass reaches the loop start the same way in both.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(plain[i], stream[i]);
}

TEST(MixerAdpcm, HighPitchDecodesEveryIndexOnce) {
    // At four samples per call, including wraps inside a call, the decoder
    // sees the same indexes as at one per call.
    for (u32 format : {2u, 3u}) {
        auto slow = adpcm_run(format, 0x0000, 5, 23, 400, 11);
        auto fast = adpcm_run(format, 0x1000, 5, 23, 100, 11);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(fast[i], slow[4 * i]) << format << " " << i;
    }
}

TEST(MixerNoise, ChannelsKeepTheirOwnSequence) {
    MixerRig rig;
    rig.neutral(0, 0, 0, true, 0, 0xFFFF, true);
    rig.neutral(1, 0, 0, true, 0, 0xFFFF, true);
    rig.key_on(0);
    const s32 first = rig.ch(0).s0;
    EXPECT_EQ(first, static_cast<s32>(12345u) >> 16);
    for (int i = 0; i < 10; ++i) rig.mix();
    rig.key_on(1);
    // Channel 1 starts its own generator from 0.
    EXPECT_EQ(rig.ch(1).s0, first);
    rig.key_off(0);
    for (int i = 0; i < 2000 && rig.ch(0).playing; ++i) rig.mix();
    const u32 state = rig.ch(0).noise;
    rig.key_on(0);
    EXPECT_NE(rig.ch(0).s0, first);
    EXPECT_EQ(rig.ch(0).noise, state * 1103515245u * 1103515245u + 12345u * 1103515245u + 12345u);
}

TEST(MixerFetch, FormatSwitchWhilePlayingTakesEffectAtTheNextMove) {
    MixerRig rig;
    for (u32 i = 0; i < 16; ++i) rig.put16(0x1000 + 2 * i, static_cast<s16>(100 * (i + 1)));
    rig.neutral(0, 0x1000, 0, true, 0, 16);
    rig.key_on(0);
    rig.mix();
    EXPECT_EQ(rig.ch(0).s0, 200);
    rig.write_ch(0, 0x00, rig.reg(0x00) | 0x400);
    EXPECT_EQ(rig.ch(0).s0, 200);  // no new fetch
    rig.mix();
    EXPECT_EQ(rig.ch(0).s0, static_cast<s32>(12345u) >> 16);
}

}  // namespace
}  // namespace quarl::aica::test
