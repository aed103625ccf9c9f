// A machine for the BIOS tests: the real memory map, scheduler and both
// interrupt controllers, a CPU context, a Bios, and a disc held in memory.
#pragma once

#include <cstring>
#include <set>
#include <vector>

#include "runtime/gdrom/disc.h"
#include "runtime/hle/bios.h"
#include "runtime/holly/intc.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sh4/context.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/intc.h"
#include "runtime/sh4/mem_access.h"

namespace quarl::hle::test {

// Every sector's user data is a pattern of its LBA; listed LBAs fail.
class PatternDisc : public gdrom::Disc {
public:
    explicit PatternDisc(std::vector<gdrom::Track> t) {
        tracks = std::move(t);
        sort_and_type();
    }
    static u8 byte(u32 lba, u32 i) { return static_cast<u8>((lba * 7 + i * 13 + (i >> 8)) ^ (lba >> 3)); }
    bool read_sector(u32 lba, u8* out) override {
        if (!track_at(lba) || failing.count(lba)) return false;
        for (u32 i = 0; i < 2048; ++i) out[i] = byte(lba, i);
        return true;
    }
    std::set<u32> failing;
};

// Low density data, an audio track, then the high-density data track.
inline std::vector<gdrom::Track> gd_tracks(u32 hd_frames = 2000) {
    return {{1, 0, 300, 2048, true}, {2, 450, 200, 2352, false}, {3, 45000, hd_frames, 2048, true}};
}

struct Rig {
    Rig() : holly(sh4_intc), bios(cpu, mem, sched, holly) {
        std::memset(&cpu, 0, sizeof cpu);
        mem.update_fast_path();
    }

    // Calls the guest routine that a vector word points at, the way a title
    // does, with the given arguments; returns R0.
    u32 call_vector(u32 vector, u32 r4 = 0, u32 r5 = 0, u32 r6 = 0, u32 r7 = 0, u32 r1 = 0) {
        cpu.r[1] = r1;
        cpu.r[4] = r4;
        cpu.r[5] = r5;
        cpu.r[6] = r6;
        cpu.r[7] = r7;
        sh4::call_guest(cpu, mem, sh4::read32(mem, vector));
        return cpu.r[0];
    }
    u32 gd(u32 fn, u32 r4 = 0, u32 r5 = 0) { return call_vector(kVectorGdrom, r4, r5, 0, fn); }

    u32 rd32(u32 a) { return sh4::read32(mem, a); }
    void wr32(u32 a, u32 v) { sh4::write32(mem, a, v); }
    u8 rd8(u32 a) { return sh4::read8(mem, a); }
    u8* ram(u32 a) { return mem.main_ram.get() + (a & 0xFFFFFF); }

    // Advances the CPU clock, as translated code between calls would.
    void spend(u64 cycles) { cpu.cycles += cycles; }

    sh4::Intc sh4_intc;
    holly::Intc holly;
    sched::Scheduler sched;
    mem::VlMemory mem;
    sh4::Context cpu;
    Bios bios;
};

}  // namespace quarl::hle::test
