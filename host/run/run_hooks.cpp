/*
 * Runs the guest on the calling thread and supplies the code its hooks call while it runs. A hook
 * ends the run by throwing StopRun, which passes through the guest code to run_game, where it
 * becomes the reason. Watchdog polls from a scheduler event, DumpTa writes display lists to files
 * as they are rendered, and AudioSink collects samples. Once the run is over, gather_report copies
 * the machine's state into the record that build_report prints.
 */
#include "host/run/run_hooks.h"

#include <cstring>
#include <exception>

#include "host/run/end_outputs.h"
#include "host/diagnostics/profiler.h"
#include "host/run/stop_run.h"
#include "platform/safe_format.h"
#include "runtime/aica/aica.h"
#include "runtime/clock.h"
#include "runtime/hle/bios.h"
#include "runtime/holly/g2_dma.h"
#include "runtime/holly/system_block.h"
#include "runtime/machine/machine.h"
#include "runtime/maple/bus.h"
#include "runtime/maple/controller.h"
#include "runtime/maple/memory_card.h"
#include "runtime/pvr/core.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/dmac.h"
#include "runtime/system/system.h"

namespace quarl::host {

using ull = unsigned long long;

u64 game_thread_cycles = 0;

// When run_guest simply returns, reason and status keep the values the caller gave them. A StopRun
// changes only the reason, so a requested stop does not count as a failure.
void run_game(System& system, u32 entry, const char*& reason, int& status, const std::string& profile,
              u32 profile_interval) {
    on_game_thread_start();
    if (!profile.empty()) start_host_profiler(profile, profile_interval);
    const bool profiling = !profile.empty();
    try {
        sh4::run_guest(system.cpu, system.memory, entry);
    } catch (const StopRun& stop) {
        reason = stop.reason;
    } catch (const std::exception& e) {
        reason = kReasonFault;
        char hooks[17], sys[17];
        std::fprintf(stderr, "fault: %s (hooks at fault: %s, system: %s)\n", e.what(),
                     platform::format_pointer(sh4::get_hooks(), hooks), platform::format_pointer(&system, sys));
        status = 1;
    } catch (...) {
        // Nothing catches this one further up, and an uncaught exception
        // ends the process without unwinding: the cycle count and the
        // profile are taken here before it goes on.
        on_game_thread_exit(profiling);
        throw;
    }
    on_game_thread_exit(profiling);
}

void throw_first_ta(bool& ta_seen) {
    // Set before the throw, as nothing after it runs; the caller sees the flag through the
    // reference.
    ta_seen = true;
    throw StopRun{kReasonFirstTa};
}

CpuSample sample_cpu(const sh4::Context& cpu, u64 now) {
    // Filled by position, so the order must follow the fields of CpuSample.
    return {now, cpu.pc, cpu.r[15], cpu.r[10], sh4::get_sr(cpu), cpu.pr};
}

void log_write(FILE* f, const sh4::Context& cpu, u64 index, u32 addr, u64 value, u32 size) {
    // The value takes 16 digits whatever the access size, and size is printed in bytes, whereas
    // watch_write prints it in bits.
    std::fprintf(f, "%llu %08x %u %016llx pc %08x pr %08x\n", static_cast<ull>(index), addr, size,
                 static_cast<ull>(value), cpu.pc, cpu.pr);
}

void watch_write(FILE* f, const sh4::Context& cpu, u64 frame, u32 addr, u32 value, u32 size) {
    std::fprintf(f, "watch: write%u 0x%08x = 0x%08x at pc 0x%08x pr 0x%08x r15 0x%08x frame %llu\n", size * 8, addr,
                 value, cpu.pc, cpu.pr, cpu.r[15], static_cast<ull>(frame));
}

namespace {

void print_registers(FILE* f, const sh4::Context& cpu) {
    for (unsigned i = 0; i < 16; i += 4)
        std::fprintf(f, "  r%-2u %08x  r%-2u %08x  r%-2u %08x  r%-2u %08x\n", i, cpu.r[i], i + 1, cpu.r[i + 1], i + 2,
                     cpu.r[i + 2], i + 3, cpu.r[i + 3]);
}

}  // namespace

// Arms the first event, and each event then arms the next. Set interval before this call, and keep
// the object in place while the event can fire, because the callback holds its address.
void Watchdog::install() {
    event_id = system.scheduler.add_event("watchdog", [this](u64 now, u64) { event(now); });
    system.scheduler.schedule(event_id, interval);
}

void Watchdog::event(u64 now) {
    const u64 frame = system.spg.frame_count();
    // Writes at most one line per frame number, and a frame that passes between two events gets
    // none. hashed_frame starts at all ones so that frame 0 counts as new.
    if (hash_file && frame != hashed_frame) {
        hashed_frame = frame;
        std::fprintf(hash_file, "%llu %llu %016llx %llu\n", static_cast<ull>(frame), static_cast<ull>(now),
                     static_cast<ull>(system.memory.write_hash), static_cast<ull>(system.memory.write_count));
    }
    // This notices a fault only at the next event, so the registers printed are those of that
    // moment and not of the access itself, hence "by frame".
    if (!unmapped_reported && system.memory.faults.total() != 0) {
        unmapped_reported = true;
        const sh4::Context& cpu = system.cpu;
        std::fprintf(err, "first unmapped access by frame %llu (%.3f guest s): pc 0x%08x pr 0x%08x r15 0x%08x\n",
                     static_cast<ull>(frame), static_cast<double>(now) / static_cast<double>(kCpuHz), cpu.pc, cpu.pr,
                     cpu.r[15]);
        print_registers(err, cpu);
        const auto records = system.memory.faults.sorted();
        for (std::size_t i = 0; i < records.size() && i < 8; ++i)
            std::fprintf(err, "  %s%u 0x%08x x%llu\n", records[i].write ? "write" : "read", records[i].size,
                         records[i].addr, static_cast<ull>(records[i].count));
        if (stop_on_unmapped && frame >= unmapped_after) throw StopRun{kReasonUnmapped};
    }
    // A limit of 0 means none. The time limit is in guest seconds, compared as CPU cycles.
    if (max_frames && frame >= max_frames) throw StopRun{kReasonFrameLimit};
    if (max_seconds && now >= max_seconds * kCpuHz) throw StopRun{kReasonTimeLimit};
    // Comes last, so a stop thrown above leaves the event unarmed.
    system.scheduler.schedule(event_id, interval);
}

// Ignores accesses before frame unmapped_after and ends the run at the first one from then on.
// Setting unmapped_reported keeps event from reporting it a second time.
void Watchdog::report_unmapped_access(u32 addr, u32 size, bool write) {
    const u64 frame = system.spg.frame_count();
    if (frame < unmapped_after) return;
    unmapped_reported = true;
    const sh4::Context& cpu = system.cpu;
    std::fprintf(err, "unmapped %s%u of 0x%08x at frame %llu: pc 0x%08x pr 0x%08x r15 0x%08x\n",
                 write ? "write" : "read", size * 8, addr, static_cast<ull>(frame), cpu.pc, cpu.pr, cpu.r[15]);
    print_registers(err, cpu);
    std::fputs("  guest call chain: not available on this platform\n", err);
    throw StopRun{kReasonUnmapped};
}

// Chooses renders in one of three ways: from frame dump_ta_at_frame on, the render numbered
// dump_ta_frame, or, with neither set, the first 64 large ones.
void DumpTa::render(const std::vector<u32>& words) {
    if (done) return;
    // Counted before the size test, so small renders have numbers too.
    ++renders;
    const u64 n = opts.dump_ta_frame, f = opts.dump_ta_at_frame;
    const u32 k = opts.dump_ta_count;
    // Only the automatic choice skips lists of 512 words or fewer; a render asked for by number or
    // frame is written at any size.
    if (words.size() <= 512 && !n && !f) return;
    const u64 frame = system.spg.frame_count();
    char name[512];
    int len;
    if (f) {
        if (frame < f) return;
        // A count of 3 writes suffixes .000 to .002, while a count of 0 or 1 uses the plain name.
        len = k < 2 ? std::snprintf(name, sizeof name, "%s", opts.dump_ta.c_str())
                    : std::snprintf(name, sizeof name, "%s.%03u", opts.dump_ta.c_str(), dump_run_index);
    } else if (n) {
        if (renders != n) return;
        len = std::snprintf(name, sizeof name, "%s", opts.dump_ta.c_str());
    } else {
        if (dump_index > 63) return;
        len = std::snprintf(name, sizeof name, "%s.%03u", opts.dump_ta.c_str(), dump_index++);
    }
    // A name cut short would write to another file than the one asked for.
    const bool fits = len >= 0 && static_cast<std::size_t>(len) < sizeof name;
    if (!fits) {
        std::fprintf(err, "dump-ta: file name longer than %zu characters, render %llu not written\n", sizeof name - 1,
                     static_cast<ull>(renders));
        failed = true;
    } else if (write_file(name, words.data(), words.size() * 4, err)) {
        std::fprintf(out, "wrote %s: render %llu at frame %llu, %zu parameter words (%zu chunks)\n", name,
                     static_cast<ull>(renders), static_cast<ull>(frame), words.size(), words.size() / 8);
    } else {
        failed = true;
    }
    // Video memory is saved once, beside the first render whose name fits. The flag is set before
    // writing, so a failed write is not tried again.
    if (fits && !opts.dump_vram.empty() && !vram_written) {
        vram_written = true;
        const std::string vram = std::string(name) + ".vram";
        const bool memory = write_file(vram, system.memory.video_ram.get(), mem::VlMemory::video_ram_size, err);
        // The register file is written even when the memory file failed, because write_file stands
        // left of the &&.
        if (write_file(vram + ".regs", core.regs.data(), core.regs.size() * 4, err) && memory)
            std::fprintf(out, "wrote %s: video memory as it was for that render\n", vram.c_str());
        else
            failed = true;
    }
    if (n) {
        done = true;
    } else if (f) {
        // Counts renders chosen, whether or not their file could be written.
        if (++dump_run_index >= k) done = true;
    }
}

void AudioSink::sample(u32 arm_pc, s16 left, s16 right) {
    // ARM instructions are four bytes, so there is one counter per instruction word: pc 0x104
    // counts in slot 0x41. The mask needs a power-of-two table and wraps addresses beyond 2 MiB.
    ++histogram[(arm_pc >> 2) & (kHistogramWords - 1)];
    // The cap is tested per pair, so the buffer always holds whole pairs.
    if (record && wav.size() < kWavCap) {
        wav.push_back(left);
        wav.push_back(right);
    }
}

// build_report prints these strings unchanged, so the order of the concatenations is the order of
// the lines in the report.
void gather_report(ReportData& d, Machine& m) {
    System& s = m.system();
    d.cycles = s.cpu.cycles;
    d.frames = s.spg.frame_count();
    d.pc = s.cpu.pc;
    d.game_thread_cycles = game_thread_cycles;
    d.machine_lines = s.report() + m.bios().report() + m.video().report() + m.maple().report() + m.sys_block().report();
    d.bus_lines = m.g2dma().report() + m.aica().report_line() + s.holly_intc.report(hle::kGdromInterrupt) +
                  s.untranslated_report();
    d.untranslated = s.untranslated.sorted();
    d.memory_lines = s.memory.report();
}

}  // namespace quarl::host
