/*
 * Turns a held rewind action into a restored machine, doing its work once per new guest frame.
 * During the hold the guest stands still while previews step backwards; on release the checkpoint
 * found for the last picture is restored and the guest resumes from it, abandoning the current
 * call. If that checkpoint lies before the chosen frame, later calls replay the recorded pads up
 * to it and compare the CPU context, falling back to the checkpoint on a mismatch. Each restore
 * must cut history, previews and frame records back to the same point.
 */
#include "host/rewind/rewind_driver.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "host/rewind/rewind.h"
#include "host/run/stop_run.h"
#include "runtime/machine/checkpoint_context.h"
#include "runtime/machine/machine.h"
#include "runtime/maple/controller.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/system/system.h"

namespace quarl::host {

namespace {

using ull = unsigned long long;

// Compares raw bytes, which is why record_frame() fills its copy with memcpy: padding, if there is
// any, then matches too.
bool same_context(const sh4::Context& a, const sh4::Context& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

RewindDriver::RewindDriver(RewindGuest& guest, RewindHistory& history, RewindHost& host,
                           std::array<maple::Controller*, 4>& ports, RewindDriverOptions options)
    : guest_(guest), history_(history), host_(host), ports_(ports), options_(options) {}

void RewindDriver::automated_hold_step(s64 now) {
    if (!options_.test || test_hold_index >= kTestHoldFrames.size()) return;
    if (guest_.guest_frame() < kTestHoldFrames[test_hold_index]) return;
    // The index is not moved back by a rewind, so passing the same frame again does not start the
    // same hold twice.
    ++test_hold_index;
    test_hold_until = now + kTestHoldNs;
}

bool RewindDriver::hold_continues(s64 now) {
    if (host_.hold_blocked()) return false;
    return host_.rewind_action_held() || now < test_hold_until;
}

bool RewindDriver::rewind_hold_active() {
    const s64 now = host_.now();
    automated_hold_step(now);
    return hold_continues(now);
}

FrameRecord* RewindDriver::find_record(u64 frame) {
    for (FrameRecord& r : frame_records)
        if (r.frame == frame) return &r;
    return nullptr;
}

void RewindDriver::apply_pads(const std::array<maple::PadState, 4>& pads) {
    for (std::size_t i = 0; i < ports_.size(); ++i)
        if (ports_[i]) ports_[i]->pad = pads[i];
}

// Relies on records being in rising frame order. With records 118 to 121 and frame 119, records
// 121 and 120 go and 119 itself stays, since the guest resumes inside it.
void RewindDriver::drop_records_after(u64 frame) {
    while (!frame_records.empty() && frame_records.back().frame > frame) frame_records.pop_back();
}

// The guest resumes inside `frame`, whose record is never taken again (the
// hook skips a frame it has handled): the record stays, with the pad the
// guest now really sees, so a later replay through this frame finds it.
void RewindDriver::host_takes_port_a(u64 frame) {
    if (!options_.host_pad_drives_port_a || !ports_[0]) return;
    host_.apply_host_pad(ports_[0]->pad);
    if (FrameRecord* r = find_record(frame)) r->pads[0] = ports_[0]->pad;
}

void RewindDriver::record_frame(u64 frame) {
    FrameRecord& r = frame_records.emplace_back();
    r.frame = frame;
    std::memcpy(&r.cpu, &guest_.cpu(), sizeof r.cpu);
    for (std::size_t i = 0; i < ports_.size(); ++i) r.pads[i] = ports_[i] ? ports_[i]->pad : maple::PadState{};
    while (frame_records.size() > kFrameRecordLimit) frame_records.pop_front();
}

void RewindDriver::poll_or_stop() {
    if (!host_.poll()) throw StopRun{kReasonWindowClosed};
}

void RewindDriver::resume_guest() {
    guest_.resume();
    std::terminate();  // resume never returns
}

void RewindDriver::show(std::size_t index) {
    if (!host_.show_preview(index)) throw StopRun{kReasonWindowClosed};
}

void RewindDriver::rewind_fallback_restore() {
    if (!safe_checkpoint) throw std::runtime_error("rewind: no checkpoint to fall back to");
    guest_.restore(*safe_checkpoint);
    host_.set_refining(false);
    // From here on a release settles for the checkpoint's own frame instead of trying another
    // replay.
    refine_enabled = false;
    // The replay has overwritten the ports, so the pads saved at release for the checkpoint's
    // frame are put back.
    apply_pads(saved_pads);
    host_.rebuild_targets_after_rewind();
    last_driver_frame = guest_.guest_frame();
    const u64 cycles = guest_.cycles();
    history_.mark_restored(cycles);
    host_.drop_previews_after(cycles);
    drop_records_after(last_driver_frame);
    host_takes_port_a(last_driver_frame);
    safe_checkpoint.reset();
    std::fprintf(options_.out, "rewind: refinement unavailable; safely resumed checkpoint frame %llu\n",
                 static_cast<ull>(last_driver_frame));
    std::fflush(options_.out);
    resume_guest();
}

void RewindDriver::rewind_driver() {
    const u64 f = guest_.guest_frame();
    if (f == last_driver_frame) return;
    last_driver_frame = f;

    if (host_.refining()) {
        FrameRecord* r = find_record(f);
        // The fallback does not return, so r is not null below.
        if (!r) rewind_fallback_restore();
        apply_pads(r->pads);
        // With a checkpoint at frame 100 and target 103, frames 101 and 102 only get their
        // recorded pads and 103 is compared. Frame 100 never comes here, because the restore
        // already set last_driver_frame to it.
        if (f < target_frame) return;
        // The automated test forces the fallback once, at the first replay from
        // the second hold on: a hold that lands on a checkpoint's own frame
        // needs no replay, and the recovery must not be skipped for that.
        if (options_.test && test_hold_index >= 2 && !test_recovery_requested) {
            test_recovery_requested = true;
            std::fprintf(options_.out, "rewind test: requesting refinement recovery\n");
            rewind_fallback_restore();
        }
        if (f != target_frame || !same_context(guest_.cpu(), r->cpu)) rewind_fallback_restore();
        safe_checkpoint.reset();
        host_.set_refining(false);
        host_.restart_pacing();
        const u64 cycles = guest_.cycles();
        host_.drop_previews_after(cycles);
        history_.mark_restored(cycles);
        drop_records_after(f);
        host_takes_port_a(f);
        std::fprintf(options_.out, "rewind: exact selected frame %llu replay verified\n", static_cast<ull>(f));
        std::fflush(options_.out);
        return;
    }

    const ConfigGenerations config = guest_.configuration();
    if (!config_) {
        config_ = config;
    } else if (!(*config_ == config)) {
        // Old pictures and pads must not lead back into a machine with other cards, devices or
        // disc. The recorder clears its checkpoints for the same reason in collect().
        config_ = config;
        host_.drop_previews_after(0);
        frame_records.clear();
    }

    if (!host_.poll_frame()) throw StopRun{kReasonWindowClosed};

    bool held = rewind_hold_active();
    if (held && !host_.previewing()) {
        // Raised before collecting, so a compression still in flight is discarded when it arrives
        // and the history does not grow during the hold.
        history_.new_generation();
        history_.collect();
        host_.set_previewing(true);
        next_preview_at = 0;
        host_.clear_audio();
    }

    std::shared_ptr<const MachineCheckpoint> candidate;
    std::size_t i = host_.preview_count();
    while (held) {
        s64 t = host_.now();
        if (i > 0 && t >= next_preview_at) {
            // The lookup is strict, so adding 1 admits a checkpoint taken at the picture's own
            // time: for a picture at 7000, latest_before(7001) accepts 7000 but not 7001. Only a
            // hit moves i down; on a miss the previous candidate and target_frame stay paired.
            const PreviewStep p = host_.preview(i - 1);
            history_.collect();
            // The newest checkpoint taken at or before that picture. A picture
            // older than every checkpoint is tried again: rewinding stops at the
            // oldest usable one.
            if (std::shared_ptr<const MachineCheckpoint> c = history_.latest_before(p.cycles + 1)) {
                --i;
                candidate = std::move(c);
                target_frame = p.guest_frame;
                show(i);
                std::fprintf(options_.out, "rewind: preview cycles %llu\n", static_cast<ull>(p.cycles));
            }
            // Set on a miss as well, so a picture without a checkpoint is retried at the preview
            // pace, not on each turn of the loop.
            next_preview_at = t + kPreviewStepNs;
        }
        host_.sleep_for(kHoldSleepNs);
        // The guest is not running here, so without this call a closed window would go unnoticed
        // until release.
        poll_or_stop();
        t = host_.now();
        automated_hold_step(t);
        held = hold_continues(t);
    }

    if (host_.previewing()) {
        host_.set_previewing(false);
        host_.restart_pacing();
        host_.clear_audio();
        // Without a candidate the guest has not moved, and its frame is recorded below like an
        // ordinary one.
        if (candidate) {
            guest_.restore(*candidate);
            // This removes the restored checkpoint from the ring as well, since its time is not
            // below the cutoff. The shared pointer keeps it alive for the copy into
            // safe_checkpoint.
            history_.mark_restored(candidate->time());
            host_.drop_previews_after(candidate->time());
            host_.rebuild_targets_after_rewind();
            last_driver_frame = guest_.guest_frame();
            FrameRecord* r = find_record(last_driver_frame);
            if (!r) throw std::runtime_error("rewind: missing checkpoint input");
            apply_pads(r->pads);
            saved_pads = r->pads;
            const bool refining = refine_enabled && last_driver_frame < target_frame;
            host_.set_refining(refining);
            if (refining) {
                // The records after this frame are kept, because the replay reads its pads and the
                // target's CPU context from them. The other branch has no replay and drops them.
                safe_checkpoint = *candidate;
            } else {
                const bool exact = target_frame == last_driver_frame && same_context(guest_.cpu(), r->cpu);
                drop_records_after(last_driver_frame);
                host_takes_port_a(last_driver_frame);
                std::fprintf(options_.out,
                             exact ? "rewind: exact selected frame %llu checkpoint verified\n"
                                   : "rewind: safe checkpoint selected at frame %llu\n",
                             static_cast<ull>(last_driver_frame));
            }
            std::fprintf(options_.out, "rewind: restored frame %llu, released\n", static_cast<ull>(last_driver_frame));
            std::fflush(options_.out);
            resume_guest();
        }
    }

    // Comes before the history call, which may capture a checkpoint in this frame: restoring one
    // later throws if its frame has no record.
    record_frame(f);
    history_.record(guest_.cycles());
}

// ---- the real machine and recorder ----

u64 SystemRewindGuest::guest_frame() { return system_.spg.frame_count(); }
u64 SystemRewindGuest::cycles() { return system_.cpu.cycles; }
const sh4::Context& SystemRewindGuest::cpu() { return system_.cpu; }

// Reads the same three counters the recorder watches, so driver and recorder notice the same
// changes.
ConfigGenerations SystemRewindGuest::configuration() {
    Machine& machine = context_.machine();
    ConfigGenerations g;
    g.cards = machine.maple().card_generation();
    g.topology = machine.maple().topology_generation;
    g.disc = machine.bios().media_generation;
    return g;
}

void SystemRewindGuest::restore(const MachineCheckpoint& checkpoint) { context_.restore(checkpoint); }

void SystemRewindGuest::resume() { sh4::throw_checkpoint(system_.cpu, system_.memory, system_.cpu.pc); }

void RecorderHistory::new_generation() { ++recorder_.generation; }
void RecorderHistory::collect() { recorder_.collect(); }
std::shared_ptr<const MachineCheckpoint> RecorderHistory::latest_before(u64 t) {
    return recorder_.ring.latest_before(t);
}
void RecorderHistory::mark_restored(u64 t) { recorder_.mark_restored(t); }
void RecorderHistory::record(u64 now) { recorder_.record(now); }

}  // namespace quarl::host
