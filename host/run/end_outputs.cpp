/*
 * Writes what a run leaves behind: data files, a WAV, CPU samples, suggested configuration and
 * text reports on time and memory. File writers go through OutputFile, a stdio stream over a
 * custom sink that remembers the first error. They open, write without checking each call, and
 * leave the verdict to finish_output, which closes the stream and reports a failure. A regular
 * file that fails is emptied and removed where possible, so a cut-short result is not taken for a
 * whole one. Dump ranges are checked against the memory map before a word is read.
 */
#include "host/run/end_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <functional>
#include <cstdlib>
#include <cstring>

#include "host/run/options.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"

namespace quarl::host {

using ull = unsigned long long;

// The stream's own end: it writes to the descriptor and keeps the first
// failure's errno, which the stream itself forgets.
struct OutputFile::Sink {
    int fd = -1;
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;
};

namespace {

// Loops over short writes, so a successful call consumes the whole buffer. Failure is reported as
// 0, because fopencookie does not allow a negative count here.
ssize_t sink_write(void* cookie, const char* data, std::size_t size) {
    auto* sink = static_cast<OutputFile::Sink*>(cookie);
    // Nothing more after a failure: a later write that finds room again
    // would leave a file with a hole in the middle.
    if (sink->error) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(sink->fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!sink->error) sink->error = n < 0 ? errno : EIO;
            return 0;  // the stream's sign of a failed write
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int sink_close(void* cookie) {
    auto* sink = static_cast<OutputFile::Sink*>(cookie);
    if (sink->fd < 0) return 0;
    const int r = ::close(sink->fd);
    // Cleared whatever close returned, so a second call cannot close a number the system has since
    // given to another file.
    sink->fd = -1;
    if (r != 0 && !sink->error) sink->error = errno;
    return r;
}

}  // namespace

// A stream still open here was not finished, so its file is discarded. The sink goes last because
// closing the stream calls into it.
OutputFile::~OutputFile() {
    if (file_) discard();
    delete sink_;
}

bool OutputFile::open(const std::string& path) {
    if (file_) discard();
    path_ = path;
    error_.clear();
    fate_ = "kept";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (!sink_) sink_ = new Sink;
    *sink_ = Sink{};
    sink_->fd = fd;
    struct stat st {};
    // Only a regular file is marked for emptying and removal; a pipe or a device such as /dev/null
    // is left alone.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        sink_->regular = true;
        sink_->device = st.st_dev;
        sink_->inode = st.st_ino;
    }
    file_ = fopencookie(sink_, "w", cookie_io_functions_t{nullptr, sink_write, nullptr, sink_close});
    if (!file_) {
        error_ = std::strerror(errno);
        ::close(fd);
        sink_->fd = -1;
        return false;
    }
    return true;
}

bool OutputFile::close() {
    if (!file_) return error_.empty();
    FILE* f = file_;
    file_ = nullptr;
    // Flushing pushes the buffered bytes through sink_write while the descriptor is still open, so
    // a full disk shows up in time for ftruncate. ferror catches a write that failed earlier.
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    if (!flushed && !sink_->error) sink_->error = errno ? errno : EIO;
    // A failed file is emptied before the descriptor goes, so nothing cut
    // short stays behind whatever the path turns out to be.
    const bool failed = !flushed || sink_->error;
    if (failed && sink_->regular && sink_->fd >= 0 && ftruncate(sink_->fd, 0) == 0) fate_ = "emptied";
    const bool closed = std::fclose(f) == 0;
    if (!closed && !sink_->error) sink_->error = errno ? errno : EIO;
    if (!sink_->error) return true;
    error_ = std::strerror(sink_->error);
    if (sink_->regular) {
        // Removed unless the path is no longer that file (a link to it).
        struct stat st {};
        // lstat looks at the path itself, so a symbolic link is neither followed nor unlinked, and
        // its target stays behind. Comparing device and inode also spares a different file that
        // has since taken the path.
        if (lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == sink_->device &&
            st.st_ino == sink_->inode && ::unlink(path_.c_str()) == 0)
            fate_ = "removed";
    }
    return false;
}

// Fails the stream on purpose: with an error set, sink_write drops what is still buffered and
// close takes its failure path, emptying and removing a regular file. An earlier error is kept.
void OutputFile::discard() {
    if (sink_ && !sink_->error) sink_->error = ECANCELED;
    close();
}

bool open_output(OutputFile& file, const std::string& path, FILE* err) {
    if (file.open(path)) return true;
    std::fprintf(err, "cannot write %s: %s\n", path.c_str(), file.error().c_str());
    return false;
}

bool finish_output(OutputFile& file, FILE* err) {
    if (file.close()) return true;
    if (std::strcmp(file.fate(), "kept") == 0)
        std::fprintf(err, "cannot write %s: %s\n", file.path().c_str(), file.error().c_str());
    else
        std::fprintf(err, "cannot write %s: %s; the partial file was %s\n", file.path().c_str(), file.error().c_str(),
                     file.fate());
    return false;
}

bool write_file(const std::string& path, const void* data, std::size_t size, FILE* err) {
    OutputFile f;
    if (!open_output(f, path, err)) return false;
    std::fwrite(data, 1, size, f.get());
    return finish_output(f, err);
}

void print_host_profile(FILE* out, const sched::Scheduler& scheduler, double elapsed, u64 render_ns, u64 render_calls) {
    struct Row {
        std::string name;
        double seconds;
        u64 calls;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < scheduler.event_count(); ++i) {
        const auto timing = scheduler.event_timing(static_cast<int>(i));
        if (timing.second)
            rows.push_back({scheduler.events[i].name, static_cast<double>(timing.first) * 1e-9, timing.second});
    }
    if (render_calls)
        rows.push_back({"pvr render (TA list -> GPU)", static_cast<double>(render_ns) * 1e-9, render_calls});
    // What the rows do not cover is printed as the rest: with 10 s elapsed and rows adding up to 4
    // s, the last line shows 60% and 6 s.
    double sum = 0;
    for (const Row& r : rows) sum += r.seconds;
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.seconds > b.seconds; });
    std::fprintf(out, "host profile (%.2f s):\n", elapsed);
    for (const Row& r : rows)
        std::fprintf(out, "  %6.1f%%  %8.3f s  %10llu calls  %s\n", r.seconds * 100 / elapsed, r.seconds,
                     static_cast<ull>(r.calls), r.name.c_str());
    std::fprintf(out, "  %6.1f%%  %8.3f s  %10s        guest code, interrupts, HLE (the rest)\n",
                 (elapsed - sum) * 100 / elapsed, elapsed - sum, "");
}

