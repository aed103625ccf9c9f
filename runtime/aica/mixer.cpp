// The master mix, monitor registers, mixer checkpoints and the probe.
#include "runtime/aica/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/env/switches.h"
#include "runtime/aica/mixer_tables.h"

namespace quarl::aica {

// Turns the playing channels into one stereo sample at a time. mix_sample steps the channels named
// in playing_mask, sums their direct outputs, collects their sends in mixs, runs the DSP, then
// adds its outputs and applies the master controls. The register image is shared state: channel
// writes are decoded from it after the bytes are stored, and monitor reads refresh it in place. A
// channel must be bound to the mixer before anything reads its registers, which both reset and
// load_channels take care of.
const s32 volume_table[16] = {0,    256,  362,  512,  724,   1024,  1448,  2048,
                              2896, 4096, 5792, 8192, 11585, 16384, 23170, 32768};

// ---------------------------------------------------------------- probe

Mixer::Probe::Probe() {
    const char* text = env::text<env::Switch::aica_probe>();
    if (!text || !*text) return;
    // This default stays when the text holds just the two numbers. A given name may have 259
    // characters, which with the terminator fills the buffer.
    char name[260] = "aica_probe.txt";
    if (std::sscanf(text, "%llu,%llu,%259s", &first, &count, name) < 2) return;
    file = std::fopen(name, "w");
    on = file != nullptr;
}

Mixer::Probe& Mixer::probe() {
    static Probe settings;
    return settings;
}

// ---------------------------------------------------------------- life cycle

Mixer::Mixer(u8* regs, u8* sound_ram)
    : gains(tables::attenuation()),
      identity(std::make_shared<const int>(0)),
      regs(regs),
      sound_ram(sound_ram),
      channels(new Channel[64]) {
    reset();
}

Mixer::~Mixer() = default;

// Register blocks lie 0x80 bytes apart, so channel 5 starts at 0x280.
void Mixer::bind(Channel& channel, u32 index) {
    channel.mixer = this;
    channel.regs = regs + 0x80 * index;
    channel.index = index;
}

void Mixer::reset() {
    std::fill(std::begin(temp), std::end(temp), 0);
    std::fill(std::begin(mems), std::end(mems), 0);
    std::fill(std::begin(mixs), std::end(mixs), 0);
    std::fill(std::begin(program), std::end(program), DspStep{});
    dsp_length = 0;
    dsp_dirty = true;
    dsp_idle = true;
    ring_mask = 0x7FFF;
    ring_base = 0;
    mdec_ct = 1;

    // Every record is bound with its callbacks before any is decoded: a KYONEX
    // left in the image reaches key control, which visits all 64 channels.
    for (u32 i = 0; i < 64; ++i) {
        channels[i] = Channel{};
        bind(channels[i], i);
        channels[i].select_callbacks();
    }
    for (u32 i = 0; i < 64; ++i) {
        Channel& c = channels[i];
        c = Channel{};
        bind(c, i);
        for (u32 off = 0; off < 0x80; off += 2) c.decode_register(off, 2);
        // Leaving the channel released, with its key bit (0x4000) cleared below, means a KYONEX
        // decoded for a later channel finds nothing to start or release here.
        c.playing = 0;
        c.aeg_state = 3;
        c.aeg_level = 0x3FF0000;
        c.ca = 0;
        c.set_reg(0x00, c.reg(0x00) & ~0x4000u);
    }
    // The record assignments above bypass stop(), so bits of channels that were playing before the
    // reset are still in the mask.
    derive_playing_mask();
    key_ons = 0;
    samples = 0;
    nonzero_samples = 0;
}

void Mixer::derive_playing_mask() {
    playing_mask = 0;
    for (u32 i = 0; i < 64; ++i)
        if (channels[i].playing) playing_mask |= u64{1} << i;
}

int Mixer::active_channels() const { return std::popcount(playing_mask); }

// The register image must already hold the new value, because decode_register reads the registers
// back and is not given the value. Channel and offset wrap into range.
void Mixer::on_channel_write(u32 channel, u32 offset, u32 size) {
    channel &= 0x3F;
    offset &= 0x7F;
    Probe& pr = probe();
    if (pr.in_window(samples)) {
        const u32 even = 0x80 * channel + (offset & ~1u);
        std::fprintf(pr.file, "    write ch%02u +%02X size %u -> %04X (before sample %llu)\n", channel, offset,
                     size == 1 ? 1u : 2u, reg16(even), static_cast<unsigned long long>(samples));
    }
    channels[channel].decode_register(offset, size == 1 ? 1 : 2);
}

// ---------------------------------------------------------------- mix

void Mixer::mix_sample(s16& left, s16& right) {
    Probe& pr = probe();
    // Taken before the increment, so this sample logs as N and a write arriving after it logs as
    // before sample N + 1.
    const u64 index = samples;
    samples += 1;
    const bool logging = pr.in_window(index);
    if (logging) {
        if (pr.have_copy) {
            // The 64 blocks of 0x80 bytes fill 0x2000, so offset 0x285 prints as ch05 +05.
            for (u32 off = 0; off < 0x2000; ++off) {
                if (pr.copy[off] != regs[off])
                    std::fprintf(pr.file, "    changed ch%02u +%02X: %02X -> %02X\n", off >> 7, off & 0x7F,
                                 pr.copy[off], regs[off]);
            }
        }
        // Copied before the channels step, so a key bit cleared by stop() shows up as a change at
        // the next logged sample.
        std::memcpy(pr.copy, regs, sizeof pr.copy);
        pr.have_copy = true;
    }

    std::fill(std::begin(mixs), std::end(mixs), 0);
    s32 dry_left = 0;
    s32 dry_right = 0;
    Channel* const voices = channels.get();
    // Lowest channel first, as a scan would; a channel's step changes only
    // its own bit.
    for (u64 left_to_mix = playing_mask; left_to_mix != 0; left_to_mix &= left_to_mix - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(left_to_mix));
        Channel& c = voices[i];
        s32 out_left, out_right, out_send;
        if (logging) {
            // The step moves position and envelope on, so the values behind this output are
            // captured first.
            const u32 ca = c.ca, fp = c.fp & 0x3FF, state = c.aeg_state;
            const s32 s0 = c.s0, s1 = c.s1;
            const int aeg = static_cast<s16>(c.aeg_level >> 16);
            c.step(out_left, out_right, out_send);
            std::fprintf(pr.file,
                         "  ch%02d fmt%u lp%u CA %5u LSA %5u LEA %5u s0 %6d s1 %6d fp %4u aeg "
                         "%3d/%d TL %3u flt%d L %6d R %6d dsp %7d\n",
                         static_cast<int>(i), (c.reg(0x00) >> 7) & 3, (c.reg(0x00) >> 9) & 1, ca, c.lsa, c.lea, s0, s1,
                         fp, aeg, static_cast<int>(state), (c.reg(0x28) >> 8) & 0xFF, c.filter_on ? 1 : 0, out_left,
                         out_right, out_send);
        } else {
            c.step(out_left, out_right, out_send);
        }
        *c.send_target += out_send;
        dry_left += out_left;
        dry_right += out_right;
    }

