// A whole machine set up as the front end sets it up (System, BIOS with a
// disc, video core, DMA controller, system block, G2 DMA, the seven register
// pages, Maple bus with a controller and a memory card, sound chip, clock),
// its checkpoint context, and hand-written translated guest code that keeps
// every device busy: timer and video interrupts, TA parameters, channel-2
// and auto-request DMA, G2 DMA into sound RAM, Maple frames, the ARM7 and a
// sounding channel.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "runtime/aica/aica.h"
#include "runtime/aica/rtc.h"
#include "runtime/gdrom/disc.h"
#include "runtime/hle/bios.h"
#include "runtime/holly/g2_dma.h"
#include "runtime/holly/system_block.h"
#include "runtime/machine/checkpoint_context.h"
#include "runtime/machine/machine.h"
#include "runtime/machine/machine_checkpoint.h"
#include "runtime/maple/bus.h"
#include "runtime/maple/controller.h"
#include "runtime/maple/memory_card.h"
#include "runtime/mem/mmio.h"
#include "runtime/pvr/core.h"
#include "runtime/sh4/dmac.h"
#include "runtime/system/system.h"

namespace quarl::machine_test {

// Guest addresses (code in registered form).
inline constexpr u32 kVbr = 0x8C000000;
inline constexpr u32 kIrqHandler = 0x0C000600;
inline constexpr u32 kMain = 0x0C010000;
inline constexpr u32 kStartPr = 0x0C3FFFF0;
inline constexpr u32 kData = 0x8C100000;    // loop counter, TCNT0 copy
inline constexpr u32 kCounts = 0x8C100100;  // interrupts taken, by INTEVT / 32
inline constexpr u32 kMapleList = 0x0C0F0000;
inline constexpr u32 kMapleRecv = 0x0C0F1000;
inline constexpr u32 kG2Source = 0x0C200000;
inline constexpr u32 kDmaSource = 0x0C300000;
inline constexpr u32 kDmaDest = 0x0C310000;
inline constexpr u64 kRtcPeriod = 100000;  // shorter than the real second, to see it tick

// One sector of a pattern on a single data track.
class TinyDisc : public gdrom::Disc {
public:
    TinyDisc() {
        tracks = {{1, 0, 1000, 2048, true}};
        sort_and_type();
    }
    bool read_sector(u32 lba, u8* out) override {
        if (lba >= 1000) return false;
        for (u32 i = 0; i < 2048; ++i) out[i] = static_cast<u8>(lba * 31 + i);
        return true;
    }
};

// The rig: the machine, the disc it reads, a memory card and a controller
// on port A, and the checkpoint context. Devices are reached through the
// machine's own accessors.
struct Rig {
    Rig();
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The guest's start state and its device programming, as the title's
    // start-up code would leave them; then run() plays until the sync hook
    // throws.
    void setup_guest();
    void run();

    TinyDisc disc;
    std::unique_ptr<Machine> machine;
    System& sys;  // machine->system()
    maple::MemoryCard* card = nullptr;
    const int rtc_event;
    std::function<void()> in_rtc_callback;    // runs inside the "rtc" event when set
    u64 sample_hash = 0xCBF29CE484222325ull;  // every mixed sample, folded in
    std::unique_ptr<CheckpointContext> context;
    CheckpointContext& ctx;
};

// What the guest's interrupt handler does after counting, before its RTE.
extern std::function<void(sh4::Context&, Memory&)> handler_action;

// The exception a sync hook throws to end a run.
struct StopRun {};

// The machine state a checkpoint covers, read through the functions a
// capture uses but without the quiescence rules, so it also works inside a
// handler.
MachineCheckpoint::Data live_state(Rig& m);

// Equality of two records' machine state (not their compression), through
// the context's parts; names every part that differs.
void expect_same_state(const CheckpointContext& ctx, const MachineCheckpoint::Data& a,
                       const MachineCheckpoint::Data& b);

// The slot of the one part whose record is of type R.
template <class R>
mem::PartRecord& slot_of(MachineCheckpoint::Data& d) {
    for (mem::PartRecord& part : d.parts)
        if (part.get<R>()) return part;
    throw std::logic_error(std::string("no part record of type ") + typeid(R).name());
}

template <class R>
const mem::PartRecord& slot_of(const MachineCheckpoint::Data& d) {
    return slot_of<R>(const_cast<MachineCheckpoint::Data&>(d));
}

// The one record of type R.
template <class R>
const R& record_of(const MachineCheckpoint::Data& d) {
    return *slot_of<R>(d).template get<R>();
}

// Replaces the record of type R with an edited copy.
template <class R, class Edit>
void edit_record(MachineCheckpoint::Data& d, Edit edit) {
    mem::PartRecord& slot = slot_of<R>(d);
    auto copy = std::make_shared<R>(*slot.get<R>());
    edit(*copy);
    slot = mem::PartRecord(std::shared_ptr<const R>(std::move(copy)), slot.bytes());
}

// Runs f, which must throw exactly type E with the message text.
template <typename E>
void expect_refusal(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(typeid(e), typeid(E)) << text;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type for '" << text << "': " << e.what();
    }
}

}  // namespace quarl::machine_test
