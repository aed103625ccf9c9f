/*
 * Adapts the running title by changing words in guest memory and one primitive in the display
 * list. The guest frame hook copies a guest flag into title_clip_repair, and the frame hook later
 * reads that copy, since it gets only the display list. Writes to guest memory go through three
 * small accessors that choose between direct RAM and the memory interface. The rewind probe stands
 * apart and runs from the system's sync hook.
 */
#include "port/title_hooks.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

#include "port/env.h"
#include "port/settings.h"
#include "render/display_list.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/mem_access.h"
#include "runtime/system/system.h"

namespace torvane {

using quarl::u32;
using quarl::u64;
using quarl::u8;

bool title_clip_repair = false;

namespace {

constexpr u32 kClipRepairFlag = 0x8C184F3C;
constexpr u32 kCheatCars = 0x8C1A7DB8;
constexpr u32 kCheatOpenAll = 0x8C1A7DB4;
constexpr u32 kCheatMenu = 0x8C1A7F34;
constexpr u32 kMenuEntryCount = 0x8C11000C;
constexpr u32 kMenuState = 0x8C536618;
constexpr u32 kMenuStateReady = 0x8C0F2618;
constexpr u32 kMenuEntries = 0x8C184EAC;
// Keeps the low 24 bits, so 0x8C184F3C and 0x0C184F3C both reach RAM offset 0x184F3C.
constexpr u32 kRamOffsetMask = 0xFFFFFF;

bool build_check(quarl::Memory& memory) { return guest_read32(memory, kBuildCheckAddress) == kBuildCheckValue; }

void write_float(quarl::Memory& memory, u32 address, float value) {
    guest_write32(memory, address, std::bit_cast<u32>(value));
}

}  // namespace

// The direct path folds any address into RAM by the mask, so callers must pass main RAM addresses.
// memcpy avoids alignment and aliasing trouble.
u32 guest_read32(quarl::Memory& memory, u32 address) {
    if (memory.ram_fast) {
        u32 v;
        std::memcpy(&v, memory.ram_fast + (address & kRamOffsetMask), sizeof v);
        return v;
    }
    return quarl::sh4::slow_read32(memory, address);
}

void guest_write32(quarl::Memory& memory, u32 address, u32 value) {
    if (memory.fast_writes && memory.ram_fast) {
        std::memcpy(memory.ram_fast + (address & kRamOffsetMask), &value, sizeof value);
        return;
    }
    quarl::sh4::slow_write32(memory, address, value);
}

void guest_write8(quarl::Memory& memory, u32 address, u8 value) {
    // Unlike the 32-bit accessors this one tests the region: 0x8C184EAC masks to 0x0C000000 and
    // passes. 0xEC000000 would pass the mask as well, hence the upper limit.
    if (memory.fast_writes && memory.ram_fast && (address & 0x1C000000u) == 0x0C000000u && address < 0xE0000000u) {
        memory.ram_fast[address & kRamOffsetMask] = value;
        return;
    }
    memory.write8(address, value);
}

void title_aspect_hook(quarl::System& system, float aspect) {
    quarl::Memory& memory = system.memory;
    if (!build_check(memory)) return;
    const float lo = 4.0f / 3.0f, hi = 32.0f / 9.0f;
    const float x = aspect > hi ? hi : aspect < lo ? lo : aspect;
    // r is the widening over 4:3. At 16:9 it is 1.333, so the first constant becomes 720 and the
    // second 1.2; at 4:3 it is 1 and they are 960 and 0.9.
    const float r = x / lo;
    write_float(memory, 0x0C106950, 960.0f / r);
    write_float(memory, 0x0C106B5C, 0.9f * r);
    write_float(memory, 0x0C1111F4, 1.5f / r);
    write_float(memory, 0x0C1111F8, 1.2f / r);
    write_float(memory, 0x0C1111FC, 0.8f / r);
    write_float(memory, 0x0C111200, 2.0f / r);
}

void title_guest_frame_hook(quarl::System& system, Settings& settings) {
    quarl::Memory& memory = system.memory;
    if (!build_check(memory)) return;
    title_clip_repair = guest_read32(memory, kClipRepairFlag) != 0;
    // The cheat words are written again on each call while the setting is on. Turning it off only
    // stops the writes; nothing here puts 0 back.
    if (settings.get_bool("cheat_cars", false)) guest_write32(memory, kCheatCars, 1);
    if (settings.get_bool("cheat_open_all", false)) guest_write32(memory, kCheatOpenAll, 1);
    if (settings.get_bool("cheat_menu", false)) {
        guest_write32(memory, kCheatMenu, 1);
        const u32 n = guest_read32(memory, kMenuEntryCount);
        // The unsigned subtraction turns 0 into 0xFFFFFFFF, so one test admits just 1 to 8 and
        // bounds the loop below.
        if (n - 1u > 7u) return;
        if (guest_read32(memory, kMenuState) != kMenuStateReady) return;
        for (u32 i = 0; i < n; ++i) guest_write8(memory, kMenuEntries + i, 1);
    }
}

void title_frame_hook(quarl::render::DisplayList& list) {
    if (!title_clip_repair) return;
    auto& opaque = list.lists[quarl::render::kListOpaque];
    const u64 total = list.vertices.size();
    if (opaque.empty()) return;
    quarl::render::Primitive& b = opaque.front();
    // Only a four-vertex primitive at the very end of the vertex array, with the top three isp
    // bits set, is taken for the background plane.
    if (b.vertex_count != 4 || static_cast<u64>(b.first_vertex) + 4 != total || (b.isp >> 29) != 7u) return;
    for (std::size_t i = 1; i < opaque.size(); ++i) {
        const quarl::render::Primitive& p = opaque[i];
        // The window's width and rows are fixed but its column is free: x from 224 to 416 fits as
        // well as 0 to 192.
        if (p.clip_mode != 3 || p.clip_x1 - p.clip_x0 != 192 || p.clip_y0 != 32 || p.clip_y1 != 96) continue;
        if (p.vertex_count < 3 || static_cast<u64>(p.first_vertex) + p.vertex_count > total) continue;
        // The range check above must come first, as this reads two vertices. Equal depth in both
        // means this primitive is passed over.
        if (list.vertices[p.first_vertex].z == list.vertices[p.first_vertex + 1].z) continue;
        b.clip_mode = 3;
        b.clip_x0 = p.clip_x0;
        b.clip_y0 = p.clip_y0;
        b.clip_x1 = p.clip_x1;
        b.clip_y1 = p.clip_y1;
        list.preserve_target = 1;
        return;
    }
}

void rewind_resume_probe(quarl::System& system, u64& last_frame) {
    const u64 f = system.spg.frame_count();
    if (f == last_frame || f == 0) return;
    // Recorded before the checkpoint, so that a hook call after the resume, still in the same
    // frame, returns at once instead of throwing again.
    last_frame = f;
    if (f == 1 || f % 1000 == 0) {
        std::printf("rewind probe: frame %llu, resume pc %08x, nesting %u\n", static_cast<unsigned long long>(f),
                    system.cpu.pc, system.nesting);
        std::fflush(stdout);
    }
    quarl::sh4::throw_checkpoint(system.cpu, system.memory, system.cpu.pc);
}

void install_rewind_probe(quarl::System& system, Settings& /*settings*/) {
    if (!env::rewind_resume_probe()) return;
    std::printf("rewind probe: resume-only test, not gameplay rewind\n");
    // Held by shared pointer so the frame number outlives this function and copies of the hook
    // share one count.
    auto last = std::make_shared<u64>(0);
    system.sync_hook = [last](quarl::System& s) { rewind_resume_probe(s, *last); };
}

}  // namespace torvane
