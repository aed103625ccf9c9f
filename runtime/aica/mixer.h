// The sound chip's 64-channel mixer with its effect DSP.
//
// The mixer reads the chip's register image (a byte array, 16-bit registers at
// 32-bit spacing, low byte at the even offset) and plays sample data out of
// the 2 MB sound RAM. Register writes reach it through on_channel_write and
// the DSP entry points; mix_sample makes one stereo sample per sample event.
#pragma once

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/mem/checkpoint_part.h"

#include "runtime/types.h"

static_assert(std::endian::native == std::endian::little, "the register image is read as little-endian halfwords");

namespace quarl::aica {

// Gains in 1/32768 for master volume, effect output level and effect pan.
extern const s32 volume_table[16];

class Mixer {
public:
    struct Channel;
    using Callback = void (Channel::*)();

    struct Channel {
        struct Lfo {
            s32 countdown = 0;
            s32 period = 0;
            u8 phase = 0;
            u8 alfo = 0;
            u8 alfo_shift = 8;
            s32 plfo = 0;
            const s32* plfo_table;
            u32 alfo_wave = 0;
            u32 plfo_wave = 0;

            Lfo();
            bool operator==(const Lfo&) const = default;
            u32 wave_value(u32 waveform) const;
            void update_alfo();
            void update_plfo();
        };

        Mixer* mixer = nullptr;
        u8* regs = nullptr;
        u32 index = 0;
        u32 start = 0;
        u32 ca = 0;
        u32 fp = 0;
        u32 pitch_step = 0;
        s32 s0 = 0;
        s32 s1 = 0;
        u32 lsa = 0;
        u32 lea = 0;
        u8 lp = 0;
        s32 adpcm_step = 127;
        s32 loop_step = 0;
        s32 loop_sample = 0;
        u8 loop_saved = 0;
        u32 noise = 0;
        u32 level_left = 0;
        u32 level_right = 0;
        u32 level_send = 0;
        s32* send_target = nullptr;
        u32 aeg_level = 0;
        u32 aeg_state = 0;
        u32 attack_divisor = 0;
        u32 decay1_step = 0;
        u32 decay_level = 0;
        u32 decay2_step = 0;
        u32 release_step = 0;
        u32 feg_level = 0;
        u32 feg_state = 0;
        s32 y1 = 0;
        s32 y2 = 0;
        s32 filter_carry = 0;
        s32 q_adjust = 0;
        // The filter coefficients of the cutoff held in filter_cutoff (any
        // value above 0x1FFF: none yet). Derived again when the cutoff or
        // the resonance changes, not every sample.
        u32 filter_cutoff = ~0u;
        s64 filter_k1 = 0;
        s64 filter_k2 = 0;
        u32 feg_attack_step = 0;
        u32 feg_decay1_step = 0;
        u32 feg_decay2_step = 0;
        u32 feg_release_step = 0;
        u8 filter_on = 0;
        Lfo lfo;
        u8 playing = 0;
        Callback advance = nullptr;
        Callback fetch = nullptr;

        bool operator==(const Channel&) const = default;

        // The halfword register at offset (0x00-0x7E) of this channel's block.
        u32 reg(u32 offset) const {
            u16 v;
            std::memcpy(&v, regs + offset, 2);
            return v;
        }
        void set_reg(u32 offset, u32 value) {
            const u16 v = static_cast<u16>(value);
            std::memcpy(regs + offset, &v, 2);
        }

        // Register write reaction; offset 0x00-0x7F, size 1 or 2.
        void decode_register(u32 offset, u32 size);
        void select_callbacks();
        void update_start();
        void update_pitch();
        void update_lsa_lea();
        void update_envelope_rates();
        void update_levels();
        void update_filter();
        void update_lfo();
        void set_feg_state(u32 state);
        u32 effective_rate(u32 rate) const;
        void key_on();
        void key_off();
        // Playing ends: the release reached the top or a play-once sample ended.
        void stop();

        // One output sample; false (and zero outputs) when not playing.
        bool step(s32& out_left, s32& out_right, s32& out_send);

        void fetch_pcm16();
        void fetch_pcm8();
        void fetch_adpcm();
        void fetch_adpcm_stream();
        void fetch_noise();
        void decode_adpcm(u32 i);
        void decode_adpcm_stream(u32 i);

        void advance_pcm16_loop_linked();
        void advance_pcm16_loop();
        void advance_pcm16_once_linked();
        void advance_pcm16_once();
        void advance_pcm8_loop_linked();
        void advance_pcm8_loop();
        void advance_pcm8_once_linked();
        void advance_pcm8_once();
        void advance_adpcm_loop_linked();
        void advance_adpcm_loop();
        void advance_adpcm_once_linked();
        void advance_adpcm_once();
        void advance_adpcm_stream_loop_linked();
        void advance_adpcm_stream_loop();
        void advance_adpcm_stream_once_linked();
        void advance_adpcm_stream_once();
        void advance_noise_loop_linked();
        void advance_noise_loop();
        void advance_noise_once_linked();
        void advance_noise_once();

        // Sample reads, by index counted from start.
        s32 read_pcm16(u32 i) const;
        s32 read_pcm8(u32 i) const;
        u32 read_adpcm_code(u32 i) const;
        u32 next_index(u32 i, u32 end) const;
        void commit_adpcm(u32 i, u32 code);
        s32 draw_noise();

    private:
        template <int Format, bool Loop, bool Linked>
        void advance_impl();
    };