    // These two words directly follow the sixteen effect outputs (0x4580 + 4 * 16 = 0x45C0). The
    // DSP has to run after the loop, since mixs is complete only then.
    std::memset(regs + 0x45C0, 0, 8);
    run_dsp();

    s32 fx_left = 0;
    s32 fx_right = 0;
    if (!dsp_idle) {
        for (u32 k = 0; k < 16; ++k) {
            const s32 e = static_cast<s16>(reg16(0x4580 + 4 * k));
            const u32 c = reg32(0x2000 + 4 * k);
            // A silent output or a zero send level adds nothing.
            if (e == 0 || (c & 0xF00) == 0) continue;
            const u32 efpan = c & 0x1F;
            const s32 full = (e * volume_table[(c >> 8) & 0xF]) >> 15;
            // Pan weakens one side and leaves the other at full. With efpan 0x12 the left gets
            // full and the right uses entry 13, 16384, which is half; a low nibble of 15 mutes the
            // weaker side.
            const s32 part = (full * volume_table[15 - (efpan & 15)]) >> 15;
            if (efpan & 0x10) {
                fx_left += full;
                fx_right += part;
            } else {
                fx_left += part;
                fx_right += full;
            }
        }
    }
    if (logging)
        std::fprintf(pr.file, "sample %llu dry %d %d dsp %d %d\n", static_cast<unsigned long long>(index), dry_left,
                     dry_right, fx_left, fx_right);

