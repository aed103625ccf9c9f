// One channel of the mixer: register decodes, key on/off, sample fetch,
// position stepping and the per-sample voice path.
#include <algorithm>

#include "runtime/aica/mixer.h"
#include "runtime/aica/mixer_tables.h"

namespace quarl::aica {

namespace {

// Plays one channel: register writes become start addresses, steps, rates and attenuations, and
// step() uses these to make a sample. Within a step the current pair s0 and s1 is interpolated,
// filtered and attenuated first; then the envelopes, the position and the LFO move on for the next
// sample. select_callbacks picks the fetch and advance functions for the format, and they must be
// chosen before key_on, which fetches the first pair. key_on and stop keep the mixer's
// playing_mask in line with the playing flag.
constexpr u32 kSilent = 0x3FF0000;
// Sample addresses wrap within the 2 MB of sound RAM.
constexpr u32 kRamMask = 0x1FFFFF;

// The order indexes the tables in select_callbacks. The first four match the two format bits of
// register 0x00; kNoise lies outside their range and has its own bit.
enum Format { kPcm16, kPcm8, kAdpcm, kAdpcmStream, kNoise };

constexpr s32 kAdpcmDiff[8] = {1, 3, 5, 7, 9, 11, 13, 15};
// Step multipliers in 1/256: small codes shrink the step to about 0.9, and code 7 grows it about
// 2.4 times.
constexpr s32 kAdpcmScale[8] = {230, 230, 230, 230, 307, 409, 512, 614};

// One ADPCM code applied to a sample x and a quantiser step q.
inline void adpcm_apply(u32 code, s32& x, s32& q) {
    // With x 0, q 127 and code 7, d is (127 * 15) >> 3 = 238 and q becomes (127 * 614) >> 8 = 304.
    // With code 0 the step would fall to 114, so the lower limit holds it at 127.
    s32 d = (q * kAdpcmDiff[code & 7]) >> 3;
    if (d > 32767) d = 32767;
    x = (code & 8) ? x - d : x + d;
    x = std::clamp(x, -32768, 32767);
    q = std::clamp((q * kAdpcmScale[code & 7]) >> 8, 127, 24576);
}

// x and q are taken by value, so a code can be previewed without moving the decoder on.
inline s32 adpcm_sample(u32 code, s32 x, s32 q) {
    adpcm_apply(code, x, q);
    return x;
}

}  // namespace

// ---------------------------------------------------------------- LFO

Mixer::Channel::Lfo::Lfo() : plfo_table(tables::plfo(0)) {}

// Sawtooth, square, triangle, and a scrambled sequence. As 109 is odd, the last one takes each
// value 0-255 once per 256 phases.
u32 Mixer::Channel::Lfo::wave_value(u32 waveform) const {
    const u32 p = phase;
    switch (waveform & 3) {
    case 0: return p;
    case 1: return p < 128 ? 0 : 255;
    case 2: return p < 128 ? 2 * p : 2 * (255 - p);
    default: return (p * 109 + 57) & 255;
    }
}

// The shift runs from 8 down to 1: 8 leaves nothing of the wave and 1 leaves at most 127.
void Mixer::Channel::Lfo::update_alfo() { alfo = static_cast<u8>(wave_value(alfo_wave) >> alfo_shift); }

void Mixer::Channel::Lfo::update_plfo() { plfo = plfo_table[wave_value(plfo_wave)]; }

// ---------------------------------------------------------------- decodes

void Mixer::Channel::decode_register(u32 offset, u32 size) {
    switch (offset) {
    case 0x00:
    case 0x01:
        select_callbacks();
        if (offset == 0x00 || size == 2) update_start();
        // The trigger bit is in the high byte, so a byte write to the low half starts no key pass.
        // It comes last because key_on fetches at once and needs the new start and callbacks.
        if ((offset == 0x01 || size == 2) && (reg(0x00) & 0x8000)) mixer->key_control(*this);
        break;
    case 0x04:
    case 0x05: update_start(); break;
    case 0x08:
    case 0x09:
    case 0x0C:
    case 0x0D: update_lsa_lea(); break;
    case 0x10:
    case 0x11: update_envelope_rates(); break;
    case 0x14:
    case 0x15:
        select_callbacks();
        update_envelope_rates();
        // The filter-envelope rates are key-scaled too.
        update_filter();
        break;
    case 0x18:
    case 0x19:
        // The octave in this register also feeds effective_rate, so both sets of envelope rates
        // have to follow a pitch change.
        update_pitch();
        update_envelope_rates();
        update_filter();
        break;
    case 0x1C:
    case 0x1D: update_lfo(); break;
    case 0x20:
        send_target = &mixer->mixs[reg(0x20) & 0xF];
        update_levels();
        break;
    case 0x24:
    case 0x25: update_levels(); break;
    case 0x28:
    case 0x29:
        // The resonance and bypass bits are in the low byte; a write to the high byte alone
        // changes just the attenuation.
        if (offset == 0x28 || size == 2) update_filter();
        update_levels();
        break;
    case 0x2C:
    case 0x2D:
    case 0x30:
    case 0x31:
    case 0x34:
    case 0x35:
    case 0x38:
    case 0x39:
    case 0x3C:
    case 0x3D:
    case 0x40:
    case 0x41:
    case 0x44:
    case 0x45: update_filter(); break;
    default: break;
    }
}

void Mixer::Channel::select_callbacks() {
    static constexpr Callback kFetch[5] = {&Channel::fetch_pcm16, &Channel::fetch_pcm8, &Channel::fetch_adpcm,
                                           &Channel::fetch_adpcm_stream, &Channel::fetch_noise};
    // Indexed [format][loop][linked].
    static constexpr Callback kAdvance[5][2][2] = {
        {{&Channel::advance_pcm16_once, &Channel::advance_pcm16_once_linked},
         {&Channel::advance_pcm16_loop, &Channel::advance_pcm16_loop_linked}},
        {{&Channel::advance_pcm8_once, &Channel::advance_pcm8_once_linked},
         {&Channel::advance_pcm8_loop, &Channel::advance_pcm8_loop_linked}},
        {{&Channel::advance_adpcm_once, &Channel::advance_adpcm_once_linked},
         {&Channel::advance_adpcm_loop, &Channel::advance_adpcm_loop_linked}},
        {{&Channel::advance_adpcm_stream_once, &Channel::advance_adpcm_stream_once_linked},
         {&Channel::advance_adpcm_stream_loop, &Channel::advance_adpcm_stream_loop_linked}},
        {{&Channel::advance_noise_once, &Channel::advance_noise_once_linked},
         {&Channel::advance_noise_loop, &Channel::advance_noise_loop_linked}},
    };
    const u32 r0 = reg(0x00);
    // The noise bit overrides the format bits. For example, 0x0280 in register 0x00 gives format 1
    // with loop set, so 8-bit PCM looping.
    const u32 format = (r0 & 0x400) ? u32{kNoise} : (r0 >> 7) & 3;
    const u32 loop = (r0 >> 9) & 1;
    const u32 linked = (reg(0x14) >> 14) & 1;
    fetch = kFetch[format];
    advance = kAdvance[format][loop][linked];
}

void Mixer::Channel::update_start() {
    const u32 r0 = reg(0x00);
    start = ((r0 & 0x7F) << 16) | reg(0x04);
    // 16-bit samples start on an even address; the other formats keep the low bit.
    if (((r0 >> 7) & 3) == 0) start &= ~1u;
}

void Mixer::Channel::update_lsa_lea() {
    lsa = reg(0x08);
    lea = reg(0x0C);
}

void Mixer::Channel::update_pitch() {
    const u32 r = reg(0x18);
    const u32 f = 1024 + (r & 0x3FF);
    const u32 o = (r >> 11) & 0xF;
    // The step has 10 fraction bits, so 1024 moves one sample per output. The octave is a signed
    // 4-bit value: 1 gives 2048, and 15, meaning -1, gives 512.
    pitch_step = o < 8 ? f << o : f >> (16 - o);
}

// Adds key scaling to a 5-bit rate, so higher octaves run faster. Rate 10 with krs 2, octave 1 and
// f9 set gives 20 + 2 * (1 + 2) + 1 = 27. A krs of 15 turns scaling off, a negative sum counts as
// 0 before f9 is added, and the result is capped at 63.
u32 Mixer::Channel::effective_rate(u32 rate) const {
    const u32 krs = (reg(0x14) >> 10) & 0xF;
    s32 k = 0;
    if (krs != 15) {
        const u32 r18 = reg(0x18);
        const s32 oct = static_cast<s32>((r18 >> 11) & 0xF) - (((r18 >> 14) & 1) ? 16 : 0);
        const s32 f9 = (r18 >> 9) & 1;
        k = std::max(0, 2 * (oct + static_cast<s32>(krs))) + f9;
    }
    return std::min<u32>(63, 2 * rate + static_cast<u32>(k));
}

void Mixer::Channel::update_envelope_rates() {
    const u32 r10 = reg(0x10);
    const u32 r14 = reg(0x14);
    attack_divisor = tables::attack[effective_rate(r10 & 0x1F)];
    decay1_step = tables::rate[effective_rate((r10 >> 6) & 0x1F)];
    // Left in place at bits 5-9, the field is already in the units of aeg_level >> 16: a field of
    // 4 means level 128.
    decay_level = r14 & 0x3E0;
    decay2_step = tables::rate[effective_rate((r10 >> 11) & 0x1F)];
    release_step = tables::rate[effective_rate(r14 & 0x1F)];
}

// Works in attenuation steps, which add up where gains would multiply. The sums may pass 255;
// step() limits them when it looks up the gain.
void Mixer::Channel::update_levels() {
    const u32 r28 = reg(0x28);
    const u32 r24 = reg(0x24);
    const u32 t = (r28 & 0x40) ? 0 : (r28 >> 8) & 0xFF;
    const u32 dipan = r24 & 0x1F;
    const u32 base = t + tables::level[(r24 >> 8) & 0xF];
    const u32 panned = base + tables::level[15 - (dipan & 15)];
    // Bit 4 picks the side that stays at base; the other takes the extra pan attenuation.
    if (dipan & 0x10) {
        level_left = base;
        level_right = panned;
    } else {
        level_left = panned;
        level_right = base;
    }
    level_send = t + tables::level[(reg(0x20) >> 4) & 0xF];
}

void Mixer::Channel::update_filter() {
    const u32 r28 = reg(0x28);
    const u32 q = r28 & 0x1F;
    // With q at 4 and the five filter levels at 0x1FF8 or above, the filter is bypassed. One lower
    // level is enough to switch it on.
    bool open = q == 4;
    for (u32 off = 0x2C; off <= 0x3C && open; off += 4) open = (reg(off) & 0x1FFF) >= 0x1FF8;
    if ((r28 & 0x20) || open) {
        filter_on = 0;
        return;
    }
    filter_on = 1;
    q_adjust = tables::resonance[q];
    // The cached coefficients include the resonance. This value cannot equal a 13-bit cutoff, so
    // the next step derives them again.
    filter_cutoff = ~0u;
    const u32 r40 = reg(0x40);
    const u32 r44 = reg(0x44);
    feg_attack_step = tables::rate[effective_rate((r40 >> 8) & 0x1F)];
    feg_decay1_step = tables::rate[effective_rate(r40 & 0x1F)];
    feg_decay2_step = tables::rate[effective_rate((r44 >> 8) & 0x1F)];
    feg_release_step = tables::rate[effective_rate(r44 & 0x1F)];
}

void Mixer::Channel::update_lfo() {
    const u32 r = reg(0x1C);
    lfo.alfo_wave = (r >> 3) & 3;
    lfo.plfo_wave = (r >> 8) & 3;
    const u32 lfof = (r >> 10) & 0x1F;
    // Samples per phase step: lfof 0 gives 128 * 8 - 4 = 1020 and lfof 31 gives 1 * 5 - 4 = 1, so
    // the period stays at least 1. With both waves on the scrambled sequence the phase moves at
    // each sample.
    const s32 p =
        (lfo.alfo_wave == 3 && lfo.plfo_wave == 3) ? 1 : static_cast<s32>((128u >> (lfof >> 2)) * (8 - (lfof & 3))) - 4;
    lfo.period = lfo.countdown = p;
    lfo.alfo_shift = static_cast<u8>(8 - (r & 7));
    lfo.plfo_table = tables::plfo((r >> 5) & 7);
    if (r & 0x8000) {
        lfo.countdown = p;
        lfo.phase = 0;
    }
    // Refreshed now so that a new wave or depth is heard without waiting for the countdown.
    lfo.update_alfo();
    lfo.update_plfo();
}

void Mixer::Channel::set_feg_state(u32 state) {
    feg_state = state;
    if (state == 0) {
        feg_level = (reg(0x2C) & 0x1FFF) << 16;
        y1 = y2 = filter_carry = 0;
    }
}

// ---------------------------------------------------------------- key control

void Mixer::key_control(Channel& written) {
    // The trigger is one-shot: left set, a later write to this register's high byte would start
    // another pass.
    written.set_reg(0x00, written.reg(0x00) & ~0x8000u);
    for (int i = 0; i < 64; ++i) {
        Channel& c = channels[i];
        const bool key = (c.reg(0x00) & 0x4000) != 0;
        // A held channel that is still in attack or decay is not restarted, while one in release
        // can be keyed again before it has faded out.
        if (key && c.aeg_state == 3)
            c.key_on();
        else if (!key && c.aeg_state != 3)
            c.key_off();
    }
}

void Mixer::Channel::key_on() {
    playing = 1;
    mixer->playing_mask |= u64{1} << index;
    // The attack starts from 640, not from the silent level 1023.
    aeg_level = 640u << 16;
    aeg_state = 0;
    feg_state = 0;
    feg_level = (reg(0x2C) & 0x1FFF) << 16;
    y1 = y2 = 0;
    filter_carry = 0;
    ca = 0;
    fp = 0;
    lp = 0;
    // The ADPCM state must be fresh before the fetch below, which decodes code 0 from it. If lsa
    // is 0, that fetch also saves the loop state.
    adpcm_step = 127;
    loop_step = 0;
    loop_sample = 0;
    loop_saved = 0;
    s0 = 0;
    if (fetch) (this->*fetch)();
    mixer->key_ons += 1;
}

// Starts the release only; the channel stays in playing_mask until step() reaches the silent level
// or the sample ends.
void Mixer::Channel::key_off() {
    aeg_state = 3;
    feg_state = 3;
}

void Mixer::Channel::stop() {
    playing = 0;
    mixer->playing_mask &= ~(u64{1} << index);
    aeg_state = 3;
    // With the key bit gone, the next key pass does not restart a sound that has ended.
    set_reg(0x00, reg(0x00) & ~0x4000u);
    aeg_level = kSilent;
    ca = 0;
}

// ---------------------------------------------------------------- sample fetch

s32 Mixer::Channel::read_pcm16(u32 i) const {
    s16 v;
    // The mask wraps the address in RAM and clears its low bit, so the two bytes read stay inside
    // the RAM.
    std::memcpy(&v, mixer->sound_ram + ((start + 2 * i) & 0x1FFFFE), 2);
    return v;
}

// Scaled to the 16-bit range: byte 0x80 becomes -32768.
s32 Mixer::Channel::read_pcm8(u32 i) const { return static_cast<s8>(mixer->sound_ram[(start + i) & kRamMask]) * 256; }

u32 Mixer::Channel::read_adpcm_code(u32 i) const {
    const u8 b = mixer->sound_ram[(start + i / 2) & kRamMask];
    // Two codes share a byte, low nibble first: index 5 is the high nibble of byte 2.
    return (i & 1) ? b >> 4 : b & 0xF;
}

// Gives the index used for the interpolation partner. With lsa 10 and end 20, index 19 is followed
// by 10; when the end is not above lsa the index just counts on.
u32 Mixer::Channel::next_index(u32 i, u32 end) const { return (i + 1 >= end && end > lsa) ? lsa : i + 1; }

s32 Mixer::Channel::draw_noise() {
    // Unsigned arithmetic wraps modulo 2^32. key_on does not reseed it, so the sequence continues
    // from note to note.
    noise = noise * 1103515245u + 12345u;
    return static_cast<s32>(noise) >> 16;
}

// Commits the code at index i with the loop-start save and restore.
void Mixer::Channel::commit_adpcm(u32 i, u32 code) {
    // The first arrival at the loop start saves the decoder state from before its code, and later
    // arrivals restore it. Without this, each pass would begin from whatever the loop end left
    // behind and the sound would drift.
    if (i == lsa) {
        if (!loop_saved) {
            loop_sample = s0;
            loop_step = adpcm_step;
            loop_saved = 1;
        } else {
            s0 = loop_sample;
            adpcm_step = loop_step;
        }
    }
    adpcm_apply(code, s0, adpcm_step);
}

void Mixer::Channel::decode_adpcm(u32 i) {
    const u32 n = next_index(i, lea);
    const u32 ci = read_adpcm_code(i);
    const u32 cn = read_adpcm_code(n);
    commit_adpcm(i, ci);
    // On a wrap, commit_adpcm will restore the saved state before decoding, so the preview has to
    // use that state to match the coming s0.
    if (n == lsa && loop_saved)
        s1 = adpcm_sample(cn, loop_sample, loop_step);
    else
        s1 = adpcm_sample(cn, s0, adpcm_step);
}

void Mixer::Channel::decode_adpcm_stream(u32 i) {
    // The end is rounded up to a multiple of 4 codes, so lea 5 ends at 8. This format has no loop
    // restore: the decoder state runs on across the wrap.
    const u32 n = next_index(i, (lea + 3) & ~3u);
    const u32 ci = read_adpcm_code(i);
    const u32 cn = read_adpcm_code(n);
    adpcm_apply(ci, s0, adpcm_step);
    s1 = adpcm_sample(cn, s0, adpcm_step);
}

void Mixer::Channel::fetch_pcm16() {
    s0 = read_pcm16(0);
    s1 = read_pcm16(next_index(0, lea));
}

void Mixer::Channel::fetch_pcm8() {
    s0 = read_pcm8(0);
    s1 = read_pcm8(next_index(0, lea));
}

void Mixer::Channel::fetch_adpcm() { decode_adpcm(0); }
void Mixer::Channel::fetch_adpcm_stream() { decode_adpcm_stream(0); }

void Mixer::Channel::fetch_noise() {
    s0 = draw_noise();
    s1 = draw_noise();
}

// ---------------------------------------------------------------- stepping

template <int Format, bool Loop, bool Linked>
void Mixer::Channel::advance_impl() {
    // A plfo of 1024 leaves the pitch unchanged; other values scale it.
    const u32 t = fp + ((static_cast<u32>(lfo.plfo) * pitch_step) >> 10);
    fp = t & 1023;
    // Still between the same two samples: s0 and s1 stay and only the fraction has moved.
    if (t < 1024) return;
    const u32 moves = t >> 10;
    const u32 end = Format == kAdpcmStream ? (lea + 3) & ~3u : lea;
    for (u32 k = 0; k < moves; ++k) {
        u32 next = ca + 1;
        // When linked, reaching the loop start ends the attack, in place of the attack level
        // reaching 0 in step().
        if (Linked && aeg_state == 0 && next >= lsa) aeg_state = 1;
        if (next >= end) {
            bool stops;
            if (Loop) {
                // Normally the position wraps to lsa. If lsa lies beyond the end there is nothing
                // to wrap to, so play runs on and stops at lsa: with end 20 and lsa 30 it stops at
                // 30.
                stops = lsa > end && next >= lsa;
                if (lsa <= end) {
                    lp = 1;
                    next = lsa;
                }
            } else {
                // Play-once stops at the end, or at lsa when that lies further on.
                stops = lsa <= end || next >= lsa;
            }
            if (stops) {
                // The channel is silent from here; no further moves or reads.
                lp = 1;
                // stop() zeroes ca, so returning here keeps the position from being overwritten.
                stop();
                return;
            }
        }
        ca = next;
        if constexpr (Format == kAdpcm) {
            // ADPCM codes cannot be skipped, as each depends on the last. With 3 moves the first
            // two are committed here and the third by decode_adpcm below; committing it here too
            // would apply it twice.
            if (k + 1 < moves) commit_adpcm(ca, read_adpcm_code(ca));
        } else if constexpr (Format == kAdpcmStream) {
            if (k + 1 < moves) adpcm_apply(read_adpcm_code(ca), s0, adpcm_step);
        }
    }
    if constexpr (Format == kPcm16) {
        s0 = read_pcm16(ca);
        s1 = read_pcm16(next_index(ca, lea));
    } else if constexpr (Format == kPcm8) {
        s0 = read_pcm8(ca);
        s1 = read_pcm8(next_index(ca, lea));
    } else if constexpr (Format == kAdpcm) {
        decode_adpcm(ca);
    } else if constexpr (Format == kAdpcmStream) {
        decode_adpcm_stream(ca);
    } else {
        s0 = draw_noise();
        s1 = draw_noise();
    }
}

// Gives each instantiation a named member function that the table in select_callbacks can point
// to.
#define QUARL_AICA_ADVANCE(name, format, loop, linked) \
    void Mixer::Channel::name() { advance_impl<format, loop, linked>(); }
QUARL_AICA_ADVANCE(advance_pcm16_loop_linked, kPcm16, true, true)
QUARL_AICA_ADVANCE(advance_pcm16_loop, kPcm16, true, false)
QUARL_AICA_ADVANCE(advance_pcm16_once_linked, kPcm16, false, true)
QUARL_AICA_ADVANCE(advance_pcm16_once, kPcm16, false, false)
QUARL_AICA_ADVANCE(advance_pcm8_loop_linked, kPcm8, true, true)
QUARL_AICA_ADVANCE(advance_pcm8_loop, kPcm8, true, false)
QUARL_AICA_ADVANCE(advance_pcm8_once_linked, kPcm8, false, true)
QUARL_AICA_ADVANCE(advance_pcm8_once, kPcm8, false, false)
QUARL_AICA_ADVANCE(advance_adpcm_loop_linked, kAdpcm, true, true)
QUARL_AICA_ADVANCE(advance_adpcm_loop, kAdpcm, true, false)
QUARL_AICA_ADVANCE(advance_adpcm_once_linked, kAdpcm, false, true)
QUARL_AICA_ADVANCE(advance_adpcm_once, kAdpcm, false, false)
QUARL_AICA_ADVANCE(advance_adpcm_stream_loop_linked, kAdpcmStream, true, true)
QUARL_AICA_ADVANCE(advance_adpcm_stream_loop, kAdpcmStream, true, false)
QUARL_AICA_ADVANCE(advance_adpcm_stream_once_linked, kAdpcmStream, false, true)
QUARL_AICA_ADVANCE(advance_adpcm_stream_once, kAdpcmStream, false, false)
QUARL_AICA_ADVANCE(advance_noise_loop_linked, kNoise, true, true)
QUARL_AICA_ADVANCE(advance_noise_loop, kNoise, true, false)
QUARL_AICA_ADVANCE(advance_noise_once_linked, kNoise, false, true)
QUARL_AICA_ADVANCE(advance_noise_once, kNoise, false, false)
#undef QUARL_AICA_ADVANCE

// ---------------------------------------------------------------- voice path

bool Mixer::Channel::step(s32& out_left, s32& out_right, s32& out_send) {
    if (!playing) {
        out_left = out_right = out_send = 0;
        return false;
    }

    // Interpolation to a 20-bit sample.
    const s32 f = static_cast<s32>(fp);
    // Weights s0 and s1 by the 10-bit fraction and clears the low four bits of each part. With f
    // 256, s0 1000 and s1 2000 the parts are 12000 and 8000, and 20000 is 1250 * 16.
    s32 x = (((1024 - f) * s0) >> 6 & ~15) + ((f * s1) >> 6 & ~15);

    if (filter_on) {
        // The cutoff is a small floating value: the top 4 bits are the exponent e, the low 9 the
        // mantissa with an implied leading one. 0x1E00 gives e 15 and m 512, so k1 starts as 512
        // << 20.
        const u32 c = (feg_level >> 16) & 0x1FFF;
        const u32 e = c >> 9;
        if (c != filter_cutoff) {
            const u32 m = (c & 0x1FF) | 0x200;
            const s64 k1 = static_cast<s64>(m) << (e + 5);
            filter_k1 = k1 + (q_adjust * k1) / 4096;
            filter_k2 = static_cast<s64>(((static_cast<u64>(m) << 30) >> (2 * (15 - e))) * ((m - 1) >> 3) >> 17);
            filter_cutoff = c;
        }
        const s64 k1 = filter_k1;
        const s64 k2 = filter_k2;
        if (e == 0) filter_carry = 0;
        const s64 acc = ((s64{1} << 31) - k1 - k2) * y1 - ((s64{1} << 30) - k1) * y2 + k2 * x - filter_carry;
        const s64 y = acc >> 30;
        // Keeps the fraction lost by the shift, negated, so that subtracting it from the next acc
        // adds it back. It is taken before y is limited; the unsigned arithmetic avoids signed
        // overflow.
        filter_carry = static_cast<s32>(static_cast<u32>(static_cast<u64>(y) * (u64{1} << 30) - static_cast<u64>(acc)));
        y2 = y1;
        y1 = static_cast<s32>(std::clamp<s64>(y, -0x80000, 0x7FFFF));
        x = y1;
    }

    const u32 r28 = reg(0x28);
    u32 i = 0;
    // Brings the 10-bit envelope level to the 8-bit table index: 640 becomes 160 and 1023 becomes
    // 255. Bit 0x40 leaves out both envelope and LFO.
    if (!(r28 & 0x40)) i = std::min<u32>(255, (aeg_level >> 18) + lfo.alfo);
    const s32* att = mixer->gains;
    // A shift of 15 removes the gain scale and 4 more bring the 20-bit sample to 16 bits. The send
    // below shifts by 15 and keeps the 20-bit scale.
    out_left = static_cast<s32>((static_cast<s64>(x) * att[std::min<u32>(255, level_left + i)]) >> 19);
    out_right = static_cast<s32>((static_cast<s64>(x) * att[std::min<u32>(255, level_right + i)]) >> 19);
    out_send = static_cast<s32>((static_cast<s64>(x) * att[std::min<u32>(255, level_send + i)]) >> 15);

    switch (aeg_state) {
    case 0:
        if (attack_divisor != 0) {
            // Falls by a share of the current level, so the attack slows as it nears 0; the extra
            // 1 guarantees progress. A divisor of 0x20000 takes half the level per sample.
            const u32 v = aeg_level - static_cast<u32>((static_cast<u64>(aeg_level) << 16) / attack_divisor) - 1;
            aeg_level = v;
            // The sign test catches a level that has wrapped below zero.
            if ((v >> 16) == 0 || static_cast<s32>(v) < 0) {
                aeg_level = 0;
                if (!(reg(0x14) & 0x4000)) aeg_state = 1;
            }
        }
        break;
    case 1:
        aeg_level += decay1_step;
        if ((aeg_level >> 16) >= decay_level) aeg_state = 2;
        break;
    case 2:
        aeg_level += decay2_step;
        // The channel is still marked playing here. The next step takes the release branch, finds
        // the level at the top and calls stop().
        if ((aeg_level >> 16) >= 1023) {
            aeg_level = kSilent;
            aeg_state = 3;
            set_reg(0x00, reg(0x00) & ~0x4000u);
        }
        break;
    default:
        aeg_level += release_step;
        if ((aeg_level >> 16) >= 1023) stop();
        break;
    }
    // The outputs are already set, so the result is still true. Advancing would move the position
    // that stop() has just reset.
    if (!playing) return true;

    if (filter_on) {
        static constexpr u32 kTarget[4] = {0x30, 0x34, 0x38, 0x3C};
        const u32 st = feg_state & 3;
        const u32 target = (reg(kTarget[st]) & 0x1FFF) << 16;
        const u32 s = st == 0   ? feg_attack_step
                      : st == 1 ? feg_decay1_step
                      : st == 2 ? feg_decay2_step
                                : feg_release_step;
        // Moves towards the target from either side without overshooting. States 0 and 1 pass on
        // in the step after the target is met; state 2 holds until key_off, and state 3 holds at
        // its target.
        if (feg_level < target)
            feg_level += std::min(target - feg_level, s);
        else if (feg_level > target)
            feg_level -= std::min(feg_level - target, s);
        else if (st < 2)
            set_feg_state(st + 1);
    }

    (this->*advance)();

    // Runs after the advance, so new LFO values first affect the next sample. The 8-bit phase
    // wraps after 256 steps.
    if (--lfo.countdown <= 0) {
        lfo.countdown = lfo.period;
        lfo.phase = static_cast<u8>(lfo.phase + 1);
        lfo.update_alfo();
        lfo.update_plfo();
    }
    return true;
}

}  // namespace quarl::aica
