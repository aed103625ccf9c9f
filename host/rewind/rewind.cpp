/*
 * Keeps a bounded history of compressed machine checkpoints and fills it while the guest runs. A
 * due capture is taken on the calling thread, compressed by the pool's one worker, and enters the
 * ring in a later collect(), so a recorder has at most one compression in flight. A generation
 * number ties a capture to the history it came from, and a result with an older number is dropped
 * on arrival. The test hook at the end uses a checkpoint directly, without ring or recorder.
 */
#include "host/rewind/rewind.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/diagnostics/crash_handler.h"
#include "platform/env/switches.h"
#include "runtime/machine/machine.h"
#include "runtime/sh4/dispatch.h"

namespace quarl {

// ---- RewindRing ----

void RewindRing::clear() {
    ring.clear();
    used_bytes = 0;
}

void RewindRing::set_budget(u64 bytes, u64 count) {
    if (bytes == byte_budget && count == entry_budget) return;
    clear();
    byte_budget = bytes;
    entry_budget = count;
}

bool RewindRing::push(const MachineCheckpoint& checkpoint) {
    if (byte_budget == 0 || entry_budget == 0 || checkpoint.memory_bytes() == 0) return false;
    // Strictly rising times let the drop and search functions work from one end and stop early.
    if (!ring.empty() && checkpoint.time() <= ring.back().checkpoint->time()) return false;
    auto kept =
        std::make_shared<const MachineCheckpoint>(checkpoint.is_compressed() ? checkpoint : checkpoint.compressed(1));
    const u64 cost = kept->memory_bytes() + kEntryOverhead;
    // Must come before the loop, where the unsigned byte_budget - cost would wrap for a larger
    // cost. With a budget of 10000, three entries of 3000 and a newcomer of 2464 bytes, cost is
    // 2464 + 536 = 3000; the used 9000 exceeds 7000, so one entry goes and the sum ends at 9000
    // again.
    if (cost > byte_budget) return false;
    while (!ring.empty() && (ring.size() >= entry_budget || used_bytes > byte_budget - cost)) pop_oldest();
    ring.push_back({std::move(kept), cost});
    used_bytes += cost;
    return true;
}

void RewindRing::drop_from(u64 t) {
    while (!ring.empty() && ring.back().checkpoint->time() >= t) {
        used_bytes -= ring.back().cost;
        ring.pop_back();
    }
}

void RewindRing::drop_before(u64 t) {
    while (!ring.empty() && ring.front().checkpoint->time() < t) pop_oldest();
}

void RewindRing::pop_oldest() {
    if (ring.empty()) return;
    used_bytes -= ring.front().cost;
    ring.pop_front();
}

std::shared_ptr<const MachineCheckpoint> RewindRing::latest_before(u64 t) const {
    for (auto it = ring.rbegin(); it != ring.rend(); ++it)
        if (it->checkpoint->time() < t) return it->checkpoint;
    return nullptr;
}

// ---- CompressionPool ----

CompressionPool::CompressionPool() : worker([this] { work(); }) {}

CompressionPool::~CompressionPool() {
    {
        // Set under the lock, or the worker could test the flag, miss the change and sleep through
        // the notification, leaving join() waiting forever.
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
}

std::future<MachineCheckpoint> CompressionPool::submit(std::function<MachineCheckpoint()> task) {
    std::packaged_task<MachineCheckpoint()> job(std::move(task));
    std::future<MachineCheckpoint> result = job.get_future();
    {
        std::lock_guard<std::mutex> hold(lock);
        queue.push_back(std::move(job));
    }
    wake.notify_one();
    return result;
}

void CompressionPool::work() {
    // A fault while compressing is reported like one on the game thread.
    host::prepare_thread_for_crash_reports();
    for (;;) {
        std::packaged_task<MachineCheckpoint()> job;
        {
            std::unique_lock<std::mutex> hold(lock);
            wake.wait(hold, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) return;  // stopping, nothing left
            // The job leaves the queue and the lock is released before it runs, so submit() need
            // not wait for a compression.
            job = std::move(queue.front());
            queue.pop_front();
        }
        job();  // an exception lands in the future
    }
}

// ---- RewindRecorder ----

namespace {

u64 card_generation(const CheckpointContext& c) { return c.machine().maple().card_generation(); }
u64 topology_generation(const CheckpointContext& c) { return c.machine().maple().topology_generation; }
u64 disc_generation(const CheckpointContext& c) { return c.machine().bios().media_generation; }

}  // namespace

RewindRecorder::RewindRecorder(CheckpointContext& context, u64 bytes, u64 count, u64 interval, u64 span)
    : context(context), interval(interval), span(span) {
    if (interval == 0 || span == 0) throw std::invalid_argument("invalid rewind timing");
    ring.set_budget(bytes, count);
    seen_cards = card_generation(context);
    seen_topology = topology_generation(context);
    seen_disc = disc_generation(context);
}

void RewindRecorder::collect() {
    const u64 cards = card_generation(context), topology = topology_generation(context),
              disc = disc_generation(context);
    // Checked before the result is taken, so a capture from the old configuration fails the
    // comparison below. If it was stamped 4 and a card write makes the generation 5, its finished
    // result is discarded along with the ring.
    if (cards != seen_cards || topology != seen_topology || disc != seen_disc) {
        seen_cards = cards;
        seen_topology = topology;
        seen_disc = disc;
        ++generation;
        ring.clear();
        next_due = 0;
    }
    // valid() goes first because waiting on a future without a task is undefined. get() leaves it
    // invalid again, which frees the slot for the next capture.
    if (pending.valid() && pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // get() rethrows a failed compression: a fault of the run, not a
        // silently thinner history.
        MachineCheckpoint result = pending.get();
        if (capture_generation == generation) ring.push(result);
    }
}

void RewindRecorder::record(u64 now) {
    collect();
    // Guards the unsigned subtraction early in a run: with span 2000, now 500 gives a cutoff of 0
    // and drops nothing, while now 5000 gives 3000 and keeps an entry at exactly 3000.
    ring.drop_before(now > span ? now - span : 0);
    // While a compression is pending, a due capture is put off, not queued. next_due counts from
    // the actual capture, so late ones do not bunch up.
    if (!pending.valid() && now >= next_due) {
        MachineCheckpoint raw = context.capture();
        capture_generation = generation;
        pending = pool.submit([raw = std::move(raw)] { return raw.compressed(1); });
        next_due = now + interval;
    }
}

// next_due must move back with the guest: after a restore from 9000 to 3000 with interval 1000 it
// becomes 4000, where a leftover 9500 would stop captures until the guest got there again.
void RewindRecorder::mark_restored(u64 t) {
    ++generation;
    ring.drop_from(t);
    next_due = t + interval;
}

namespace host {

bool rewind_requested() { return env::flag<env::Switch::rewind>(); }
bool rewind_test_requested() { return env::flag<env::Switch::rewind_test>(); }
bool rewind_machine_test_requested() { return env::flag<env::Switch::rewind_machine_test>(); }

// ---- RewindMachineTest ----

using ull = unsigned long long;

RewindMachineTest::RewindMachineTest(CheckpointContext& context, maple::PadState* port_a, FILE* out)
    : context(context), port_a(port_a), out(out) {}

std::string RewindMachineTest::difference(const System& system) const {
    const mem::VlMemory& memory = system.memory;
    if (system.cpu.cycles != ref_cycles) return "cycle count";
    if (system.cpu.pc != ref_pc) return "pc";
    if (memory.write_hash != ref_hash) return "write hash";
    if (memory.write_count != ref_count) return "store count";
    if (std::memcmp(&system.cpu, &ref_cpu, sizeof ref_cpu) != 0) return "cpu context";
    if (!(memory.checkpoint() == ref_memory)) return "memory";
    return {};
}

void RewindMachineTest::operator()(System& system) {
    mem::VlMemory& memory = system.memory;
    const u64 frame = system.spg.frame_count();
    switch (stage) {
    case 0: {
        if (frame < capture_frame) return;
        checkpoint = context.capture().compressed(1);
        std::fprintf(out, "rewind machine test: compressed state %zu bytes\n",
                     static_cast<std::size_t>(checkpoint.memory_bytes()));
        if (port_a) saved_pad = *port_a;
        memory.tracing = true;
        // Zeroed here and again after the restore, so both passes hash and count from the same
        // guest state.
        memory.write_hash = 0;
        memory.write_count = 0;
        memory.update_fast_path();
        stage = 1;
        std::fprintf(out, "rewind machine test: captured frame %llu at pc %08x\n", static_cast<ull>(frame),
                     system.cpu.pc);
        std::fflush(out);
        return;
    }
    case 1: {
        if (frame < reference_frame) return;
        ref_hash = memory.write_hash;
        ref_count = memory.write_count;
        ref_cycles = system.cpu.cycles;
        ref_pc = system.cpu.pc;
        ref_cpu = system.cpu;
        ref_memory = memory.checkpoint();
        context.restore(checkpoint);
        if (port_a) *port_a = saved_pad;
        memory.write_hash = 0;
        memory.write_count = 0;
        stage = 2;
        std::fprintf(out, "rewind machine test: restored to frame %llu\n", static_cast<ull>(system.spg.frame_count()));
        std::fflush(out);
        // Does not return, so stage is already 2 and the next hook call continues in the replay.
        sh4::throw_checkpoint(system.cpu, memory, system.cpu.pc);
    }
    case 2: {
        // Waits for a cycle count, not a frame. If ref_cycles is 5000 and the hook is called at
        // 4900 and then 5100, the first call returns and the second fails as a cycle count
        // difference.
        if (system.cpu.cycles < ref_cycles) return;
        if (!difference(system).empty()) throw std::runtime_error("rewind machine test: replayed guest state diverged");
        stage = 3;
        memory.tracing = false;
        memory.update_fast_path();
        // The reference is no longer needed: give its 29 MB back.
        ref_memory = mem::MemoryCheckpoint{};
        checkpoint = MachineCheckpoint{};
        std::fprintf(out, "rewind machine test: PASS %llu identical writes, hash %016llx, frame %llu\n",
                     static_cast<ull>(memory.write_count), static_cast<ull>(memory.write_hash),
                     static_cast<ull>(system.spg.frame_count()));
        std::fflush(out);
        return;
    }
    default: return;
    }
}

}  // namespace host
}  // namespace quarl