namespace {

struct Area {
    u64 start;  // full guest addresses; end is exclusive
    u64 end;
    const char* name;
};

// The area of the memory map that addr falls in, decoded as the map decodes
// it: an array (with its mirrors, one copy of it) or one register block.
std::optional<Area> area_of(const mem::VlMemory& memory, u32 addr) {
    using M = mem::VlMemory;
    // offset is how far addr lies inside the area; subtracting it finds the start of the copy that
    // addr itself names. 0xE0000025 has offset 0x25, so its store queue area runs from 0xE0000000
    // to 0xE0000040.
    auto block = [addr](u32 offset, u32 size, const char* name) {
        const u64 start = addr - offset;
        return Area{start, start + size, name};
    };
    // Looks up a, which may be a masked address, but reports the block at the full address: for a
    // range starting at 0x5F8000, 0xA05F8010 gives a start of 0xA05F8000. A range without a
    // handler counts as unmapped.
    auto mapped = [addr](const std::vector<mem::MmioRange>& ranges, u32 a) -> std::optional<Area> {
        for (const mem::MmioRange& r : ranges) {
            if (a < r.start || a >= r.end) continue;
            if (!r.handler) break;
            const u64 start = addr - (a - r.start);
            return Area{start, start + (r.end - r.start), "a register block"};
        }
        return std::nullopt;
    };
    if ((addr & 0xE0000000u) == 0xE0000000u) {
        if (addr < 0xE4000000u) return block(addr & 0x3Fu, 0x40, "the store queues");
        if ((addr & 0xFFFFFFC0u) == 0xFF000000u) return block(addr & 0x3Fu, 0x40, "the cache control registers");
        return mapped(memory.p4_ranges, addr);
    }
    // Tested before the top three bits are masked off; 0x7C000000 would otherwise turn into
    // 0x1C000000 and be looked up as a physical address.
    if ((addr & 0xFC000000u) == 0x7C000000u) return block(addr & 0x3FFFu, 0x4000, "on-chip RAM");
    // Mirrors that differ in the top three bits share one physical address: 0x8C001000 and
    // 0xAC001000 both become 0x0C001000, and the shift by 26 then selects case 3.
    const u32 p = addr & 0x1FFFFFFFu;
    switch (p >> 26) {
    case 0:
        if (p < 0x200000u) return block(p, M::boot_rom_size, "the boot ROM");
        if (p < 0x400000u) return block(p & (M::flash_size - 1), M::flash_size, "flash memory");
        if (p >= 0x800000u && p < 0x1000000u) return block(p & (M::sound_ram_size - 1), M::sound_ram_size, "sound RAM");
        break;
    case 1: return block(p & (M::video_ram_size - 1), M::video_ram_size, "video RAM");
    case 3: return block(p & (M::main_ram_size - 1), M::main_ram_size, "main RAM");
    default: break;
    }
    return mapped(memory.physical_ranges, p);
}

}  // namespace

