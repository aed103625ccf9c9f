// A sound chip on the real scheduler, Holly controller and memory map, mapped
// where the front end maps it, with both processors' register paths.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/aica/aica.h"
#include "runtime/holly/intc.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sh4/intc.h"

namespace quarl::aica::test {

struct ChipRig {
    sh4::Intc sh4_intc;
    holly::Intc holly{sh4_intc};
    sched::Scheduler scheduler;
    mem::VlMemory memory;
    std::unique_ptr<Aica> chip;

    ChipRig() {
        chip = std::make_unique<Aica>(scheduler, holly, memory);
        memory.map_physical(Aica::kBase, Aica::kEnd, chip.get());
    }

    Aica& a() { return *chip; }
    u8* ram() { return memory.sound_ram.get(); }

    // SH-4 side, through the memory map's uncached mirror.
    void sh4_write(u32 off, u32 value, u32 size = 2) {
        const u32 addr = 0xA0700000u + off;
        if (size == 1)
            memory.write8(addr, static_cast<u8>(value));
        else if (size == 2)
            memory.write16(addr, static_cast<u16>(value));
        else
            memory.write32(addr, value);
    }
    u32 sh4_read(u32 off, u32 size = 2) {
        const u32 addr = 0xA0700000u + off;
        if (size == 1) return memory.read8(addr);
        if (size == 2) return memory.read16(addr);
        return memory.read32(addr);
    }

    // ARM side, as the core's bus accessors call it.
    void arm_write(u32 off, u32 value, u32 size = 4) { chip->write_register(off, value, size); }
    u32 arm_read(u32 off, u32 size = 4) { return chip->read_register(off, size); }

    // Sample k falls due at cycle k * 4,535 after construction.
    static constexpr u64 cycle_of(u64 sample) { return sample * Aica::kSampleCycles; }
    void run_to_cycle(u64 cycle) { scheduler.run_until(cycle); }
    void run_samples(u64 n) {
        const u64 next = (scheduler.now / Aica::kSampleCycles + n) * Aica::kSampleCycles;
        scheduler.run_until(next);
    }

    // A channel that plays a looped constant 16-bit sample at full level,
    // centre pan, no envelope and no filter.
    void constant_channel(u32 c, u32 addr, s16 value, u32 length = 64) {
        for (u32 i = 0; i < length; ++i) std::memcpy(ram() + addr + 2 * i, &value, 2);
        const u32 base = 0x80 * c;
        sh4_write(base + 0x04, addr & 0xFFFF);
        sh4_write(base + 0x08, 0);
        sh4_write(base + 0x0C, length);
        sh4_write(base + 0x10, 0x001F);
        sh4_write(base + 0x14, 0x3C00);
        sh4_write(base + 0x18, 0);
        sh4_write(base + 0x24, 0x0F00);
        sh4_write(base + 0x28, 0x0060);
        sh4_write(base + 0x00, ((addr >> 16) & 0x7F) | 0x200);
        sh4_write(base + 0x00, ((addr >> 16) & 0x7F) | 0x200 | 0xC000);  // key on
    }

    // A working load: random sample data from 0x10000, `count` looping
    // channels of all four formats at about twice their pitch; with
    // `effects`, envelopes, filters, both LFOs, effect sends and a 128-step
    // DSP program with ring-buffer traffic feeding all 16 effect outputs.
    void busy_load(u32 count, bool effects) {
        std::mt19937 gen(1);
        for (u32 i = 0; i < 0x50000; ++i) ram()[0x10000 + i] = static_cast<u8>(gen());
        for (u32 c = 0; c < count; ++c) {
            const u32 base = 0x80 * c;
            const u32 addr = 0x10000 + 0x1000 * c;
            const u32 format = c % 4;
            sh4_write(base + 0x04, addr & 0xFFFF);
            sh4_write(base + 0x08, 100);
            sh4_write(base + 0x0C, 4000);
            sh4_write(base + 0x10, 0x001F);
            sh4_write(base + 0x14, 0x3C00);
            sh4_write(base + 0x18, 0x0800 | (c * 11));
            sh4_write(base + 0x1C, 0);
            sh4_write(base + 0x20, 0);
            sh4_write(base + 0x24, 0x0F00);
            sh4_write(base + 0x28, 0x0060);
            if (effects) {
                sh4_write(base + 0x1C, (14u << 10) | (2 << 8) | (4 << 5) | (2 << 3) | 3);
                sh4_write(base + 0x20, 0x0080 | (c & 15));
                for (u32 off = 0x2C; off <= 0x3C; off += 4) sh4_write(base + off, 0x0C00 + 16 * c);
                sh4_write(base + 0x40, 0x0808);
                sh4_write(base + 0x44, 0x0808);
                sh4_write(base + 0x14, 0x3C00 | (8 << 5));
                sh4_write(base + 0x28, 0x2008);
            }
            const u32 ctl = ((addr >> 16) & 0x7F) | (format << 7) | 0x200;
            sh4_write(base + 0x00, ctl);
            sh4_write(base + 0x00, ctl | 0xC000);
        }
        if (effects) {
            sh4_write(0x2804, 0x2000 | 0x0C0);  // 32K-sample ring at 0x60000
            for (u32 i = 0; i < 128; ++i) {
                sh4_write(0x3400 + 16 * i + 0, 0x0100 | ((i & 0x3F) << 9) | ((i * 3 & 0x7F) << 1));
                sh4_write(0x3400 + 16 * i + 4, 0x8000 | (1 << 13) | ((32 + (i & 15)) << 7) | 0x40);
                sh4_write(0x3400 + 16 * i + 8, (i & 1 ? 0x6000 : 0x1000) | ((i & 15) << 8) | 0x41);
                sh4_write(0x3400 + 16 * i + 12, ((i & 63) << 9) | 0x80);
                sh4_write(0x3000 + 4 * i, 0x1000 + 37 * i);
            }
            for (u32 k = 0; k < 16; ++k) sh4_write(0x2000 + 4 * k, 0x0A00 | k);
        }
        sh4_write(0x2800, 0x000F);
    }

    // Loads the test driver at address 0; false when it was not built.
    bool load_driver() {
#if defined(AICA_HAVE_DRIVER) && AICA_HAVE_DRIVER
        std::FILE* f = std::fopen(AICA_DRIVER_BIN, "rb");
        if (!f) return false;
        const size_t n = std::fread(ram(), 1, 0x10000, f);
        std::fclose(f);
        return n > 0;
#else
        return false;
#endif
    }
    u32 ram32(u32 addr) {
        u32 v;
        std::memcpy(&v, ram() + addr, 4);
        return v;
    }
};

}  // namespace quarl::aica::test
