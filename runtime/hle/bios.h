// The high-level BIOS: guest entry points behind the boot ROM's system-call
// vectors whose bodies are host functions, the system-information, font,
// flash and miscellaneous services, the GD-ROM drive service, and the boot
// that leaves the machine as the boot ROM would.
//
// One Bios exists per machine. The service entries reach it through
// Bios::live, set by the last install. Game thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "runtime/gdrom/disc.h"
#include "runtime/holly/intc.h"
#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/memory.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sh4/context.h"
#include "runtime/sh4/registry.h"
#include "runtime/types.h"

namespace quarl {
class System;
}

namespace quarl::hle {

// Vector words in low RAM and the entry points they hold.
inline constexpr u32 kVectorSysinfo = 0x8C0000B0;
inline constexpr u32 kVectorFont = 0x8C0000B4;
inline constexpr u32 kVectorFlashrom = 0x8C0000B8;
inline constexpr u32 kVectorGdrom = 0x8C0000BC;
inline constexpr u32 kVectorGdrom2 = 0x8C0000C0;
inline constexpr u32 kVectorSysmisc = 0x8C0000E0;
inline constexpr u32 kEntrySysinfo = 0x8C001000;
inline constexpr u32 kEntryFont = 0x8C001002;
inline constexpr u32 kEntryFlashrom = 0x8C001004;
inline constexpr u32 kEntryGdrom = 0x8C001006;
inline constexpr u32 kEntrySysmisc = 0x8C001008;
inline constexpr u32 kEntryGdrom2 = 0x8C00100A;

// Where system information is kept and the boot sectors land.
inline constexpr u32 kSysinfoBlock = 0x8C000068;
inline constexpr u32 kBootSectorArea = 0x8C008000;
inline constexpr u32 kBootSectors = 16;

// Holly interrupt of the drive.
inline constexpr unsigned kGdromInterrupt = 14;

// Cycle charges of the services.
inline constexpr u64 kServiceCycles = 100;
inline constexpr u64 kGdromCycles = 300;

// The service entries, each a sh4::EntryFn; syscall_gdrom serves both
// GD-ROM vectors. They throw std::logic_error when no Bios is installed.
void syscall_sysinfo(sh4::Context& ctx, Memory& mem);
void syscall_font(sh4::Context& ctx, Memory& mem);
void syscall_flashrom(sh4::Context& ctx, Memory& mem);
void syscall_gdrom(sh4::Context& ctx, Memory& mem);
void syscall_sysmisc(sh4::Context& ctx, Memory& mem);

// Six entry-only records: start and entry set, everything else 0.
extern const sh4::TranslatedFunction service_table[6];

// Delay of a timed read of n sectors, in cycles.
u64 gdrom_read_delay(u32 sectors);

class Bios {
public:
    // The drive behind the GD-ROM service; copied whole by checkpoints.
    struct DriveState {
        s32 status = 0;  // 0 idle, 1 queued or timed read running, 2 complete, 3 data phase, -1 error
        u32 command = 0;
        u32 params[4] = {};
        u32 result[4] = {};  // error code, 0, bytes transferred, more-to-fetch flag
        u32 request_id = 0;
        u32 next_request_id = 1;
        u32 read_lba = 0;
        u32 read_remaining = 0;  // sectors
        u32 read_total = 0;      // sectors
        u32 read_dest = 0;
        u32 mode[4] = {0, 3600, 25, 8};
        u32 callback = 0;
        u32 callback_arg = 0;
        u32 data_type[4] = {};
        u32 stream_lba = 0;
        u32 stream_offset = 0;     // bytes already taken from the current sector
        u32 stream_remaining = 0;  // bytes
        u32 stream_total = 0;      // bytes
        u32 pio_address = 0;
        u32 pio_size = 0;
        bool pio_requested = false;
        bool dma_end_pending = false;

        bool operator==(const DriveState&) const = default;
    };
    static_assert(std::is_trivially_copyable_v<DriveState>);