    // One decoded DSP step.
    struct DspStep {
        u8 tra = 0, twa = 0, ira = 0, iwa = 0, ewa = 0, masa = 0, ysel = 0, shift = 0;
        u16 flags = 0;

        bool operator==(const DspStep&) const = default;
    };
    enum DspFlag : u16 {
        kTwt = 1 << 0,
        kXsel = 1 << 1,
        kIwt = 1 << 2,
        kTable = 1 << 3,
        kMwt = 1 << 4,
        kMrd = 1 << 5,
        kEwt = 1 << 6,
        kAdrl = 1 << 7,
        kFrcl = 1 << 8,
        kYrl = 1 << 9,
        kNegb = 1 << 10,
        kZero = 1 << 11,
        kBsel = 1 << 12,
        kAdreb = 1 << 13,
        kNxadr = 1 << 14,
        kZeroStep = 1 << 15,
    };

    // The mixer's part of a machine checkpoint; immutable once made.
    struct CheckpointData {
        std::shared_ptr<const int> identity;
        Channel channels[64];
        s32 temp[128];
        s32 mems[32];
        s32 mixs[16];
        u32 ring_base;
        u32 ring_mask;
        s32 mdec_ct;
        bool dsp_idle;
        bool dsp_dirty;
        s32 dsp_length;
        DspStep program[128];

        bool operator==(const CheckpointData&) const = default;
    };

    Mixer(u8* regs, u8* sound_ram);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    void reset();
    void mix_sample(s16& left, s16& right);
    void on_channel_write(u32 channel, u32 offset, u32 size);
    void read_monitor(u32 offset, bool byte_access);
    int active_channels() const;
    void derive_playing_mask();

    void run_dsp();
    void dsp_program_changed() { dsp_dirty = true; }
    void update_ring_buffer();
    u32 read_dsp(u32 offset, u32 size) const;
    void write_dsp(u32 offset, u32 value, u32 size);

    std::shared_ptr<const CheckpointData> checkpoint() const;
    void validate_checkpoint(const std::shared_ptr<const CheckpointData>& data) const;
    void restore(const std::shared_ptr<const CheckpointData>& data);
    static u64 checkpoint_size(const std::shared_ptr<const CheckpointData>& data);
    static u64 checkpoint_size(const CheckpointData&) { return 16936; }

    // Every field a checkpoint keeps. The channels are kept without their
    // pointers into this mixer, which a load binds again.
    template <class Self, class Record, class Io>
    static void state(Self& m, Record& r, Io& io) {
        io.key("identity", m.identity, r.identity);
        io.mark("channels", r.channels);
        if constexpr (Io::saves) m.save_channels(r);
        io("temp", m.temp, r.temp);
        io("mems", m.mems, r.mems);
        io("mixs", m.mixs, r.mixs);
        io("ring base", m.ring_base, r.ring_base);
        io("ring mask", m.ring_mask, r.ring_mask);
        io("MDEC_CT", m.mdec_ct, r.mdec_ct);
        io("DSP idle", m.dsp_idle, r.dsp_idle);
        io("DSP program changed", m.dsp_dirty, r.dsp_dirty);
        io("DSP length", m.dsp_length, r.dsp_length);
        io("DSP program", m.program, r.program);
        if constexpr (Io::loads) m.load_channels(r);
    }

    // Key on / key off pass over all channels, started by a KYONEX write.
    void key_control(Channel& written);

    // Register image helpers (byte offsets into the 32 KB image).
    u32 reg16(u32 offset) const {
        u16 v;
        std::memcpy(&v, regs + offset, 2);
        return v;
    }
    u32 reg32(u32 offset) const {
        u32 v;
        std::memcpy(&v, regs + offset, 4);
        return v;
    }
    void set_reg32(u32 offset, u32 value) { std::memcpy(regs + offset, &value, 4); }

    u64 dsp_work_writes = 0;
    // Bit i set exactly when channels[i].playing: key-on sets it, the end of
    // playing clears it, reset and checkpoint loads derive it. The mix visits
    // only these channels instead of testing all 64 every sample.
    u64 playing_mask = 0;
    u64 key_ons = 0;
    u64 samples = 0;
    u64 nonzero_samples = 0;
    const bool* soft_clip = nullptr;
    // The attenuation table, fetched once for the voice path.
    const s32* gains;
    std::shared_ptr<const int> identity;
    u8* regs;
    u8* sound_ram;
    std::unique_ptr<Channel[]> channels;

    s32 temp[128] = {};
    s32 mems[32] = {};
    s32 mixs[16] = {};
    u32 ring_base = 0;
    u32 ring_mask = 0;
    s32 mdec_ct = 0;
    bool dsp_idle = true;
    bool dsp_dirty = true;
    s32 dsp_length = 0;
    DspStep program[128] = {};

    // The diagnostic probe: QUARL_AICA_PROBE="first,count[,file]" logs
    // channel writes, channel state and mix sums for samples first to
    // first + count - 1. Read once per process.
    struct Probe {
        bool on = false;
        unsigned long long first = 0;
        unsigned long long count = 0;
        std::FILE* file = nullptr;
        bool have_copy = false;
        u8 copy[0x2000] = {};

        Probe();
        bool in_window(u64 n) const { return on && n >= first && n - first < count; }
    };
    static Probe& probe();

private:
    void decode_dsp_program();
    void bind(Channel& channel, u32 index);
    void save_channels(CheckpointData& data) const;
    void load_channels(const CheckpointData& data);
};

// The 16-bit floating format of DSP ring-buffer words.
s32 dsp_word_to_value(u32 word);
u32 dsp_value_to_word(s32 value);

}  // namespace quarl::aica
