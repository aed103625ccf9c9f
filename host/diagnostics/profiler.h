// The host profiler: a sampling profiler of the game thread's host call
// stacks (--profile FILE, --profile-interval US), and the game thread's CPU
// cycle count for the end-of-run report.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/stack_sampler.h"
#include "runtime/types.h"

namespace quarl::host {

struct HostProfiler {
    platform::StackSampler game_thread;  // attached to the game thread
    std::thread sampler_thread;
    std::atomic<bool> stop{false};
    u32 interval_us = 1000;
    std::string path;
    std::unordered_map<std::string, u64> counts;  // samples per stack text
    u64 samples = 0;
    u64 failed = 0;
    s64 start_ns = 0;
    FILE* out = stdout;
    FILE* err = stderr;
};

// The process's profiler while one runs, else null.
extern HostProfiler* host_profiler;

// Starts the profiler on the calling thread (the game thread); the interval
// is raised to at least 100 us. Does nothing when a profiler exists.
void start_host_profiler(const std::string& path, u32 interval_us, FILE* out = stdout, FILE* err = stderr);

// The sampler's body.
void profiler_thread(HostProfiler& profiler);

// "module+offset" (hexadecimal) of a host code address, "?+address" when no
// module holds it; module names are cached by base address.
std::string symbolize_host_pc(u64 pc, std::unordered_map<u64, std::string>& cache);

// Stops the sampler and writes the file; nothing when no profiler exists.
void write_host_profile();

// Notes the start of the game thread's run, for its cycle count.
void on_game_thread_start();
// On every way out of the run: the game thread's cycle count into
// game_thread_cycles, then the profile when profiling.
void on_game_thread_exit(bool profiling);

// QUARL_PROFILE is set, not empty and does not start with '0': the
// scheduler's per-event host timing and the host profile table.
bool profile_table_requested();

}  // namespace quarl::host