    struct CheckpointData {
        std::shared_ptr<const int> identity;
        u64 media_generation = 0;
        const gdrom::Disc* disc = nullptr;
        DriveState drive;

        bool operator==(const CheckpointData&) const = default;
    };

    // Bytes charged to a machine checkpoint for one record.
    static constexpr u64 kCheckpointBytes = 232;

    // Takes the machine parts it serves; registers the "gdrom-hle" event.
    Bios(sh4::Context& cpu, mem::VlMemory& memory, sched::Scheduler& scheduler, holly::Intc& intc);
    // The same, with the parts of a whole machine.
    explicit Bios(System& system);
    ~Bios();
    Bios(const Bios&) = delete;
    Bios& operator=(const Bios&) = delete;

    // Makes this the live Bios, registers the service entries once per
    // process, synthesises a formatted flash when it holds no system record,
    // writes the vectors and resets the drive.
    void install();
    // Fills low RAM, installs, sets the CPU up as the boot ROM leaves it,
    // writes the system-information block and loads the boot sectors.
    void boot(u32 entry_pc);

    // The services on a context set up as a title calls them.
    void sysinfo(sh4::Context& ctx, Memory& mem);
    void font(sh4::Context& ctx, Memory& mem);
    void flashrom(sh4::Context& ctx, Memory& mem);
    void gdrom(sh4::Context& ctx, Memory& mem);
    void sysmisc(sh4::Context& ctx, Memory& mem);

    // The "gdrom-hle" callback: up to five sectors of the timed read.
    void timed_read_step();

    // Refused with std::logic_error inside a scheduler callback; validate
    // also refuses (std::invalid_argument) a record of another Bios, disc or
    // media generation. restore validates first and changes nothing when
    // that fails.
    std::shared_ptr<const CheckpointData> checkpoint() const;
    void validate_checkpoint(const std::shared_ptr<const CheckpointData>& cp) const;
    void restore(const std::shared_ptr<const CheckpointData>& cp);
    static u64 checkpoint_size(const std::shared_ptr<const CheckpointData>& cp) { return cp ? kCheckpointBytes : 0; }
    static u64 checkpoint_size(const CheckpointData&) { return kCheckpointBytes; }

    // The refusals of checkpoint and validate_checkpoint.
    void check_capture() const;
    void check_restore(const CheckpointData* cp) const;
    // The drive comes back; the rest of the record only has to match.
    template <class Self, class Record, class Io>
    static void state(Self& bios, Record& r, Io& io) {
        io.key("identity", bios.identity, r.identity);
        io.key("media generation", bios.media_generation, r.media_generation);
        io.key("disc", bios.disc, r.disc);
        io("drive", bios.drive, r.drive);
    }

    // The end-of-run report's lines: the service calls by name, the sectors read.
    std::string report() const;

    // Writes 2048 bytes of sector data at a guest address: a straight copy
    // into main RAM when nothing observes stores, else 512 32-bit stores.
    void write_sector(Memory& mem, u32 address, const u8* data);

    std::map<std::string, u64> syscall_counts;
    u64 sectors_read = 0;
    std::shared_ptr<const int> identity;
    u64 media_generation = 0;
    u8 record_byte3 = 1;
    u8 region = 1;
    u8 record_byte4 = 0;
    DriveState drive;
    sh4::Context& cpu;
    mem::VlMemory& memory;
    sched::Scheduler& scheduler;
    holly::Intc& intc;
    u8* flash;
    gdrom::Disc* disc = nullptr;
    int event_id = -1;

    static inline Bios* live = nullptr;

private:
    enum class TransferKind { pio, dma };

    void count(const char* key) { ++syscall_counts[key]; }
    void catch_up(const sh4::Context& ctx);
    void run_command(sh4::Context& ctx, Memory& mem);
    bool stream_transfer(sh4::Context& ctx, Memory& mem, u32 address, u32 size, TransferKind kind);
    void trace(Memory& mem, u32 fn, u32 r4, u32 r5, u32 r0) const;
};

}  // namespace quarl::hle