    s32 l = dry_left + fx_left;
    s32 r = dry_right + fx_right;
    const u32 master = reg32(0x2800);
    // Mono puts the average on both sides, so centred sound keeps its level.
    if (master & 0x8000) l = r = (l + r) >> 1;
    const s64 gain = volume_table[master & 0xF];
    l = static_cast<s32>((l * gain) >> 15);
    r = static_cast<s32>((r * gain) >> 15);
    if (master & 0x100) {
        l >>= 2;
        r >>= 2;
    }
    // The pointer may be null. The flag is read per sample, so a switch takes effect on the next
    // one.
    if (soft_clip && *soft_clip) {
        auto round_off = [](s32 v) {
            const s32 mag = v < 0 ? -v : v;
            if (mag <= 24576) return v;
            // The curve leaves the straight line smoothly at 24576 and cannot pass 24576 + 8191 =
            // 32767. A magnitude of 32767 becomes 30814.
            const float curve = std::tanh(static_cast<float>(mag - 24576) / 8191.0f) * 8191.0f + 24576.0f;
            const s32 out = static_cast<s32>(curve);
            return v < 0 ? -out : out;
        };
        l = round_off(l);
        r = round_off(r);
    }
    l = std::clamp(l, -32768, 32767);
    r = std::clamp(r, -32768, 32767);
    if (l != 0 || r != 0) nonzero_samples += 1;
    left = static_cast<s16>(l);
    right = static_cast<s16>(r);
}

// ---------------------------------------------------------------- monitor

void Mixer::read_monitor(u32 offset, bool byte_access) {
    // The fresh value is left in the register image, so this must run before the read takes its
    // bytes.
    switch (offset) {
    case 0x2808:
    case 0x2809: {
        u32 w = reg32(0x2808);
        w = (w | 0x900) & ~0x1200u;
        set_reg32(0x2808, w);
        break;
    }
    case 0x2810:
    case 0x2811: {
        Channel& c = channels[(reg32(0x280C) >> 8) & 0x3F];
        const s32 whole = static_cast<s16>(c.aeg_level >> 16);
        const u32 eg = whole <= 0x3BF ? static_cast<u32>(whole) & 0x1FFF : 0x1FFF;
        // Loop flag in bit 15, envelope state in bits 13-14, level below: flag set, state 2 and
        // level 0x100 give 0xC100.
        const u32 w = (reg32(0x2810) & 0xFFFF0000u) | (c.lp ? 0x8000u : 0u) | ((c.aeg_state & 3) << 13) | eg;
        set_reg32(0x2810, w);
        // Reading the loop flag clears it. A byte read of the low half does not carry bit 15, so
        // the flag survives for a later read.
        if (!(byte_access && offset == 0x2810)) c.lp = 0;
        break;
    }
    case 0x2814:
    case 0x2815: {
        const Channel& c = channels[(reg32(0x280C) >> 8) & 0x3F];
        u32 ca = c.ca;
        // The reported position stays at least 3 below the loop end: with lea 100, position 99
        // reads as 97. The lea > 3 test keeps the subtraction from wrapping.
        if (c.lea > c.lsa && c.lea > 3) ca = std::min(ca, c.lea - 3);
        const u16 v = static_cast<u16>(ca);
        std::memcpy(regs + 0x2814, &v, 2);
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------- checkpoints

void Mixer::save_channels(CheckpointData& data) const {
    for (u32 i = 0; i < 64; ++i) {
        // Works on a copy, so the live channel keeps its pointers. With them nulled, equal states
        // compare equal whatever addresses the mixer uses.
        Channel c = channels[i];
        c.mixer = nullptr;
        c.regs = nullptr;
        c.send_target = nullptr;
        c.lfo.plfo_table = nullptr;
        c.advance = nullptr;
        c.fetch = nullptr;
        data.channels[i] = c;
    }
}

// The register image is not part of the record and must already be restored: the send slot, pitch
// LFO table and callbacks are derived from it. Binding comes first because reg() reads through the
// pointer that the record holds as null.
void Mixer::load_channels(const CheckpointData& data) {
    for (u32 i = 0; i < 64; ++i) {
        Channel& c = channels[i];
        c = data.channels[i];
        bind(c, i);
        c.send_target = &mixs[c.reg(0x20) & 0xF];
        c.lfo.plfo_table = tables::plfo((c.reg(0x1C) >> 5) & 7);
        c.select_callbacks();
    }
    derive_playing_mask();
}

std::shared_ptr<const Mixer::CheckpointData> Mixer::checkpoint() const {
    return mem::StatePart<Mixer>::save_state(*this);
}

void Mixer::validate_checkpoint(const std::shared_ptr<const CheckpointData>& data) const {
    // Identity is compared by address, so a checkpoint from another mixer is refused even if its
    // contents match.
    if (!data || data->identity.get() != identity.get())
        throw std::invalid_argument("mixer checkpoint belongs to a different device");
}

// The data must not be null; validate_checkpoint is the call that rejects that. The sample and
// key-on counters are not in the record and run on across a restore.
void Mixer::restore(const std::shared_ptr<const CheckpointData>& data) {
    mem::StatePart<Mixer>::load_state(*this, *data);
}

u64 Mixer::checkpoint_size(const std::shared_ptr<const CheckpointData>& data) {
    return data ? checkpoint_size(*data) : 0;
}

}  // namespace quarl::aica