Expected<DumpRange> check_dump(const mem::VlMemory& memory, const std::string& range) {
    const auto colon = range.find(':');
    const std::string a = colon == std::string::npos ? range : range.substr(0, colon);
    const std::string l = colon == std::string::npos ? range : range.substr(colon + 1);
    // Read wide, so that an oversized number is seen as what it is rather
    // than cut down to 32 bits.
    u64 addr_read = 0, len_read = 0;
    if (!read_whole_number(a, UINT64_MAX, addr_read) || !read_whole_number(l, UINT64_MAX, len_read))
        return Error{"--dump " + range + " requires ADDR or ADDR:LEN, whole numbers"};
    const ull addr = addr_read, len = len_read;
    char text[256];
    if (addr > 0xFFFFFFFFull) {
        std::snprintf(text, sizeof text, "--dump %s: the address 0x%llx is not a 32-bit guest address", range.c_str(),
                      addr);
        return Error{text};
    }
    // An empty dump is accepted before the map is consulted, so even an unmapped address passes
    // and print_dump prints nothing.
    if (len == 0) return DumpRange{static_cast<u32>(addr), 0};
    const std::optional<Area> area = area_of(memory, static_cast<u32>(addr));
    if (!area) {
        std::snprintf(text, sizeof text, "--dump %s: nothing is mapped at 0x%08llx", range.c_str(), addr);
        return Error{text};
    }
    // The listing reads whole words, so the last one must fit as well.
    const unsigned long long room = area->end - addr;
    // len is compared first because len + 3 could wrap to a small number for a huge len. With 6
    // bytes of room, a len of 5 rounds up to 8 and is refused.
    if (len > room || ((len + 3) & ~3ull) > room) {
        std::snprintf(
            text, sizeof text,
            "--dump %s: %llu bytes from 0x%08llx run past the end of %s (0x%08llx..0x%08llx); at most %llu fit",
            range.c_str(), len, addr, area->name, static_cast<unsigned long long>(area->start),
            static_cast<unsigned long long>(area->end - 1), static_cast<unsigned long long>(area->end - addr));
        return Error{text};
    }
    return DumpRange{static_cast<u32>(addr), static_cast<u32>(len)};
}

bool print_dump(FILE* out, mem::VlMemory& memory, const std::string& range, FILE* err) {
    const Expected<DumpRange> r = check_dump(memory, range);
    if (!r) {
        std::fprintf(err, "%s\n", r.error().message.c_str());
        return false;
    }
    const u32 addr = r->address;
    const u32 len = r->length;
    if (len == 0) return true;
    // Rounds up to whole lines of 16 bytes: 16 gives 1 and 17 gives 2. A len of 0 has returned
    // already, as len - 1 would wrap.
    const u32 lines = ((len - 1) >> 4) + 1;
    for (u32 k = 0; k < lines; ++k) {
        const u32 line = addr + 16 * k;
        std::fprintf(out, "%08x:", line);
        // Both tests use distances rather than end addresses, so they hold when a dump reaches the
        // top of the address space and w wraps to 0. A len of 20 prints four words, then one.
        for (u32 w = line; w - addr < len && w - line < 16; w += 4) {
            u32 word;
            // Main RAM in a mirror below 0xE0000000 is copied straight from the host array; the
            // last test keeps the four bytes from running past offset 0xFFFFFF.
            if (memory.ram_fast && (w & 0x1C000000) == 0x0C000000 && w < 0xE0000000 && (w & 0xFFFFFF) <= 0xFFFFFC)
                std::memcpy(&word, memory.main_ram.get() + (w & 0xFFFFFF), 4);
            else
                word = memory.read32(w);
            std::fprintf(out, " %08x", word);
        }
        std::fputc('\n', out);
    }
    return true;
}

void print_arm7_histogram(FILE* out, const std::vector<u32>& histogram) {
    std::vector<std::pair<u32, u32>> pairs;  // (count, address)
    for (std::size_t i = 0; i < histogram.size(); ++i)
        if (histogram[i]) pairs.emplace_back(histogram[i], static_cast<u32>(i * 4));
    // Sorts by count, highest first; equal counts put the higher address first.
    std::sort(pairs.begin(), pairs.end(), std::greater<>());
    std::fputs("ARM7 pc histogram (per sample tick):", out);
    for (std::size_t i = 0; i < pairs.size() && i < 12; ++i)
        std::fprintf(out, " %08x:%llu", pairs[i].second, static_cast<ull>(pairs[i].first));
    std::fputc('\n', out);
}

