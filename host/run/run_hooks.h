// The front end's side of a running guest: the run body and the bodies of
// the run hooks the entry installs into the machine.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/run/options.h"
#include "host/run/report.h"
#include "runtime/sh4/context.h"
#include "runtime/types.h"

namespace quarl {
class Machine;
class System;
namespace pvr {
class Core;
}
namespace maple {
class Bus;
class Controller;
class MemoryCard;
}  // namespace maple
namespace sh4 {
class Dmac;
}
namespace hle {
class Bios;
}
namespace holly {
class SysBlock;
class G2Dma;
}  // namespace holly
namespace aica {
class Aica;
}
}  // namespace quarl

namespace quarl::host {

struct CpuSample {
    u64 cycles = 0;
    u32 pc = 0, r15 = 0, r10 = 0, sr = 0, pr = 0;
};

// The game thread's CPU cycle count for the report; 0 while not measured.
extern u64 game_thread_cycles;

// Runs the guest from entry; a StopRun sets the reason, any other standard
// exception is a fault (reason "fault", status 1, the fault line). With a
// profile path the host profiler samples the calling thread meanwhile. On
// every way out the thread's cycle count is stored and the profile written.
void run_game(System& system, u32 entry, const char*& reason, int& status, const std::string& profile = {},
              u32 profile_interval = 1000);

[[noreturn]] void throw_first_ta(bool& ta_seen);

CpuSample sample_cpu(const sh4::Context& cpu, u64 now);
void log_write(FILE* f, const sh4::Context& cpu, u64 index, u32 addr, u64 value, u32 size);
void watch_write(FILE* f, const sh4::Context& cpu, u64 frame, u32 addr, u32 value, u32 size);

// The "watchdog" event: write-hash lines, the first unmapped access, the
// frame and time limits.
struct Watchdog {
    explicit Watchdog(System& system) : system(system) {}
    void install();
    void event(u64 now);
    void report_unmapped_access(u32 addr, u32 size, bool write);

    System& system;
    FILE* hash_file = nullptr;
    FILE* err = stderr;
    u64 hashed_frame = ~u64{0};
    bool unmapped_reported = false;
    bool stop_on_unmapped = false;
    u64 unmapped_after = 0;
    u64 max_frames = 0;
    u64 max_seconds = 0;
    int event_id = -1;
    u64 interval = 0;
};

// The display-list dump on the video core's render hook.
struct DumpTa {
    DumpTa(const Options& opts, System& system, pvr::Core& core) : opts(opts), system(system), core(core) {}
    void render(const std::vector<u32>& words);

    const Options& opts;
    System& system;
    pvr::Core& core;
    u64 renders = 0;
    bool vram_written = false;
    bool done = false;
    u32 dump_index = 0;
    u32 dump_run_index = 0;
    bool failed = false;  // a dump not written whole (it said why on err)
    FILE* out = stdout;
    FILE* err = stderr;
};

// The sound chip's sample sink: the ARM7 program-counter histogram and the
// WAV recording. The entry's sample hook also plays each sample through the
// audio output; the volume applies to what is played, not to the recording.
struct AudioSink {
    // 600 s of 44,100 Hz stereo, in samples.
    static constexpr std::size_t kWavCap = 52920000;
    static constexpr std::size_t kHistogramWords = 0x80000;

    void sample(u32 arm_pc, s16 left, s16 right);

    std::vector<u32> histogram = std::vector<u32>(kHistogramWords, 0);
    bool record = false;  // --wav given
    std::vector<s16> wav;
};

// Fills the report record from the machine: the run's figures and each
// device's own lines.
void gather_report(ReportData& data, Machine& machine);

}  // namespace quarl::host
