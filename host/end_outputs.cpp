/*
 * Produces the reports and files left at the end of a run: timing tables, memory dumps,
 * histograms, sound, processor samples and suggested configuration. The functions are independent
 * of each other and keep no state between calls, so they can run in any order. Each gets its data
 * from the caller and sends it to a given stream or to a file it opens itself. The memory dump
 * reads guest memory as it stands at the time of the call.
 */
#include "host/end_outputs.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <cstdlib>
#include <cstring>

#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"

namespace quarl::host {

using ull = unsigned long long;

// Opening truncates an existing file, so a size of 0 leaves it empty.
bool write_file(const std::string& path, const void* data, std::size_t size) {
    FilePtr f{std::fopen(path.c_str(), "wb")};
    if (!f) return false;
    std::fwrite(data, 1, size, f.get());
    return true;
}

// Times arrive in nanoseconds and are shown in seconds. elapsed must be above zero, as every
// percentage divides by it.
void print_host_profile(FILE* out, const sched::Scheduler& scheduler, double elapsed, u64 render_ns, u64 render_calls) {
    struct Row {
        std::string name;
        double seconds;
        u64 calls;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < scheduler.event_count(); ++i) {
        const auto timing = scheduler.event_timing(static_cast<int>(i));
        // Events that were never called get no row.
        if (timing.second) rows.push_back({scheduler.events[i].name, static_cast<double>(timing.first) * 1e-9, timing.second});
    }
    if (render_calls) rows.push_back({"pvr render (TA list -> GPU)", static_cast<double>(render_ns) * 1e-9, render_calls});
    double sum = 0;
    for (const Row& r : rows) sum += r.seconds;
    // Longest first; the stable sort keeps rows with equal times in scheduler order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.seconds > b.seconds; });
    std::fprintf(out, "host profile (%.2f s):\n", elapsed);
    for (const Row& r : rows)
        std::fprintf(out, "  %6.1f%%  %8.3f s  %10llu calls  %s\n", r.seconds * 100 / elapsed, r.seconds,
                     static_cast<ull>(r.calls), r.name.c_str());
    // What no row accounts for: with 10 s elapsed and rows of 2 s and 1 s, this prints 7.000 s and
    // 70.0%. Time counted in two rows would be taken off twice, so the rows must not overlap.
    std::fprintf(out, "  %6.1f%%  %8.3f s  %10s        guest code, interrupts, HLE (the rest)\n",
                 (elapsed - sum) * 100 / elapsed, elapsed - sum, "");
}

void print_dump(FILE* out, mem::VlMemory& memory, const std::string& range) {
    const auto colon = range.find(':');
    const std::string a = colon == std::string::npos ? range : range.substr(0, colon);
    const std::string l = colon == std::string::npos ? range : range.substr(colon + 1);
    // Base 0 accepts C notation: 0x for hexadecimal, a leading 0 for octal, otherwise decimal.
    const u32 addr = static_cast<u32>(std::strtoul(a.c_str(), nullptr, 0));
    const u32 len = static_cast<u32>(std::strtoul(l.c_str(), nullptr, 0));
    if (len == 0) return;
    // Rounds up to lines of 16 bytes without the overflow that adding 15 to a huge length would
    // cause: 20 bytes give (19 >> 4) + 1 = 2 lines.
    const u32 lines = ((len - 1) >> 4) + 1;
    for (u32 k = 0; k < lines; ++k) {
        const u32 line = addr + 16 * k;
        std::fprintf(out, "%08x:", line);
        // Comparing distances from the start, not addresses, keeps the loop right when the range
        // wraps past 0xFFFFFFFF. Whole words are printed, so a length of 18 shows the full word at
        // offset 16.
        for (u32 w = line; w - addr < len && w - line < 16; w += 4) {
            u32 word;
            // Main RAM is copied directly, and the mask ignores the top three address bits:
            // 0x0C010000 and 0x8C010000 both reach offset 0x10000. Addresses from 0xE0000000 up
            // can match the mask too, so they are excluded and go through read32. The last test
            // keeps the four bytes inside the 16 MB block.
            if (memory.ram_fast && (w & 0x1C000000) == 0x0C000000 && w < 0xE0000000 && (w & 0xFFFFFF) <= 0xFFFFFC)
                std::memcpy(&word, memory.main_ram.get() + (w & 0xFFFFFF), 4);
            else
                word = memory.read32(w);
            std::fprintf(out, " %08x", word);
        }
        std::fputc('\n', out);
    }
}

// Entry i counts hits at address 4 * i, so a 5 in entry 3 prints as 0000000c:5. The twelve largest
// counts are shown, and equal counts put the higher address first.
void print_arm7_histogram(FILE* out, const std::vector<u32>& histogram) {
    std::vector<std::pair<u32, u32>> pairs;  // (count, address)
    for (std::size_t i = 0; i < histogram.size(); ++i)
        if (histogram[i]) pairs.emplace_back(histogram[i], static_cast<u32>(i * 4));
    std::sort(pairs.begin(), pairs.end(), std::greater<>());
    std::fputs("ARM7 pc histogram (per sample tick):", out);
    for (std::size_t i = 0; i < pairs.size() && i < 12; ++i)
        std::fprintf(out, " %08x:%llu", pairs[i].second, static_cast<ull>(pairs[i].first));
    std::fputc('\n', out);
}

bool write_wav(const std::string& path, const std::vector<s16>& samples) {
    FilePtr f{std::fopen(path.c_str(), "wb")};
    if (!f) return false;
    // The vector holds single samples, left and right in turn, so each takes 2 bytes.
    const u32 data_bytes = static_cast<u32>(samples.size() * 2);
    u8 h[44];
    auto put32 = [&h](unsigned at, u32 v) {
        for (unsigned i = 0; i < 4; ++i) h[at + i] = static_cast<u8>(v >> (8 * i));
    };
    auto put16 = [&h](unsigned at, u32 v) {
        h[at] = static_cast<u8>(v);
        h[at + 1] = static_cast<u8>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 header bytes plus the data, so 1000
    // samples give 2036.
    put32(4, data_bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, 44100);
    // Bytes per second, 44100 frames of 4 bytes. This field, the rate, the channel count and the
    // frame size below have to change together.
    put32(28, 176400);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(40, data_bytes);
    std::fwrite(h, 1, sizeof h, f.get());
    // Little-endian on every host this builds for, as the file wants.
    static_assert(std::endian::native == std::endian::little);
    std::fwrite(samples.data(), 2, samples.size(), f.get());
    return true;
}

void print_samples(const std::string& sample_file, const std::vector<CpuSample>& samples, FILE* out) {
    // A named file receives every sample, and then nothing goes to out.
    if (!sample_file.empty()) {
        FilePtr f{std::fopen(sample_file.c_str(), "w")};
        if (!f) return;
        for (const CpuSample& s : samples)
            std::fprintf(f.get(), "%llu %08x %08x %08x %08x %08x\n", static_cast<ull>(s.cycles), s.pc, s.r15, s.r10,
                         s.sr, s.pr);
        return;
    }
    if (samples.empty()) return;
    auto line = [out](const CpuSample& s) {
        std::fprintf(out, "  %12llu pc %08x r15 %08x r10 %08x sr %08x pr %08x\n", static_cast<ull>(s.cycles), s.pc,
                     s.r15, s.r10, s.sr, s.pr);
    };
    std::fputs("samples (first 40):\n", out);
    for (std::size_t i = 0; i < samples.size() && i < 40; ++i) line(samples[i]);
    // The minimum keeps the start index from going below zero. Short runs overlap: with 50 samples
    // the first list covers 0 to 39 and the last 26 to 49, so 14 appear twice.
    const std::size_t last = std::min<std::size_t>(24, samples.size());
    std::fprintf(out, "samples (last %zu):\n", last);
    for (std::size_t i = samples.size() - last; i < samples.size(); ++i) line(samples[i]);
}

void write_suggestions(const std::string& path, const char* program, const char* reason, const std::string& functions,
                       const std::string& relocations, FILE* out, FILE* err) {
    if (path.empty()) {
        if (!functions.empty())
            std::fprintf(out, "call targets discovery never reached (--suggest-config FILE writes this as TOML):\n%s",
                         functions.c_str());
        return;
    }
    FilePtr f{std::fopen(path.c_str(), "wb")};
    if (!f) {
        std::fprintf(err, "cannot write %s\n", path.c_str());
        return;
    }
    // The reason lands on a TOML comment line, so it must not contain a line break.
    std::fprintf(f.get(), "# Suggested by %s from a run that stopped: %s.\n", program, reason);
    std::fputs(functions.c_str(), f.get());
    if (functions.empty() && relocations.empty())
        std::fputs("# Nothing to add: every call target this run reached was already translated.\n", f.get());
    if (!relocations.empty()) {
        std::fputs("\n# Regions the program copied out of the image and ran from somewhere else.\n", f.get());
        std::fputs(relocations.c_str(), f.get());
    }
    // Closed here so that the text has left the buffer before the message announces the file.
    f.reset();
    std::fprintf(out, "wrote %s: %s\n", path.c_str(),
                 functions.empty() && relocations.empty() ? "nothing to add" : "config to paste into the game's TOML, then rebuild");
}

}  // namespace quarl::host
