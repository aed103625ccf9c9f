/*
 * Samples the game thread's call stack at a fixed interval from a second thread and writes how
 * often each distinct stack was seen. start_host_profiler has to run on the thread to be measured,
 * because it attaches the sampler to its caller. The sampler thread alone updates the counts,
 * without a lock; write_host_profile may read them because it stops and joins that thread first.
 * The thread's CPU cycle count is measured separately and needs on_game_thread_start before
 * on_game_thread_exit.
 */
#include "host/diagnostics/profiler.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>

#include "host/diagnostics/crash_handler.h"
#include "host/run/run_hooks.h"
#include "platform/env/switches.h"
#include "platform/module_info.h"
#include "platform/precise_sleep.h"
#include "platform/thread_time.h"

namespace quarl::host {

using ull = unsigned long long;

HostProfiler* host_profiler = nullptr;

namespace {

s64 steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

platform::CycleCalibration g_calibration;

}  // namespace

void start_host_profiler(const std::string& path, u32 interval_us, FILE* out, FILE* err) {
    if (host_profiler) return;
    auto* p = new HostProfiler;
    p->path = path;
    p->interval_us = interval_us < 100 ? 100 : interval_us;
    p->out = out;
    p->err = err;
    p->start_ns = steady_ns();
    if (!p->game_thread.attach_current_thread()) {
        // Only one thread of the process can be sampled at a time.
        std::fprintf(err, "profile: cannot sample the game thread\n");
        delete p;
        return;
    }
    host_profiler = p;
    // Started last, because the new thread reads the interval and the attached sampler at once.
    p->sampler_thread = std::thread(profiler_thread, std::ref(*p));
    std::fprintf(out, "profile: sampling the game thread every %u us into %s\n", p->interval_us, p->path.c_str());
}

void profiler_thread(HostProfiler& p) {
    prepare_thread_for_crash_reports();
    // Linux may by default wake a normal thread some 50 us late, which is half of the shortest
    // interval. This still matters when the real-time request below is refused.
    platform::set_timer_slack_ns(1);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // without the right it stays normal
    std::unordered_map<u64, std::string> modules;
    u64 frames[platform::StackSampler::kMaxFrames];
    // The flag is tested once per interval, so stopping waits for the current sleep and sample to
    // finish.
    while (!p.stop.load(std::memory_order_acquire)) {
        platform::sleep_for_ns(u64{p.interval_us} * 1000);
        // The game thread is held only while its handler walks the stack;
        // the names are looked up after it runs again.
        const unsigned n = p.game_thread.sample(frames);
        // Failed attempts are counted apart, so the sample total equals the sum of all the stack
        // counts.
        if (n == 0) {
            ++p.failed;
            continue;
        }
        std::string text;
        for (unsigned i = 0; i < n; ++i) {
            if (i) text += ';';
            text += symbolize_host_pc(frames[i], modules);
        }
        ++p.counts[text];
        ++p.samples;
    }
}

// Offsets from the module base stay comparable between runs even when the system loads modules at
// other addresses: pc 0x401234 in a module based at 0x400000 gives "+1234" after its file name.
// The module is searched for on each call; the cache only saves deriving the file name again.
std::string symbolize_host_pc(u64 pc, std::unordered_map<u64, std::string>& cache) {
    char offset[24];
    const platform::ModuleInfo m = platform::find_module(pc);
    if (!m.found) {
        std::snprintf(offset, sizeof offset, "?+%llx", static_cast<ull>(pc));
        return offset;
    }
    auto it = cache.find(m.base);
    if (it == cache.end()) it = cache.emplace(m.base, platform::file_name_of(m.path)).first;
    std::snprintf(offset, sizeof offset, "+%llx", static_cast<ull>(pc - m.base));
    return it->second + offset;
}

void write_host_profile() {
    HostProfiler* p = host_profiler;
    if (!p) return;
    p->stop.exchange(true);
    if (p->sampler_thread.joinable()) p->sampler_thread.join();
    // Only after the join, since the sampler thread uses this object until it ends.
    p->game_thread.detach();
    const double seconds = static_cast<double>(steady_ns() - p->start_ns) / 1e9;
    if (FILE* f = std::fopen(p->path.c_str(), "w")) {
        std::fprintf(f, "# torvane host profile: %llu samples over %.2f s, interval %u us, %llu failed\n",
                     static_cast<ull>(p->samples), seconds, p->interval_us, static_cast<ull>(p->failed));
        for (const auto& [text, count] : p->counts) std::fprintf(f, "%llu %s\n", static_cast<ull>(count), text.c_str());
        // The error flag has to be read while the stream is still open. fclose flushes the last
        // buffered text and can itself fail, for instance on a full disk, so success needs both
        // checks.
        const bool ok = std::ferror(f) == 0;
        if (std::fclose(f) == 0 && ok) {
            std::fprintf(p->out, "profile: %llu samples (%.0f per second, %llu failed) written to %s\n",
                         static_cast<ull>(p->samples), seconds > 0 ? static_cast<double>(p->samples) / seconds : 0.0,
                         static_cast<ull>(p->failed), p->path.c_str());
        } else {
            std::fprintf(p->err, "profile: cannot write %s (%llu samples lost)\n", p->path.c_str(),
                         static_cast<ull>(p->samples));
        }
    } else {
        std::fprintf(p->err, "profile: cannot write %s (%llu samples lost)\n", p->path.c_str(),
                     static_cast<ull>(p->samples));
    }
    // Cleared so that a second call does nothing and a later start can create a new profiler.
    host_profiler = nullptr;
    delete p;
}

void on_game_thread_start() { g_calibration.begin(); }

// The CPU time is read before the profile is written, so the work of writing it is not counted.
void on_game_thread_exit(bool profiling) {
    // The thread's CPU time in time-stamp-counter ticks: the cycle count
    // the processor gives per thread elsewhere.
    game_thread_cycles = g_calibration.cycles_for(platform::thread_cpu_ns());
    if (profiling) write_host_profile();
}

bool profile_table_requested() {
    // Read from the environment once; later changes to the variable have no effect.
    static const bool on = env::flag<env::Switch::profile>();
    return on;
}

}  // namespace quarl::host
