// The guest machine: memory map, scheduler, both interrupt controllers, the
// timer unit, the video timing generator and the CPU context, and the one
// implementation of the hooks through which translated code reaches them.
//
// Translated code asks for service at its cycle checks; the System then
// brings the scheduler up to the CPU's cycle count, delivers acceptable
// interrupts as nested host calls of the guest's handler at VBR + 0x600,
// sets the next cycle limit and, at quiescent points, calls the sync hook.
// Members refer to one another and the hooks pointer names the System, so
// it never moves. Game thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/holly/intc.h"
#include "runtime/mem/fault_set.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/pvr/spg.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sh4/context.h"
#include "runtime/sh4/hooks.h"
#include "runtime/sh4/intc.h"
#include "runtime/sh4/tmu.h"
#include "runtime/types.h"

namespace quarl {

class System;

// The System's own part of a machine snapshot: the CPU, the memory map, the
// scheduler, both interrupt controllers, the timer unit and video timing.
struct CoreCheckpoint {
    System* owner = nullptr;  // the System that took it
    sh4::Context cpu{};
    mem::MemoryCheckpoint memory;
    sched::SchedulerCheckpoint scheduler;
    u16 ipra = 0;
    u16 iprb = 0;
    u16 iprc = 0;
    u16 icr = 0;
    u32 intc_pending = 0;
    sh4::TmuCheckpoint tmu;
    holly::Intc::Registers holly_intc{};
    pvr::Spg::CheckpointData spg;

    bool operator==(const CoreCheckpoint&) const = default;
};

class System : public sh4::Hooks {
public:
    using SyncHook = std::function<void(System&)>;

    struct RteRecord {
        u32 from_pc = 0;  // SPC saved for the innermost delivered exception
        u32 from_sp = 0;  // R15 saved for it
        u32 to_pc = 0;    // SPC the rte returned to
        u32 to_sp = 0;    // R15 at that rte
    };
    struct UntranslatedTarget {
        u32 target = 0;
        u32 pc = 0;  // the context's pc when it was met
    };

    // At most this many interrupts are delivered by one service call.
    static constexpr unsigned kMaxDeliveries = 65;
    static constexpr std::size_t kMaxRteRecords = 8;
    static constexpr std::size_t kMaxUntranslatedRecords = 32;

    static constexpr u32 kVectorGeneral = 0x100;
    static constexpr u32 kVectorInterrupt = 0x600;
    static constexpr u32 kExpevtTrapa = 0x160;
    static constexpr u32 kResetSr = 0x700000F0;     // MD, RB, BL, IMASK 15
    static constexpr u32 kResetFpscr = 0x00040001;  // DN, round to zero

    System();
    ~System() override;
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Installs this System as the global hooks and makes every register
    // access catch the scheduler up first.
    void install();
    // Runs the scheduler up to the CPU's cycle count unless it is there
    // already or a catch-up is running.
    void catch_up();
    // The cycle count while an interrupt is acceptable, else the next deadline.
    u64 update_cycle_limit(sh4::Context& ctx);
    // Runs the handler at VBR + offset as an exception entry.
    void deliver_exception(sh4::Context& ctx, Memory& mem, u32 offset);
    // Power-on state of the CPU and the devices.
    void reset();

    void service(sh4::Context& ctx, Memory& mem) override;
    void trapa(sh4::Context& ctx, Memory& mem, u32 imm) override;
    void rte(sh4::Context& ctx, Memory& mem) override;
    [[noreturn]] void untranslated_call(sh4::Context& ctx, Memory& mem, u32 target) override;
    [[noreturn]] void cannot_resume(sh4::Context& ctx, Memory& mem, u32 target) override;
    bool in_exception() override { return nesting > 0; }

    // Returns only at a quiescent CPU boundary: no delivered exception or
    // interrupt active, no catch-up and no device callback running. Else
    // std::logic_error.
    void check_quiescent() const;
    // The System's part of a snapshot; changes nothing. std::logic_error
    // outside a quiescent boundary or when the CPU clock lags the scheduler.
    CoreCheckpoint checkpoint() const;
    // The same record without the quiescence and clock checks (the memory's
    // and the scheduler's own refusals stay), for a look at the machine from
    // inside a handler.
    CoreCheckpoint snapshot() const;
    // Checks everything first and then puts the whole core part back, or
    // throws having changed nothing: std::logic_error at the wrong moment,
    // std::invalid_argument for a record that does not fit this System.
    void restore(const CoreCheckpoint& cp);

    // The end-of-run report's lines of the CPU side: interrupts, traps and
    // the task-switching RTEs; and of the untranslated call targets.
    std::string report() const;
    std::string untranslated_report() const;

    mem::VlMemory memory;
    sched::Scheduler scheduler;
    sh4::Intc sh4_intc;
    sh4::Tmu tmu;
    holly::Intc holly_intc;
    pvr::Spg spg;
    sh4::Context cpu{};
    SyncHook sync_hook;
    u64 interrupts = 0;
    u64 traps = 0;
    u32 nesting = 0;
    u32 max_nesting = 0;
    u64 rte_mismatches = 0;
    bool catching_up = false;
    std::vector<u32> frame_pcs;
    std::vector<u32> frame_sps;
    std::vector<RteRecord> rte_records;
    std::vector<UntranslatedTarget> untranslated_calls;
    mem::FaultSet untranslated;

private:
    [[noreturn]] void report_untranslated(sh4::Context& ctx, u32 target, const char* format);
};

}  // namespace quarl
