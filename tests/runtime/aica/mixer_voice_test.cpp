// The per-sample voice path: interpolation, levels and pan, envelope, filter
// and LFO, with their tables.
#include <gtest/gtest.h>

#include "runtime/aica/mixer_tables.h"
#include "tests/runtime/aica/mixer_rig.h"

namespace quarl::aica::test {
namespace {

struct Outputs {
    s32 left, right, send;
};

Outputs step(Mixer::Channel& c) {
    Outputs o{};
    c.step(o.left, o.right, o.send);
    return o;
}

// A playing channel with a constant 16-bit sample everywhere.
void constant_channel(MixerRig& rig, u32 c, s16 value) {
    // 64 equal samples fill the whole loop, so interpolation between neighbours can't change the
    // value.
    for (u32 i = 0; i < 64; ++i) rig.put16(0x8000 + 2 * i, value);
    rig.neutral(c, 0x8000, 0, true, 0, 64);
}

// Sixteen steps halve the factor: 32768 at 0, 16384 at 16, 8192 at 32. Index 240 is 15 halvings
// and gives 1; one further the value drops below 1 and is cut to 0.
TEST(MixerTables, TellingRows) {
    const s32* att = tables::attenuation();
    struct Row {
        int i;
        s32 v;
    } rows[] = {{0, 32768}, {1, 31378}, {8, 23170}, {16, 16384}, {32, 8192}, {128, 128}, {240, 1}, {241, 0}, {255, 0}};
    for (const Row& r : rows) EXPECT_EQ(att[r.i], r.v) << r.i;

    for (int w = 0; w < 256; ++w) EXPECT_EQ(tables::plfo(0)[w], 1024);
    EXPECT_EQ(tables::plfo(7)[0], 896);
    EXPECT_EQ(tables::plfo(7)[127], 1022);
    EXPECT_EQ(tables::plfo(7)[128], 1024);
    EXPECT_EQ(tables::plfo(7)[255], 1168);
    // The one entry that departs from the formula, and a neighbour with the
    // same exponent that keeps the formula's value.
    EXPECT_EQ(tables::plfo(4)[210], 1035);
    EXPECT_EQ(tables::plfo(5)[169], 1034);
}

TEST(MixerVoice, InterpolationAndFullScale) {
    MixerRig rig;
    rig.neutral(0, 0x8000, 0, true, 0, 64);
    rig.write_ch(0, 0x20, 0x00F0);  // IMXL 15: the send carries x unchanged
    Mixer::Channel& c = rig.ch(0);
    // The state is set by hand instead of through key_on(), to fix the two samples and the
    // fraction between them.
    c.playing = 1;
    c.aeg_state = 1;
    c.aeg_level = 0;
    c.s0 = 1000;
    c.s1 = 2000;
    c.fp = 512;
    // Fraction 512 of 1024 lies midway: 1500, which the send carries with four more bits, 1500 *
    // 16 = 24000.
    EXPECT_EQ(step(c).send, 24000);

    c.s0 = c.s1 = 32767;
    c.fp = 0;
    const Outputs full = step(c);
    EXPECT_EQ(full.left, 32767);
    EXPECT_EQ(full.right, 32767);
    EXPECT_EQ(full.send, 524272);
}

// Level 14 is one step of about 3 dB under 15, so 8000 becomes 5656. Pan 0x10 is centre just like
// 0; 0x1F mutes the right side and 0x0F the left.
TEST(MixerVoice, DirectLevelAndPan) {
    struct Case {
        u32 reg24, imxl;
        s32 left, right;
        bool sends;
    } cases[] = {
        {0x0F00, 0, 8000, 8000, false}, {0x0F10, 0, 8000, 8000, false}, {0x0F1F, 0, 8000, 0, false},
        {0x0F0F, 0, 0, 8000, false},    {0x0000, 15, 0, 0, true},  // DISDL 0 silences the dry outputs only
        {0x0E00, 0, 5656, 5656, false},
    };
    for (const Case& k : cases) {
        MixerRig rig;
        constant_channel(rig, 0, 8000);
        rig.write_ch(0, 0x24, k.reg24);
        rig.write_ch(0, 0x20, k.imxl << 4);
        rig.key_on(0);
        const Outputs o = step(rig.ch(0));
        EXPECT_EQ(o.left, k.left) << std::hex << k.reg24;
        EXPECT_EQ(o.right, k.right) << std::hex << k.reg24;
        EXPECT_EQ(o.send != 0, k.sends) << std::hex << k.reg24;
    }
}

// A channel with the envelope in use (VOFF clear), no key scaling.
void enveloped(MixerRig& rig, u32 reg10, u32 reg14) {
    // This calls neutral(), which sets VOFF, so the envelope registers have to come after it, and
    // the key on last, with everything in place.
    constant_channel(rig, 0, 32767);
    rig.write_ch(0, 0x28, 0x0020);  // LPOFF, TL 0, VOFF clear
    rig.write_ch(0, 0x10, reg10);
    rig.write_ch(0, 0x14, reg14);
    rig.key_on(0);
}

TEST(MixerEnvelope, FastAttackStartsAtTheKeyOnLevel) {
    MixerRig rig;
    enveloped(rig, 0x001F, 0x3C00);
    // Even this fast attack lets one sample out at the key-on level: 524272 * 32 >> 19 is 31. Only
    // the next one has full level.
    EXPECT_EQ(step(rig.ch(0)).left, (524272 * 32) >> 19);
    EXPECT_EQ(rig.ch(0).aeg_level, 0u);
    EXPECT_EQ(rig.ch(0).aeg_state, 1u);
    EXPECT_EQ(step(rig.ch(0)).left, 32767);
}

TEST(MixerEnvelope, AttackDurationAndDecayLevel) {
    MixerRig rig;
    enveloped(rig, 0x0010, 0x3C00 | (4 << 5));  // AR 16, KRS 15, DL 4
    int n = 0;
    // The bound keeps a channel stuck in attack from hanging the test.
    while (rig.ch(0).aeg_state == 0 && n < 10000) {
        step(rig.ch(0));
        ++n;
    }
    EXPECT_EQ(n, 2072);
    EXPECT_EQ(rig.ch(0).aeg_level, 0u);

    // DL 0: decay 1 ends after its first increment.
    MixerRig dl0;
    enveloped(dl0, 0x001F | (5 << 6), 0x3C00);
    // Two steps are needed: the first completes the attack, the second is decay 1 with its target
    // already met.
    step(dl0.ch(0));
    ASSERT_EQ(dl0.ch(0).aeg_state, 1u);
    step(dl0.ch(0));
    EXPECT_EQ(dl0.ch(0).aeg_state, 2u);
}

TEST(MixerEnvelope, DecayTwoAtTheTopStopsOneSampleLater) {
    MixerRig rig;
    enveloped(rig, 0x001F | (31u << 11), 0x3C00);
    int n = 0;
    while (rig.ch(0).aeg_state != 3 && n < 1000) {
        step(rig.ch(0));
        ++n;
    }
    ASSERT_EQ(rig.ch(0).aeg_state, 3u);
    EXPECT_TRUE(rig.ch(0).playing);
    // Reaching the top clears the key bit in the register image as well, though the channel still
    // plays for one more sample.
    EXPECT_EQ(rig.reg(0x00) & 0x4000, 0u);
    EXPECT_EQ(rig.ch(0).aeg_level, 0x3FF0000u);
    step(rig.ch(0));  // release rate 0 still stops a channel at the top
    EXPECT_FALSE(rig.ch(0).playing);
    EXPECT_EQ(rig.ch(0).ca, 0u);
}

// With VOFF the envelope runs on unheard: the output stays at 32767 through the release, yet the
// end of the release still stops the channel.
TEST(MixerEnvelope, VoffIgnoresEnvelopeButReleaseStillEnds) {
    MixerRig rig;
    constant_channel(rig, 0, 32767);
    rig.write_ch(0, 0x10, 0x0001);           // very slow attack
    rig.write_ch(0, 0x28, 0x0060 | 0x4000);  // VOFF, LPOFF, TL 0x40 ignored
    rig.write_ch(0, 0x14, 0x3C00 | 31);      // RR 31
    rig.key_on(0);
    EXPECT_EQ(step(rig.ch(0)).left, 32767);
    rig.key_off(0);
    int n = 0;
    while (rig.ch(0).playing && n < 10000) {
        EXPECT_EQ(step(rig.ch(0)).left, 32767);
        ++n;
    }
    EXPECT_FALSE(rig.ch(0).playing);
    EXPECT_LT(n, 1000);
}

TEST(MixerFilter, OpenNeutralFilterIsSkippedAndConstantInputSettles) {
    MixerRig rig;
    constant_channel(rig, 0, 1000);
    rig.write_ch(0, 0x20, 0x00F0);
    for (u32 off = 0x2C; off <= 0x3C; off += 4) rig.write_ch(0, off, 0x1FFF);
    rig.write_ch(0, 0x28, 0x0044);  // LPOFF clear, Q 4, VOFF
    // Whether the filter runs is decided when the registers are written, before any key on.
    // Targets of 0x1FFF leave it out, 0x1FF7 bring it in.
    EXPECT_FALSE(rig.ch(0).filter_on);
    for (u32 off = 0x2C; off <= 0x3C; off += 4) rig.write_ch(0, off, 0x1FF7);
    EXPECT_TRUE(rig.ch(0).filter_on);
    rig.key_on(0);
    Outputs o{};
    for (int i = 0; i < 2000; ++i) o = step(rig.ch(0));
    // 1000 * 16 = 16000: once settled, the filter has a gain of exactly 1 for this constant.
    EXPECT_EQ(o.send, 16000);

    // A low cutoff passes a step more slowly, and a high resonance overshoots.
    MixerRig low;
    constant_channel(low, 0, 20000);
    low.write_ch(0, 0x20, 0x00F0);
    for (u32 off = 0x2C; off <= 0x3C; off += 4) low.write_ch(0, off, 0x0C00);
    low.write_ch(0, 0x28, 0x0040 | 31);
    low.key_on(0);
    s32 peak = 0;
    for (int i = 0; i < 4000; ++i) {
        o = step(low.ch(0));
        peak = std::max(peak, o.send);
        // The send must stay within 20 signed bits even while the resonance overshoots.
        ASSERT_LE(o.send, 0x7FFFF);
    }
    // The input alone would give 20000 * 16 = 320000, so a higher peak proves an overshoot.
    EXPECT_GT(peak, 320000);
}

TEST(MixerFilter, EnvelopeMovesTowardsItsTargetsAndHolds) {
    MixerRig rig;
    constant_channel(rig, 0, 1000);
    rig.write_ch(0, 0x2C, 0x0100);
    rig.write_ch(0, 0x30, 0x0110);
    rig.write_ch(0, 0x34, 0x0108);
    rig.write_ch(0, 0x38, 0x0104);
    rig.write_ch(0, 0x3C, 0x0000);
    rig.write_ch(0, 0x40, 0x1F1F);  // FAR 31, FD1R 31 (rate 62 with KRS 15)
    rig.write_ch(0, 0x44, 0x1F1F);
    rig.write_ch(0, 0x28, 0x0044);
    rig.key_on(0);
    Mixer::Channel& c = rig.ch(0);
    EXPECT_EQ(c.feg_level, 0x100u << 16);
    // Long enough to climb from 0x100 to 0x110, fall to 0x108 and on to 0x104, where the level
    // holds in state 2 until key off.
    for (int i = 0; i < 200; ++i) step(c);
    EXPECT_EQ(c.feg_state, 2u);
    EXPECT_EQ(c.feg_level, 0x104u << 16);
    rig.key_off(0);
    for (int i = 0; i < 200; ++i) step(c);
    EXPECT_EQ(c.feg_state, 3u);
    EXPECT_EQ(c.feg_level, 0u);
}

TEST(MixerLfo, PeriodsFromFrequency) {
    const s32 periods[32] = {1020, 892, 764, 636, 508, 444, 380, 316, 252, 220, 188, 156, 124, 108, 92, 76,
                             60,   52,  44,  36,  28,  24,  20,  16,  12,  10,  8,   6,   4,   3,   2,  1};
    MixerRig rig;
    for (u32 f = 0; f < 32; ++f) {
        rig.write_ch(0, 0x1C, f << 10);
        EXPECT_EQ(rig.ch(0).lfo.period, periods[f]) << f;
        // Each pass sets a new frequency; writing it reloads the countdown at once, without
        // waiting for the old period to run out.
        EXPECT_EQ(rig.ch(0).lfo.countdown, periods[f]) << f;
    }
    // With noise on both waves frequency 0 gives period 1 instead of 1020; noise on the amplitude
    // wave alone, as below, leaves the period as it was.
    rig.write_ch(0, 0x1C, (0u << 10) | (3 << 8) | (3 << 3));
    EXPECT_EQ(rig.ch(0).lfo.period, 1);  // both waves noise
    rig.write_ch(0, 0x1C, (0u << 10) | (0 << 8) | (3 << 3));
    EXPECT_EQ(rig.ch(0).lfo.period, 1020);
}

// The triangle climbs by 2 to 254 at phase 127, repeats it at 128 and falls back to 0. Noise is a
// fixed function of the phase, so it needs no random state: 127 gives 13900 & 255 = 76.
TEST(MixerLfo, WaveformsAndDepths) {
    Mixer::Channel::Lfo lfo;
    struct Case {
        u8 phase;
        u32 saw, square, triangle, noise;
    } cases[] = {
        {0, 0, 0, 0, 57},
        {127, 127, 0, 254, (127 * 109 + 57) & 255},
        {128, 128, 255, 254, (128 * 109 + 57) & 255},
        {255, 255, 255, 0, (255 * 109 + 57) & 255},
    };
    for (const Case& k : cases) {
        lfo.phase = k.phase;
        EXPECT_EQ(lfo.wave_value(0), k.saw);
        EXPECT_EQ(lfo.wave_value(1), k.square);
        EXPECT_EQ(lfo.wave_value(2), k.triangle);
        EXPECT_EQ(lfo.wave_value(3), k.noise);
    }

    MixerRig rig;
    Mixer::Channel& c = rig.ch(0);
    rig.write_ch(0, 0x1C, (1 << 3) | 7);  // square amplitude LFO, ALFOS 7
    c.lfo.phase = 100;
    c.lfo.update_alfo();
    EXPECT_EQ(c.lfo.alfo, 0);
    c.lfo.phase = 200;
    c.lfo.update_alfo();
    EXPECT_EQ(c.lfo.alfo, 127);
    // Writing the register recomputes the depth at once, with no call to update_alfo().
    rig.write_ch(0, 0x1C, (1 << 3) | 0);  // ALFOS 0
    EXPECT_EQ(c.lfo.alfo, 0);
    rig.write_ch(0, 0x1C, (0 << 8) | (7 << 5));   // saw pitch LFO, PLFOS 7
    EXPECT_EQ(c.lfo.plfo, tables::plfo(7)[200]);  // the phase is kept
    rig.write_ch(0, 0x1C, 0);
    EXPECT_EQ(c.lfo.plfo, 1024);
}

TEST(MixerLfo, PhaseRunsWhilePlayingAndLforeRestartsIt) {
    MixerRig rig;
    constant_channel(rig, 0, 100);
    rig.write_ch(0, 0x1C, (31u << 10) | (3 << 8) | (3 << 3));  // every sample
    rig.key_on(0);
    for (int i = 0; i < 10; ++i) rig.mix();
    EXPECT_EQ(rig.ch(0).lfo.phase, 10);
    rig.write_ch(0, 0x1C, (20u << 10));  // period 28, phase kept
    EXPECT_EQ(rig.ch(0).lfo.phase, 10);
    // These samples leave the phase above 0, so the restart below has something to reset.
    for (int i = 0; i < 5; ++i) rig.mix();
    rig.write_ch(0, 0x1C, 0x8000 | (20u << 10));
    EXPECT_EQ(rig.ch(0).lfo.phase, 0);
    EXPECT_EQ(rig.ch(0).lfo.countdown, 28);
    // A full period of 28 samples after the restart makes exactly one phase step.
    for (int i = 0; i < 28; ++i) rig.mix();
    EXPECT_EQ(rig.ch(0).lfo.phase, 1);
}

}  // namespace
}  // namespace quarl::aica::test
