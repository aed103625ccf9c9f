// Writers of the end-of-run outputs.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/run/run_hooks.h"
#include "platform/error.h"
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

// A file the run writes as one of its outputs. Every write, the flush and
// the close are checked and the first failure is kept with its reason; a
// file that failed is not left behind cut short (a regular file is
// removed, or emptied when the path is a link to it). A file still open
// when this is destroyed was never finished and goes the same way.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates or truncates path for writing; false with error() set.
    bool open(const std::string& path);
    FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    // Flushes and closes; false when anything failed since open.
    bool close();

    const std::string& path() const { return path_; }
    // Why it failed ("No space left on device"); empty while all is well.
    const std::string& error() const { return error_; }
    // What became of the file after a failure: "removed", "emptied" or
    // "kept" (not a regular file, such as a device).
    const char* fate() const { return fate_; }

    struct Sink;

private:
    void discard();

    std::string path_;
    std::string error_;
    const char* fate_ = "kept";
    FILE* file_ = nullptr;
    Sink* sink_ = nullptr;
};

// Opens an output; on failure "cannot write PATH: REASON" on err.
bool open_output(OutputFile& file, const std::string& path, FILE* err = stderr);
// Closes an output; on failure "cannot write PATH: REASON; the partial file
// was removed" (or emptied, or kept) on err.
bool finish_output(OutputFile& file, FILE* err = stderr);

// Writes bytes to a new file; false, with the message on err, when that fails.
bool write_file(const std::string& path, const void* data, std::size_t size, FILE* err = stderr);

// The host profile table: scheduler events with dispatches, the render row
// when it has calls, largest first, then the rest of the elapsed time.
void print_host_profile(FILE* out, const sched::Scheduler& scheduler, double elapsed, u64 render_ns, u64 render_calls);

// A --dump range: its start and length, and the area of guest memory that
// holds it. A range that is not wholly inside one area (main RAM, video
// RAM, sound RAM, boot ROM, flash, on-chip RAM, the store queues or one
// register block) is refused.
struct DumpRange {
    u32 address = 0;
    u32 length = 0;
};
Expected<DumpRange> check_dump(const mem::VlMemory& memory, const std::string& range);

// --dump ADDR:LEN: words straight from main RAM when the inline path is on,
// otherwise through the memory map. A refused range prints nothing on out
// and its reason on err; false then.
bool print_dump(FILE* out, mem::VlMemory& memory, const std::string& range, FILE* err = stderr);

// "ARM7 pc histogram (per sample tick):" and the twelve busiest words, by
// count, equal counts by the higher address first.
void print_arm7_histogram(FILE* out, const std::vector<u32>& histogram);

// The --wav file: a 44-byte RIFF header, then the interleaved samples.
// False, with the message on err, when it cannot be written whole.
bool write_wav(const std::string& path, const std::vector<s16>& samples, FILE* err = stderr);

// The CPU samples of a run. With the --sample-file open each one goes to
// it as it is taken; otherwise only what the end of the run prints is
// kept, the first 40 and the last 24, so a short interval over a long run
// costs no memory.
struct CpuSamples {
    static constexpr std::size_t kFirst = 40;
    static constexpr std::size_t kLast = 24;

    void add(const CpuSample& sample);

    OutputFile file;
    std::vector<CpuSample> first;
    std::vector<CpuSample> last;  // a ring once full: the oldest at `next`
    std::size_t next = 0;
};

// Finishes the --sample-file, or prints the first 40 and last 24 samples
// on out. False when the file cannot be written whole.
bool print_samples(CpuSamples& samples, FILE* out = stdout, FILE* err = stderr);

// --suggest-config, or the suggested functions on out without it.
// `untranslated` counts the untranslated call targets the run reached: with
// nothing to suggest for them the file says so, never that nothing is left.
// False when the file cannot be written whole.
bool write_suggestions(const std::string& path, const char* program, const char* reason, const std::string& functions,
                       const std::string& relocations, std::size_t untranslated, FILE* out = stdout,
                       FILE* err = stderr);

}  // namespace quarl::host
