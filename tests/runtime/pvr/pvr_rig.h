// A small machine for the video core tests: the real scheduler, both
// interrupt controllers and the memory map, with the timing generator and
// the core mapped as the System and the front end map them.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "runtime/holly/intc.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/pvr/core.h"
#include "runtime/pvr/spg.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sh4/intc.h"

namespace quarl::pvr::test {

struct Rig {
    sched::Scheduler scheduler;
    sh4::Intc sh4_intc;
    holly::Intc holly{sh4_intc};
    mem::VlMemory memory;
    Spg spg{scheduler, holly};
    Core core{scheduler, holly, spg, memory};

    Rig() {
        memory.map_physical(Spg::kRegBase, Spg::kRegEnd, &spg);
        memory.map_physical(Spg::kStatusAddr, Spg::kStatusEnd, &spg);
        memory.map_physical(Core::kRegBase, Core::kRegEnd, &core);
        memory.map_physical(Core::kFifoBase, Core::kAreaEnd, &core);
    }

    // Guest-visible register access through the memory map (P2 addresses).
    void poke(u32 offset, u32 value) { memory.write32(0xA05F8000u + offset, value); }
    u32 peek(u32 offset) { return memory.read32(0xA05F8000u + offset); }

    void run_to(u64 t) { scheduler.run_until(t); }
};

using Param = std::array<u32, 8>;
using Stream = std::vector<Param>;

// Parameter control words.
namespace pcw {
constexpr u32 kEndOfList = 0u << 29;
constexpr u32 kUserClip = 1u << 29;
constexpr u32 kObjectList = 2u << 29;
constexpr u32 kPolygon = 4u << 29;
constexpr u32 kSprite = 5u << 29;
constexpr u32 kVertex = 7u << 29;
constexpr u32 kEndOfStrip = 1u << 28;
constexpr u32 list(u32 t) { return t << 24; }
constexpr u32 kTwoVolumes = 1u << 6;
constexpr u32 colour(u32 c) { return c << 4; }
constexpr u32 kTextured = 1u << 3;
constexpr u32 kOffset = 1u << 2;
}  // namespace pcw

// A parameter whose word 0 is w0 and whose other words are a recognisable
// pattern of its position in the stream.
inline Param param(u32 w0, u32 tag) {
    Param p{};
    p[0] = w0;
    for (u32 i = 1; i < 8; ++i) p[i] = (tag << 8) | i;
    return p;
}

inline std::vector<u32> flatten(const Stream& s) {
    std::vector<u32> out;
    for (const Param& p : s) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The message of the exception f throws when it is exactly of type E;
// otherwise a text naming what happened instead.
template <typename E, typename F>
std::string thrown_message(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        if (typeid(e) != typeid(E)) return std::string("<other exception> ") + e.what();
        return e.what();
    }
    return "<no exception>";
}

}  // namespace quarl::pvr::test
