/*
 * Writes a process's state into a binary dump from inside that process, and reads such a dump back
 * into a CrashDump. prepare_crash_dump runs beforehand and records which part of the main stack to
 * leave out. write_crash_dump then sends a header and a sequence of records through one Writer,
 * which fills in the sizes and the record count afterwards because they are not known at the
 * start. read_crash_dump checks the framing of the whole file before it decodes the payloads. The
 * payload layouts in the two halves must change together.
 */
#include "platform/crash_dump.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/module_info.h"

extern char** environ;

namespace quarl::platform {

using namespace crash_dump;

namespace {

// What the dump leaves out: [secret_lo, secret_hi), the main thread's
// environment and argument strings (from the environment vector up to the
// top of the stack mapping).
u64 g_secret_lo = 0;
u64 g_secret_hi = 0;

u8 g_write_buffer[16384];

// Buffered, signal-safe writer that can patch record sizes. One at a time:
// it writes through one static buffer.
class Writer {
public:
    // The descriptor must be seekable, stand at offset 0 and not be in append mode: pos_ counts
    // from 0 and serves as a file offset for the patches, and on Linux pwrite ignores its offset
    // under O_APPEND.
    explicit Writer(int fd) : fd_(fd) {}

    void bytes(const void* p, std::size_t n) {
        const u8* s = static_cast<const u8*>(p);
        while (n) {
            if (used_ == sizeof g_write_buffer) flush();
            const std::size_t take = n < sizeof g_write_buffer - used_ ? n : sizeof g_write_buffer - used_;
            std::memcpy(g_write_buffer + used_, s, take);
            used_ += take;
            pos_ += take;
            s += take;
            n -= take;
        }
    }
    void u32v(u32 v) { bytes(&v, 4); }
    void u64v(u64 v) { bytes(&v, 8); }