bool write_wav(const std::string& path, const std::vector<s16>& samples, FILE* err) {
    OutputFile f;
    if (!open_output(f, path, err)) return false;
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
    put32(4, data_bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, 44100);
    // 44100 frames a second times 2 channels times 2 bytes; samples must therefore hold the two
    // channels interleaved.
    put32(28, 176400);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(40, data_bytes);
    std::fwrite(h, 1, sizeof h, f.get());
    // Little-endian on every host this builds for, as the file wants.
    static_assert(std::endian::native == std::endian::little);
    std::fwrite(samples.data(), 2, samples.size(), f.get());
    return finish_output(f, err);
}

// With a file open, samples go straight there and nothing is kept in memory. Otherwise the
// earliest go into first while last is a ring of the newest, so a short run appears in both.
void CpuSamples::add(const CpuSample& s) {
    if (file) {
        std::fprintf(file.get(), "%llu %08x %08x %08x %08x %08x\n", static_cast<ull>(s.cycles), s.pc, s.r15, s.r10,
                     s.sr, s.pr);
        return;
    }
    if (first.size() < kFirst) first.push_back(s);
    if (last.size() < kLast) {
        last.push_back(s);
        return;
    }
    last[next] = s;
    next = (next + 1) % kLast;
}

bool print_samples(CpuSamples& samples, FILE* out, FILE* err) {
    if (samples.file) return finish_output(samples.file, err);
    // add fills both lists from the first sample on, so past this point last is not empty and the
    // modulo below has a nonzero divisor.
    if (samples.first.empty()) return true;
    auto line = [out](const CpuSample& s) {
        std::fprintf(out, "  %12llu pc %08x r15 %08x r10 %08x sr %08x pr %08x\n", static_cast<ull>(s.cycles), s.pc,
                     s.r15, s.r10, s.sr, s.pr);
    };
    std::fputs("samples (first 40):\n", out);
    for (const CpuSample& s : samples.first) line(s);
    const std::vector<CpuSample>& last = samples.last;
    std::fprintf(out, "samples (last %zu):\n", last.size());
    // Starts at next to print oldest first: a ring of 3 that took samples 1 to 5 holds 4, 5, 3
    // with next at 2, and prints 3, 4, 5.
    for (std::size_t i = 0; i < last.size(); ++i) line(last[(samples.next + i) % last.size()]);
    return true;
}

bool write_suggestions(const std::string& path, const char* program, const char* reason, const std::string& functions,
                       const std::string& relocations, std::size_t untranslated, FILE* out, FILE* err) {
    if (path.empty()) {
        if (!functions.empty())
            std::fprintf(out, "call targets discovery never reached (--suggest-config FILE writes this as TOML):\n%s",
                         functions.c_str());
        return true;
    }
    OutputFile f;
    if (!open_output(f, path, err)) return false;
    std::fprintf(f.get(), "# Suggested by %s from a run that stopped: %s.\n", program, reason);
    std::fputs(functions.c_str(), f.get());
    const bool none = functions.empty() && relocations.empty();
    // A file with nothing to add still says why, keeping a run that missed no targets apart from
    // one whose missed targets cannot be suggested.
    if (none && untranslated == 0)
        std::fputs("# Nothing to add: every call target this run reached was already translated.\n", f.get());
    else if (none)
        std::fprintf(f.get(),
                     "# Nothing this run can suggest for the %zu untranslated call target%s it reached: %s\n"
                     "# neither in the image nor copies of its code. The report lists %s.\n",
                     untranslated, untranslated == 1 ? "" : "s", untranslated == 1 ? "it is" : "they are",
                     untranslated == 1 ? "it" : "them");
    if (!relocations.empty()) {
        std::fputs("\n# Regions the program copied out of the image and ran from somewhere else.\n", f.get());
        std::fputs(relocations.c_str(), f.get());
    }
    // Success is announced after the close, so the wrote line cannot appear for a file that
    // failed.
    if (!finish_output(f, err)) return false;
    if (none && untranslated > 0)
        std::fprintf(out, "wrote %s: nothing it can suggest for the untranslated call targets the report lists\n",
                     path.c_str());
    else
        std::fprintf(out, "wrote %s: %s\n", path.c_str(),
                     none ? "nothing to add" : "config to paste into the game's TOML, then rebuild");
    return true;
}

}  // namespace quarl::host
