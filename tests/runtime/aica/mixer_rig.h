// A register image, a sound RAM and a Mixer, with the chip's register write
// path reduced to what the mixer sees.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/aica/mixer.h"

namespace quarl::aica::test {

struct MixerRig {
    std::vector<u8> regs = std::vector<u8>(0x8000, 0);
    std::vector<u8> ram = std::vector<u8>(0x200000, 0);
    // Built from pointers into regs and ram, so it must be declared after both, and neither vector
    // may be reallocated while the mixer lives.
    std::unique_ptr<Mixer> mixer = std::make_unique<Mixer>(regs.data(), ram.data());

    Mixer& m() { return *mixer; }
    Mixer::Channel& ch(u32 i) { return mixer->channels[i]; }

    // Puts the value into the image in little-endian order without telling the mixer; a 16-bit
    // store drops the lowest address bit.
    void store(u32 off, u32 value, u32 size) {
        if (size == 1) {
            regs[off] = static_cast<u8>(value);
        } else {
            regs[off & ~1u] = static_cast<u8>(value);
            regs[(off & ~1u) + 1] = static_cast<u8>(value >> 8);
        }
    }

    void write(u32 off, u32 value, u32 size = 2) {
        off &= 0x7FFF;
        if (size == 4) size = 2;
        if (off < 0x2000) {
            store(off, value, size);
            // Each channel has 0x80 bytes: 0x04A4 is channel 9, offset 0x24. The image is updated
            // first, so that the mixer can find the new value there.
            mixer->on_channel_write(off >> 7, off & 0x7F, size);
        } else if (off >= 0x3000) {
            if (off & 2) return;
            // DSP data from 0x4000 to 0x457F goes to the mixer and not into the image; read()
            // fetches it the same way.
            if (off >= 0x4000 && off < 0x4580) {
                mixer->write_dsp(off, value, size);
                return;
            }
            store(off, value, size);
            if (off >= 0x3400 && off < 0x3C00) mixer->dsp_program_changed();
        } else {
            store(off, value, size);
            if ((off & ~3u) == 0x2804) mixer->update_ring_buffer();
        }
    }

    u32 read(u32 off, u32 size = 2) {
        // Goes first, so that the word fetched from the image below is the refreshed one.
        if (off >= 0x2808 && off < 0x2818) mixer->read_monitor(off, size == 1);
        if (off >= 0x4000 && off < 0x4580) return (off & 2) ? 0 : mixer->read_dsp(off, size);
        if (size == 1) return regs[off];
        return regs[off & ~1u] | (regs[(off & ~1u) + 1] << 8);
    }

    u32 reg(u32 off) const { return regs[off] | (regs[off + 1] << 8); }

    void write_ch(u32 c, u32 offset, u32 value, u32 size = 2) { write(0x80 * c + offset, value, size); }

    // A channel that passes its samples through unchanged: VOFF, LPOFF,
    // direct level 15, centre pan, TL 0, pitch 1024. format is PCMS (0-3),
    // noise selects SSCTL.
    void neutral(u32 c, u32 addr, u32 format, bool loop, u32 lsa, u32 lea, bool noise = false) {
        write_ch(c, 0x04, addr & 0xFFFF);
        write_ch(c, 0x08, lsa);
        write_ch(c, 0x0C, lea);
        write_ch(c, 0x10, 0x001F);
        write_ch(c, 0x14, 0x3C00);
        write_ch(c, 0x18, 0);
        write_ch(c, 0x1C, 0);
        write_ch(c, 0x20, 0);
        write_ch(c, 0x24, 0x0F00);
        write_ch(c, 0x28, 0x0060);
        // Written after the other channel registers and without the key bits, so setting up a
        // channel does not start it.
        write_ch(c, 0x00, ((addr >> 16) & 0x7F) | (format << 7) | (loop ? 0x200 : 0) | (noise ? 0x400 : 0));
        write(0x2800, 0x000F);
    }

    // 0x4000 is the key state and 0x8000 makes the chip act on it, for on and off alike.
    void key_on(u32 c) { write_ch(c, 0x00, (reg(0x80 * c) | 0xC000) & 0xFFFF); }
    void key_off(u32 c) { write_ch(c, 0x00, ((reg(0x80 * c) & ~0x4000u) | 0x8000) & 0xFFFF); }

    void put16(u32 addr, s16 v) { std::memcpy(&ram[addr], &v, 2); }

    struct Out {
        s16 left, right;
    };
    Out mix() {
        Out o{};
        mixer->mix_sample(o.left, o.right);
        return o;
    }
};

}  // namespace quarl::aica::test
