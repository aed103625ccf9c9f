// Writers of the end-of-run outputs.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/run_hooks.h"
#include "runtime/types.h"

namespace quarl::mem {
class VlMemory;
}
namespace quarl::sched {
class Scheduler;
}

namespace quarl::host {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Writes bytes to a new binary file; false when it does not open.
bool write_file(const std::string& path, const void* data, std::size_t size);

// The host profile table: scheduler events with dispatches, the render row
// when it has calls, largest first, then the rest of the elapsed time.
void print_host_profile(FILE* out, const sched::Scheduler& scheduler, double elapsed, u64 render_ns, u64 render_calls);

// --dump ADDR:LEN: words straight from main RAM when the inline path is on,
// otherwise through the memory map.
void print_dump(FILE* out, mem::VlMemory& memory, const std::string& range);

// "ARM7 pc histogram (per sample tick):" and the twelve busiest words, by
// count, equal counts by the higher address first.
void print_arm7_histogram(FILE* out, const std::vector<u32>& histogram);

// The --wav file: a 44-byte RIFF header, then the interleaved samples.
// False when it does not open.
bool write_wav(const std::string& path, const std::vector<s16>& samples);

// The CPU samples to the --sample-file, or the first 40 and last 24 on out.
void print_samples(const std::string& sample_file, const std::vector<CpuSample>& samples, FILE* out = stdout);

// --suggest-config, or the suggested functions on out without it.
void write_suggestions(const std::string& path, const char* program, const char* reason, const std::string& functions,
                       const std::string& relocations, FILE* out = stdout, FILE* err = stderr);

}  // namespace quarl::host