    // A short write continues where it stopped and an interrupted one is retried. Any other
    // failure, a return of 0 included, clears ok_ for good and drops the buffer, so callers can go
    // on and ask ok() at the end.
    void flush() {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t n = ::write(fd_, g_write_buffer + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok_ = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

    // Starts a record of unknown size; end_record writes the size.
    void begin_record(u32 type) {
        // The header takes 16 bytes: type, a zero word and an 8-byte size that stays 0 until
        // end_record. There is one record_start_, so records cannot nest.
        record_start_ = pos_;
        u32v(type);
        u32v(0);
        u64v(0);
        ++records_;
    }
    // The size leaves out the header: a record begun at 100 with 8 payload bytes ends at 124, so
    // 124 - 100 - 16 = 8 is written at 108.
    void end_record() { patch(record_start_ + 8, pos_ - record_start_ - 16); }

    // Flushes first, since a placeholder still in the buffer would later be written over the
    // patched value. pwrite leaves the file position alone, so the next flush continues at the
    // end.
    void patch(u64 at, u64 value) {
        flush();
        if (pwrite(fd_, &value, 8, static_cast<off_t>(at)) != 8) ok_ = false;
    }
    void patch32(u64 at, u32 value) {
        flush();
        if (pwrite(fd_, &value, 4, static_cast<off_t>(at)) != 4) ok_ = false;
    }

    u32 records() const { return records_; }
    bool ok() const { return ok_; }

private:
    int fd_;
    std::size_t used_ = 0;
    u64 pos_ = 0;
    u64 record_start_ = 0;
    u32 records_ = 0;
    bool ok_ = true;
};

// Reads our own memory without faulting again on a bad address.
std::size_t read_own(u64 address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Both ranges are half-open: with [0x5000, 0x6000) left out, 0x4ff0 to 0x5000 does not overlap and
// 0x4ff0 to 0x5010 does. While g_secret_lo is 0 no range is set and the answer is false.
bool secret(u64 lo, u64 hi) { return g_secret_lo && lo < g_secret_hi && hi > g_secret_lo; }

// Appends a whole file (of /proc, whose size is not known) to the record.
void copy_file(Writer& w, const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    u8 chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        w.bytes(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
}

u8 g_stack[kStackBytes];

// The half-open address ranges already in the dump. The extra entry is for the stack itself, which
// takes slot 0 when it could be read.
struct Taken {
    u64 lo[kReferencedBlocks + 1];
    u64 hi[kReferencedBlocks + 1];
    unsigned n = 0;
    bool covers(u64 a) const {
        for (unsigned i = 0; i < n; ++i)
            if (a >= lo[i] && a < hi[i]) return true;
        return false;
    }
};

void write_memory(Writer& w, u64 address, const u8* data, std::size_t size) {
    w.begin_record(kMemory);
    w.u64v(address);
    w.bytes(data, size);
    w.end_record();
}

// The block around a value that points into readable memory.
void take_referenced(Writer& w, Taken& taken, u64 value) {
    // Values below 4096 are taken for small numbers, not pointers. Only the value itself is tested
    // against the ranges taken, so neighbouring blocks may overlap.
    if (taken.n > kReferencedBlocks || value < 4096 || taken.covers(value)) return;
    // Centres the block on the value and rounds its start down to 16 bytes: a start of 0x1238
    // becomes 0x1230.
    const u64 lo = (value - kReferencedBlockBytes / 2) & ~u64{15};
    const u64 hi = lo + kReferencedBlockBytes;
    // A value smaller than half a block wraps lo to a huge address, which lo > value catches. A
    // block that overlaps the left-out range by even one byte is dropped whole.
    if (lo > value || secret(lo, hi)) return;
    u8 block[kReferencedBlockBytes];
    // Also weeds out values that point nowhere, because reading them fails; a partly readable
    // block is skipped too.
    if (read_own(lo, block, sizeof block) != sizeof block) return;
    write_memory(w, lo, block, sizeof block);
    taken.lo[taken.n] = lo;
    taken.hi[taken.n] = hi;
    ++taken.n;
}

void write_memory_records(Writer& w, const CrashInfo& info) {
    if (!info.context) return;
    const greg_t* g = info.context->uc_mcontext.gregs;
    const u64 rsp = static_cast<u64>(g[REG_RSP]);
    u64 lo = rsp >= kBelowStackPointer ? rsp - kBelowStackPointer : 0;
    u64 hi = lo + kStackBytes;
    // Ends the copy where the left-out range begins, since on the main thread the environment lies
    // above the frames.
    if (g_secret_lo > lo && g_secret_lo < hi) hi = g_secret_lo;
    // Page by page until the mapping ends.
    std::size_t got = 0;
    for (u64 a = lo; a < hi;) {
        // Each request stays within one page, so an unreadable page ends the copy without costing
        // the bytes before it. From 0x7f1234 the first request runs to 0x7f2000.
        const u64 page_end = (a | 4095) + 1;
        const std::size_t want = static_cast<std::size_t>((page_end < hi ? page_end : hi) - a);
        const std::size_t n = read_own(a, g_stack + got, want);
        got += n;
        if (n != want) break;
        a += n;
    }
    Taken taken;
    if (got) {
        write_memory(w, lo, g_stack, got);
        taken.lo[0] = lo;
        taken.hi[0] = lo + got;
        taken.n = 1;
    }
    // Registers go first, so they get the limited block slots ahead of the stack words.
    for (unsigned i = 0; i < kGregs && taken.n <= kReferencedBlocks; ++i)
        take_referenced(w, taken, static_cast<u64>(g[i]));
    for (std::size_t off = 0; off + 8 <= got && taken.n <= kReferencedBlocks; off += 8) {
        u64 v;
        std::memcpy(&v, g_stack + off, 8);
        take_referenced(w, taken, v);
    }
}

int add_module(dl_phdr_info* m, size_t, void* data) {
    Writer& w = *static_cast<Writer*>(data);
    u64 start = ~u64{0}, end = 0;
    const u8* build_id = nullptr;
    u32 build_id_size = 0;
    for (int i = 0; i < m->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = m->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            const u64 s = m->dlpi_addr + ph.p_vaddr, e = s + ph.p_memsz;
            if (s < start) start = s;
            if (e > end) end = e;
        } else if (ph.p_type == PT_NOTE && !build_id) {
            const u8* p = reinterpret_cast<const u8*>(m->dlpi_addr + ph.p_vaddr);
            const u8* stop = p + ph.p_memsz;
            // A note is a header, a name and a descriptor, the last two padded to 4 bytes: a name
            // of 5 bytes takes (5 + 3) & ~3 = 8. A note that would run past the segment ends the
            // search.
            while (p + sizeof(ElfW(Nhdr)) <= stop) {
                const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
                const u8* name = p + sizeof(ElfW(Nhdr));
                const u8* desc = name + ((nh->n_namesz + 3) & ~3u);
                if (desc + nh->n_descsz > stop) break;
                if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                    build_id = desc;
                    build_id_size = nh->n_descsz;
                    break;
                }
                p = desc + ((nh->n_descsz + 3) & ~3u);
            }
        }
    }
    if (end == 0) return 0;
    // The main program is listed with an empty name, so its path comes from executable_path.
    const char* path = m->dlpi_name && *m->dlpi_name ? m->dlpi_name : executable_path().c_str();
    const u32 path_size = static_cast<u32>(std::strlen(path));
    w.u64v(m->dlpi_addr);
    w.u64v(start);
    w.u64v(end);
    w.u32v(build_id_size);
    w.u32v(path_size);
    w.bytes(build_id, build_id_size);
    w.bytes(path, path_size);
    return 0;
}

// One /proc/self/task/<tid>/stat line into a thread entry.
void write_thread(Writer& w, const char* tid_text) {
    char path[64] = "/proc/self/task/";
    std::size_t n = std::strlen(path);
    for (const char* p = tid_text; *p && n + 6 < sizeof path; ++p) path[n++] = *p;
    std::memcpy(path + n, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A thread can end between the listing and this open. The early returns all come before the
    // first write, so the record keeps whole 48-byte entries.
    if (fd < 0) return;
    char line[1024];
    ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) return;
    line[got] = 0;
    // The name may itself hold spaces and parentheses, so it is taken from the first ( to the last
    // ).
    const char* open_paren = std::strchr(line, '(');
    const char* close_paren = std::strrchr(line, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return;
    char name[16] = {};
    const std::size_t name_size = static_cast<std::size_t>(close_paren - open_paren - 1);
    // A name that fills all 16 bytes has no terminator; the reader allows for that with strnlen.
    std::memcpy(name, open_paren + 1, name_size < 16 ? name_size : 16);
    // Fields after the name, counted from 3 (the state).
    u64 field[23] = {};
    char state = 0;
    unsigned index = 3;
    // Starts after the ") " and stops after field 22, the last one needed. A field such as -1 does
    // not begin with a digit and becomes 0.
    for (const char* p = close_paren + 2; *p && index < 23; ++index) {
        if (index == 3) {
            state = *p;
        } else {
            u64 v = 0;
            for (const char* q = p; *q >= '0' && *q <= '9'; ++q) v = v * 10 + static_cast<u64>(*q - '0');
            field[index] = v;
        }
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
    }
    u32 tid = 0;
    for (const char* p = tid_text; *p >= '0' && *p <= '9'; ++p) tid = tid * 10 + static_cast<u32>(*p - '0');
    w.u32v(tid);
    w.u32v(static_cast<u32>(static_cast<unsigned char>(state)));
    w.bytes(name, 16);
    // User time, system time and start time, in clock ticks, by proc's field numbers.
    w.u64v(field[14]);
    w.u64v(field[15]);
    w.u64v(field[22]);
}

void write_threads(Writer& w) {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[4096];
    for (;;) {
        // Called directly because opendir allocates, and the heap may be damaged after a crash.
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + off);
            if (d->d_name[0] >= '0' && d->d_name[0] <= '9') write_thread(w, d->d_name);
            off += d->d_reclen;
        }
    }
    close(fd);
}

}  // namespace

// Run this in normal operation, before any crash, because it uses stdio. It looks for the [stack]
// mapping that holds environ, so environ must still be at its startup place; setenv can move it to
// the heap.
void prepare_crash_dump() {
    executable_path();
    // The environment vector lies just above the argument vector at the top
    // of the main thread's stack, with their strings above both.
    const u64 env = reinterpret_cast<u64>(environ);
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long lo = 0, hi = 0;
        // If no line matches, both bounds stay 0 and secret() holds nothing back.
        if (std::sscanf(line, "%llx-%llx", &lo, &hi) == 2 && env >= lo && env < hi && std::strstr(line, "[stack]")) {
            g_secret_lo = env;
            g_secret_hi = hi;
        }
    }
    std::fclose(maps);
}

bool write_crash_dump(int fd, const CrashInfo& info, u64 time) {
    Writer w(fd);

    // The header is 32 bytes: magic at 0, version at 8, count at 12, time at 16, process at 24 and
    // thread at 28. read_crash_dump uses the same offsets.
    w.bytes(kMagic, 8);
    w.u32v(kVersion);
    w.u32v(0);  // record count, patched at the end
    w.u64v(time);
    w.u32v(static_cast<u32>(getpid()));
    w.u32v(info.thread_id);

    w.begin_record(kException);
    w.u32v(info.code);
    w.u32v(static_cast<u32>(info.signal));
    w.u32v(static_cast<u32>(info.si_code));
    w.u32v(info.access);
    w.u64v(info.fault_address);
    w.u64v(info.pc);
    w.end_record();

    if (info.context) {
        w.begin_record(kThreadContext);
        w.u32v(info.thread_id);
        w.u32v(0);
        for (unsigned i = 0; i < kGregs; ++i) w.u64v(static_cast<u64>(info.context->uc_mcontext.gregs[i]));
        u8 fx[512] = {};
        // fpregs can be null; the area then stays zero so that the record keeps its full size.
        if (info.context->uc_mcontext.fpregs) std::memcpy(fx, info.context->uc_mcontext.fpregs, sizeof fx);
        w.bytes(fx, sizeof fx);
        w.end_record();
    }
    write_memory_records(w, info);

    w.begin_record(kMaps);
    copy_file(w, "/proc/self/maps");
    w.end_record();

    w.begin_record(kModules);
    dl_iterate_phdr(add_module, &w);
    w.end_record();

    w.begin_record(kThreads);
    write_threads(w);
    w.end_record();

    w.begin_record(kText);
    w.bytes(info.text, info.text ? info.text_size : 0);
    w.end_record();

    // The count goes in last. A dump cut off among its records still says 0, and the reader
    // refuses it for the bytes after the header.
    w.patch32(12, w.records());
    w.flush();
    return w.ok();
}

bool CrashDump::read(u64 address, void* out, std::size_t size) const {
    // The range must lie inside one block; neighbours are not joined. Comparing the offset with
    // the bytes left avoids the overflow that address + size could have. With 64 bytes at 0x1000,
    // 8 bytes at 0x1038 fit (64 - 56 = 8) and at 0x1039 do not.
    for (const Memory& m : memory) {
        if (address >= m.address && address - m.address <= m.bytes.size() &&
            size <= m.bytes.size() - (address - m.address)) {
            std::memcpy(out, m.bytes.data() + (address - m.address), size);
            return true;
        }
    }
    return false;
}

namespace {

// Uses memcpy because fields may be unaligned. It checks no bounds, so the caller must first make
// sure that the bytes exist.
template <class T>
T get(const std::vector<u8>& v, std::size_t at) {
    T x{};
    std::memcpy(&x, v.data() + at, sizeof x);
    return x;
}

}  // namespace

Expected<CrashDump> read_crash_dump(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Error{"cannot read " + path};
    }
    const std::vector<u8> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < kHeaderBytes || std::memcmp(f.data(), kMagic, 8) != 0) {
        return Error{path + ": not a crash dump"};
    }
    CrashDump d;
    d.version = get<u32>(f, 8);
    if (d.version != kVersion) {
        return Error{path + ": crash dump version " + std::to_string(d.version) + " is not known"};
    }
    const u32 count = get<u32>(f, 12);
    d.time = get<u64>(f, 16);
    d.pid = get<u32>(f, 24);
    d.tid = get<u32>(f, 28);
    std::size_t at = kHeaderBytes;
    for (u32 i = 0; i < count; ++i) {
        if (f.size() - at < 16) {
            return Error{path + ": record " + std::to_string(i) + " is cut short"};
        }
        const u32 type = get<u32>(f, at);
        const u64 size = get<u64>(f, at + 8);
        // Compared with the bytes left, not as at + size, which a huge size could overflow.
        if (size > f.size() - at - 16) {
            return Error{path + ": record " + std::to_string(i) + " is cut short"};
        }
        CrashDump::Record r;
        r.type = type;
        r.payload.assign(f.begin() + static_cast<long>(at + 16), f.begin() + static_cast<long>(at + 16 + size));
        at += 16 + size;
        d.records.push_back(std::move(r));
    }
    if (at != f.size()) {
        return Error{path + ": bytes after the last record"};
    }
    for (const CrashDump::Record& r : d.records) {
        const std::vector<u8>& p = r.payload;
        switch (r.type) {
        case kException:
            // The first exception record wins, and extra payload bytes are ignored. The thread id
            // is not in the payload and comes from the header.
            if (p.size() >= 32 && !d.has_exception) {
                d.has_exception = true;
                d.exception.code = get<u32>(p, 0);
                d.exception.signal = static_cast<int>(get<u32>(p, 4));
                d.exception.si_code = static_cast<int>(get<u32>(p, 8));
                d.exception.access = get<u32>(p, 12);
                d.exception.fault_address = get<u64>(p, 16);
                d.exception.pc = get<u64>(p, 24);
                d.exception.thread_id = d.tid;
            }
            break;
        case kThreadContext:
            if (p.size() >= 8 + 8 * kGregs + 512 && !d.has_context) {
                d.has_context = true;
                d.context_tid = get<u32>(p, 0);
                for (unsigned i = 0; i < kGregs; ++i) d.gregs[i] = get<u64>(p, 8 + 8 * i);
                d.fxsave.assign(p.begin() + 8 + 8 * kGregs, p.begin() + 8 + 8 * kGregs + 512);
            }
            break;
        case kMemory:
            if (p.size() >= 8) d.memory.push_back({get<u64>(p, 0), std::vector<u8>(p.begin() + 8, p.end())});
            break;
        case kMaps: d.maps.assign(p.begin(), p.end()); break;
        case kModules:
            for (std::size_t o = 0; p.size() - o >= 32;) {
                CrashDump::Module m;
                m.bias = get<u64>(p, o);
                m.start = get<u64>(p, o + 8);
                m.end = get<u64>(p, o + 16);
                const u32 id_size = get<u32>(p, o + 24), path_size = get<u32>(p, o + 28);
                // Widened to 64 bits so that the sum of two 32-bit sizes cannot wrap. The break
                // leaves only the loop, so modules read before a damaged entry are kept.
                if (p.size() - o - 32 < u64{id_size} + path_size) break;
                m.build_id.assign(p.begin() + static_cast<long>(o + 32),
                                  p.begin() + static_cast<long>(o + 32 + id_size));
                m.path.assign(p.begin() + static_cast<long>(o + 32 + id_size),
                              p.begin() + static_cast<long>(o + 32 + id_size + path_size));
                o += 32 + id_size + path_size;
                d.modules.push_back(std::move(m));
            }
            break;
        case kThreads:
            // An entry is 4 + 4 + 16 + 3 x 8 = 48 bytes, as write_thread lays it out; a shorter
            // remainder is ignored.
            for (std::size_t o = 0; p.size() - o >= 48; o += 48) {
                CrashDump::Thread t;
                t.id = get<u32>(p, o);
                t.state = static_cast<char>(get<u32>(p, o + 4));
                const char* name = reinterpret_cast<const char*>(p.data() + o + 8);
                t.name.assign(name, strnlen(name, 16));
                t.user = get<u64>(p, o + 24);
                t.system = get<u64>(p, o + 32);
                t.start = get<u64>(p, o + 40);
                d.threads.push_back(std::move(t));
            }
            break;
        case kText: d.text.assign(p.begin(), p.end()); break;
        default: break;  // newer record kinds are skipped
        }
    }
    return d;
}

}  // namespace quarl::platform
