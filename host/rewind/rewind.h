// Rewind history and the rewind machine test.
//
// RewindRecorder captures a machine checkpoint at quiescent points every
// `interval` guest cycles, compresses it on a pool thread over the immutable
// snapshot, and keeps the compressed ones in a RewindRing bounded by bytes,
// entries and time span. RewindMachineTest is the headless sync hook that
// proves a restore exact: capture, run on, restore, replay and compare.
// Everything here runs on the game thread except the compression.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/machine/checkpoint_context.h"
#include "runtime/machine/machine_checkpoint.h"
#include "runtime/maple/device.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sh4/context.h"
#include "runtime/system/system.h"
#include "runtime/types.h"

namespace quarl {

// The history, oldest at the front. Entry times strictly increase from
// front to back; used_bytes <= byte_budget; size() <= entry_budget.
class RewindRing {
public:
    // Bytes charged per entry on top of the checkpoint's own memory_bytes().
    static constexpr u64 kEntryOverhead = 536;

    struct Entry {
        std::shared_ptr<const MachineCheckpoint> checkpoint;  // always compressed
        u64 cost = 0;
    };

    void clear();
    // Nothing when both are the current budgets; otherwise clears and stores them.
    void set_budget(u64 bytes, u64 count);
    // Adds the checkpoint as the newest entry, evicting the oldest to make
    // room. Refused (false, the checkpoint dropped) with a zero budget, an
    // empty checkpoint, one not newer than the newest entry, or one whose
    // cost exceeds the byte budget. An uncompressed one is compressed here,
    // on the caller's thread; the recorder only pushes compressed ones.
    bool push(const MachineCheckpoint& checkpoint);
    // Removes entries from the back while the newest time >= t.
    void drop_from(u64 t);
    // Removes entries from the front while the oldest time < t.
    void drop_before(u64 t);
    void pop_oldest();
    // The newest entry whose time < t, or null; the entry stays.
    std::shared_ptr<const MachineCheckpoint> latest_before(u64 t) const;

    const std::deque<Entry>& entries() const { return ring; }
    std::size_t size() const { return ring.size(); }
    bool empty() const { return ring.empty(); }

    u64 byte_budget = 0;
    u64 entry_budget = 0;
    u64 used_bytes = 0;

private:
    std::deque<Entry> ring;
};

// A single worker thread running compression tasks in order. The game
// thread only submits and polls the futures; the destructor finishes the
// queued tasks and joins.
class CompressionPool {
public:
    CompressionPool();
    ~CompressionPool();
    CompressionPool(const CompressionPool&) = delete;
    CompressionPool& operator=(const CompressionPool&) = delete;

    std::future<MachineCheckpoint> submit(std::function<MachineCheckpoint()> task);

private:
    void work();

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::packaged_task<MachineCheckpoint()>> queue;
    bool stopping = false;
    std::thread worker;
};

class RewindRecorder {
public:
    // std::invalid_argument "invalid rewind timing" when interval or span is 0.
    RewindRecorder(CheckpointContext& context, u64 bytes, u64 count, u64 interval, u64 span);
    RewindRecorder(const RewindRecorder&) = delete;
    RewindRecorder& operator=(const RewindRecorder&) = delete;

    // At a quiescent point: collect(), drop what is older than the span,
    // and start a capture when none is pending and one is due.
    void record(u64 now);
    // Clears the ring on a configuration change (memory-card write, device
    // hot-plug, disc change); takes a finished compression without waiting.
    void collect();
    // After a restore to t: drops the history from t on and any compression
    // in flight (when it is collected).
    void mark_restored(u64 t);

    // A compression has been started and not yet collected.
    bool compression_pending() const { return pending.valid(); }

    CheckpointContext& context;
    RewindRing ring;
    u64 seen_cards = 0;
    u64 seen_topology = 0;
    u64 seen_disc = 0;
    // Raised whenever older history must not be added any more.
    u64 generation = 0;
    u64 capture_generation = 0;
    u64 next_due = 0;  // 0 = at once
    u64 interval;
    u64 span;

private:
    std::future<MachineCheckpoint> pending;
    // Declared last: destroyed first, so a running task ends before the
    // future it feeds.
    CompressionPool pool;
};

namespace host {

// The three switches, each on when the variable is set and its first
// character is "1": ZVT_REWIND, ZVT_REWIND_TEST, ZVT_REWIND_MACHINE_TEST.
bool rewind_requested();
bool rewind_test_requested();
bool rewind_machine_test_requested();

// The headless rewind machine test, installed as the System's sync hook:
// at frame capture_frame it takes a checkpoint and starts hashing guest
// stores; at reference_frame it keeps the machine's state and restores;
// when the replay reaches the kept cycle count it must match bit for bit,
// or std::runtime_error "rewind machine test: replayed guest state diverged".
class RewindMachineTest {
public:
    static constexpr u64 kCaptureFrame = 10000;
    static constexpr u64 kReferenceFrame = 11000;

    // port_a: the controller condition the input script writes (may be null).
    RewindMachineTest(CheckpointContext& context, maple::PadState* port_a, FILE* out = stdout);

    void operator()(System& system);
    bool passed() const { return stage == 3; }

    // The first part of the machine that differs from the kept reference
    // ("cycle count", "pc", "write hash", "store count", "cpu context",
    // "memory"), or empty when everything matches.
    std::string difference(const System& system) const;

    CheckpointContext& context;
    maple::PadState* port_a;
    FILE* out;
    u64 capture_frame = kCaptureFrame;
    u64 reference_frame = kReferenceFrame;

    // 0 waiting for the capture frame, 1 captured, 2 restored and
    // replaying, 3 passed.
    int stage = 0;
    MachineCheckpoint checkpoint;
    maple::PadState saved_pad;  // idle: buttons released, axes centred
    u64 ref_hash = 0;
    u64 ref_count = 0;
    u64 ref_cycles = 0;
    u32 ref_pc = 0;
    sh4::Context ref_cpu{};
    mem::MemoryCheckpoint ref_memory;
};

}  // namespace host
}  // namespace quarl
