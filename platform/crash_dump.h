// The crash dump file: the state of a crashed process, written from the
// crash handler (signal-safe: no allocation, only system calls), and its
// reader.
//
// Layout, little-endian: a 32-byte header
//   "QRLCRASH", u32 version (1), u32 record count, u64 time (seconds since
//   1970), u32 process id, u32 faulting thread id,
// then records {u32 type, u32 0, u64 payload size, payload}:
//   kException       u32 code, s32 signal, s32 si_code, u32 access
//                    (0 read, 1 write, ~0 none), u64 fault address, u64 pc
//   kThreadContext   u32 thread id, u32 0, 23 u64 general registers (the
//                    order of ucontext's gregs), 512-byte FXSAVE area
//   kMemory          u64 address, the bytes from there
//   kMaps            the text of /proc/self/maps
//   kModules         per module: u64 load bias, u64 start, u64 end,
//                    u32 build-id size, u32 path size, build id, path
//   kThreads         per thread: u32 id, u32 state letter, 16 bytes name,
//                    u64 user, system and start time (clock ticks)
//   kText            the report as written to standard error
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/types.h"

namespace quarl::platform {

namespace crash_dump {

inline constexpr char kMagic[8] = {'Q', 'R', 'L', 'C', 'R', 'A', 'S', 'H'};
inline constexpr u32 kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr u32 kAccessNone = 0xFFFFFFFFu;
inline constexpr unsigned kGregs = 23;
// Stack taken from the faulting thread, and the blocks around addresses
// that registers and stack words point at.
inline constexpr u64 kStackBytes = 256 * 1024;
inline constexpr u64 kBelowStackPointer = 128;
inline constexpr unsigned kReferencedBlocks = 64;
inline constexpr u64 kReferencedBlockBytes = 256;

enum RecordType : u32 {
    kException = 1,
    kThreadContext = 2,
    kMemory = 3,
    kMaps = 4,
    kModules = 5,
    kThreads = 6,
    kText = 7,
};

}  // namespace crash_dump

struct CrashInfo {
    u32 code = 0;
    int signal = 0;
    int si_code = 0;
    u32 access = crash_dump::kAccessNone;
    u64 fault_address = 0;
    u64 pc = 0;
    u32 thread_id = 0;
    const ucontext_t* context = nullptr;  // may be null
    const char* text = nullptr;
    std::size_t text_size = 0;
};

// Notes, once at start-up, what the dump must leave out: the main thread's
// arguments and environment, which sit at the top of its stack.
void prepare_crash_dump();

// Writes the dump into fd (a new, empty file). Signal-safe. False when a
// write failed; the file is then incomplete.
bool write_crash_dump(int fd, const CrashInfo& info, u64 time);

// The reader, for tests and tools.
struct CrashDump {
    struct Record {
        u32 type = 0;
        std::vector<u8> payload;
    };
    struct Memory {
        u64 address = 0;
        std::vector<u8> bytes;
    };
    struct Module {
        u64 bias = 0, start = 0, end = 0;
        std::vector<u8> build_id;
        std::string path;
    };
    struct Thread {
        u32 id = 0;
        char state = 0;
        std::string name;
        u64 user = 0, system = 0, start = 0;
    };

    u32 version = 0;
    u64 time = 0;
    u32 pid = 0;
    u32 tid = 0;
    std::vector<Record> records;

    // Decoded records (the first of each kind; every memory block).
    bool has_exception = false;
    CrashInfo exception;  // context and text stay null
    bool has_context = false;
    u32 context_tid = 0;
    u64 gregs[crash_dump::kGregs] = {};
    std::vector<u8> fxsave;
    std::vector<Memory> memory;
    std::string maps;
    std::vector<Module> modules;
    std::vector<Thread> threads;
    std::string text;

    // The bytes at [address, address + size) when one memory block holds them.
    bool read(u64 address, void* out, std::size_t size) const;
};

Expected<CrashDump> read_crash_dump(const std::string& path);

}  // namespace quarl::platform
