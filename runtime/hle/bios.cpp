/*
 * Answers guest system calls with host functions and brings the machine to the state a title
 * expects at its start. The vector words written into low RAM hold entry addresses, service_table
 * ties each of those addresses to a plain function, and that function forwards to the Bios last
 * installed. A service picks its operation from a register, charges cycles to the caller's
 * context, counts the call and leaves its result in R0. boot runs install itself, and disc has to
 * be set beforehand for the boot sectors to be loaded.
 */
#include "runtime/hle/bios.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "runtime/hle/flash_image.h"
#include "runtime/sh4/mem_access.h"
#include "runtime/system/system.h"

namespace quarl::hle {

namespace {

// The pointer is null before the first install and again once the live Bios is destroyed, so a
// guest call at either time ends in an exception instead of a null dereference.
Bios& live_bios() {
    if (Bios::live == nullptr) throw std::logic_error("BIOS service called with no BIOS installed");
    return *Bios::live;
}

// Reaches exactly to the end of the boot sector area: 0x8000 + 16 * 2048 = 0x10000. The vectors
// and the system-information block lie inside it too.
constexpr u32 kRamFillBytes = 0x10000;

struct Vector {
    u32 word;
    u32 entry;
};
constexpr Vector kVectors[6] = {
    {kVectorSysinfo, kEntrySysinfo}, {kVectorFont, kEntryFont},     {kVectorFlashrom, kEntryFlashrom},
    {kVectorGdrom, kEntryGdrom},     {kVectorGdrom2, kEntryGdrom2}, {kVectorSysmisc, kEntrySysmisc},
};

constexpr u32 kMinusOne = 0xFFFFFFFFu;

}  // namespace

// The table holds bare function pointers with no object, so each entry looks up the live Bios at
// call time. A later install therefore takes over without registering again.
void syscall_sysinfo(sh4::Context& ctx, Memory& mem) { live_bios().sysinfo(ctx, mem); }
void syscall_font(sh4::Context& ctx, Memory& mem) { live_bios().font(ctx, mem); }
void syscall_flashrom(sh4::Context& ctx, Memory& mem) { live_bios().flashrom(ctx, mem); }
void syscall_gdrom(sh4::Context& ctx, Memory& mem) { live_bios().gdrom(ctx, mem); }
void syscall_sysmisc(sh4::Context& ctx, Memory& mem) { live_bios().sysmisc(ctx, mem); }

// Both GD-ROM entries lead to syscall_gdrom, so the handler does not depend on which vector the
// title used.
const sh4::TranslatedFunction service_table[6] = {
    {kEntrySysinfo, 0, syscall_sysinfo, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {kEntryFont, 0, syscall_font, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {kEntryFlashrom, 0, syscall_flashrom, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {kEntryGdrom, 0, syscall_gdrom, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {kEntrySysmisc, 0, syscall_sysmisc, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {kEntryGdrom2, 0, syscall_gdrom, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
};

// identity matters by its address, not its value: every Bios allocates its own, and checkpoints
// share ownership of it, so the address cannot be reused while a record is alive. flash is
// borrowed from memory, which must outlive this object.
Bios::Bios(sh4::Context& cpu, mem::VlMemory& memory, sched::Scheduler& scheduler, holly::Intc& intc)
    : identity(std::make_shared<const int>(0)),
      cpu(cpu),
      memory(memory),
      scheduler(scheduler),
      intc(intc),
      flash(memory.flash.get()) {
    event_id = scheduler.add_event("gdrom-hle", [this](u64, u64) { timed_read_step(); });
}

Bios::Bios(System& system) : Bios(system.cpu, system.memory, system.scheduler, system.holly_intc) {}

Bios::~Bios() {
    // A Bios installed later may already be live; destroying an older one must not unhook it.
    if (live == this) live = nullptr;
}

void Bios::install() {
    live = this;
    // The records name no Bios, so one registration serves each instance in the process.
    static bool registered = false;
    if (!registered) {
        sh4::register_translated(service_table, 6);
        registered = true;
    }
    // Compares bytes 5 to 15 of the 16-byte record. Bytes 2 to 4 hold digits that vary with the
    // settings, so they cannot take part. A match keeps the flash contents; a mismatch rewrites
    // the whole image.
    if (std::memcmp(flash + kSystemRecordOffset + 5, kFlashBrand, 11) != 0)
        flash_synthesize(flash, record_byte3, region, record_byte4, kSystemRecordTemplate);
    for (const Vector& v : kVectors) sh4::write32(memory, v.word, v.entry);
    // Request numbering starts again at 1; the call counts and sectors_read are kept.
    drive = DriveState{};
}

void Bios::boot(u32 entry_pc) {
    // Has to come before install, because the fill covers the vector words that install writes.
    std::memset(memory.main_ram.get(), 0xFF, kRamFillBytes);
    install();

    // Registers not set below stay 0. The clear must precede set_sr, set_fpscr and
    // set_cycle_limit, or it would undo them.
    std::memset(&cpu, 0, sizeof cpu);
    cpu.r[0] = 0xAC0005D8;
    cpu.r[1] = 9;
    cpu.r[2] = 0xAC00940C;
    cpu.r[4] = 0xAC008300;
    cpu.r[5] = 0xF4000000;
    cpu.r[6] = 0xF4002000;
    cpu.r[7] = 0x70;
    cpu.r[15] = 0x8C00F400;
    cpu.pc = entry_pc;
    cpu.pr = 0xAC00043C;
    cpu.gbr = 0x8C000000;
    cpu.vbr = 0x8C000000;
    cpu.ssr = 0x40000001;
    cpu.spc = 0x8C000776;
    cpu.sgr = 0x8D000000;
    cpu.dbr = 0x8C000010;
    sh4::set_sr(cpu, 0x400000F1);
    sh4::set_fpscr(cpu, 0x00040001);
    sh4::set_cycle_limit(cpu, 0);
    // set_fpscr maps RM = 1 to toward zero and DN to flushing, as wanted.

    sh4::Context scratch = cpu;
    // Function 0 writes the system-information block. Running it on a copy keeps the boot values
    // of R0 and R7 and the cycle count in cpu intact, though the call still shows up in the
    // report.
    scratch.r[7] = 0;
    sysinfo(scratch, memory);

    if (disc == nullptr) return;
    const gdrom::Track* boot_track = disc->boot_data_track();
    if (boot_track == nullptr) return;
    u8 sector[gdrom::kUserDataBytes];
    for (u32 i = 0; i < kBootSectors; ++i) {
        const u32 lba = boot_track->start_lba + i;
        if (!disc->read_user_data(lba, sector)) {
            // The title would start from whatever the fill left there.
            std::fprintf(stderr, "disc: cannot read boot sector %u (LBA %u) of %s\n", i, lba, disc->path.c_str());
            // Sectors already copied stay in RAM and later ones are not attempted; boot still
            // returns normally with the CPU set up.
            break;
        }
        write_sector(memory, kBootSectorArea + gdrom::kUserDataBytes * i, sector);
    }
}

// R7 selects the function. Function 0 builds a 24-byte block from 8 bytes at flash 0x1A056, 5
// bytes at 0x1A000 and 11 zeros; index 12, for example, takes flash byte 0x1A004.
void Bios::sysinfo(sh4::Context& ctx, Memory& mem) {
    ctx.cycles += kServiceCycles;
    count("sysinfo");
    switch (ctx.r[7]) {
    case 0:
        for (u32 i = 0; i < 24; ++i) {
            u8 b = 0;
            if (i < 8)
                b = flash[0x1A056 + i];
            else if (i < 13)
                b = flash[0x1A000 + (i - 8)];
            sh4::write8(mem, kSysinfoBlock + i, b);
        }
        ctx.r[0] = 0;
        return;
    // R4 is compared unsigned, so a negative value counts as too large and is refused.
    case 2: ctx.r[0] = ctx.r[4] <= 9 ? 704 : kMinusOne; return;
    case 3: ctx.r[0] = kSysinfoBlock; return;
    default:
        // Counted in addition to "sysinfo", so the report shows how many of those calls were not
        // understood.
        count("sysinfo.unknown");
        ctx.r[0] = kMinusOne;
        return;
    }
}

// The selector is R1 here, not R7 as in sysinfo and flashrom.
void Bios::font(sh4::Context& ctx, Memory&) {
    ctx.cycles += kServiceCycles;
    count("font");
    switch (ctx.r[1]) {
    case 0: ctx.r[0] = 0xA0100020; return;
    case 1:
    case 2: ctx.r[0] = 0; return;
    default: ctx.r[0] = kMinusOne; return;
    }
}

void Bios::flashrom(sh4::Context& ctx, Memory& mem) {
    ctx.cycles += kServiceCycles;
    count("flashrom");
    const u32 r4 = ctx.r[4], r5 = ctx.r[5], r6 = ctx.r[6];
    switch (ctx.r[7]) {
    case 0: {
        u32 offset = 0, size = 0;
        // R4 is taken as a signed partition number.
        if (!flash_partition_info(static_cast<int>(static_cast<s32>(r4)), offset, size)) {
            ctx.r[0] = kMinusOne;
            return;
        }
        // Two words go to the guest, offset then size: partition 2 gives 0x1C000 and 0x4000.
        // Nothing is stored for a bad partition number.
        sh4::write32(mem, r5, offset);
        sh4::write32(mem, r5 + 4, size);
        ctx.r[0] = 0;
        return;
    }
    case 1:
        // The modulo keeps the index inside the image whatever R4 holds; a read running past the
        // end continues at offset 0.
        for (u32 i = 0; i < r6; ++i) sh4::write8(mem, r5 + i, flash[(r4 + i) % kFlashSize]);
        ctx.r[0] = 0;
        return;
    case 2:
        // Programming flash can only clear bits.
        for (u32 i = 0; i < r6; ++i) flash[(r4 + i) % kFlashSize] &= sh4::read8(mem, r5 + i);
        // Success is the byte count here, whereas a read returns 0. Bits that could not be set are
        // not reported.
        ctx.r[0] = r6;
        return;
    case 3: {
        bool erased = false;
        for (int p = 0; p < 5; ++p) {
            u32 offset = 0, size = 0;
            flash_partition_info(p, offset, size);
            // R4 is a byte offset in flash, and the whole partition around it is erased: 0x1B000 -
            // 0x1A000 = 0x1000 is below 0x2000, so partition 0 goes. Partitions do not overlap, so
            // at most one matches.
            if (r4 >= offset && r4 - offset < size) {
                flash_erase_partition(flash, p);
                erased = true;
            }
        }
        ctx.r[0] = erased ? 0 : kMinusOne;
        return;
    }
    default:
        count("flashrom.unknown");
        ctx.r[0] = kMinusOne;
        return;
    }
}

void Bios::sysmisc(sh4::Context& ctx, Memory&) {
    ctx.cycles += kServiceCycles;
    count("sysmisc");
    switch (ctx.r[4]) {
    case 0: ctx.r[0] = 0x00C0BEBC; return;
    case 2: ctx.r[0] = disc != nullptr ? 0 : kMinusOne; return;
    // Unknown functions succeed here, unlike in the other services of this file that return -1.
    default: ctx.r[0] = 0; return;
    }
}

void Bios::write_sector(Memory& mem, u32 address, const u8* data) {
    const u32 offset = address & 0xFFFFFFu;
    // Journaling records every store for rollback, so a copy it cannot see
    // would be lost to it as much as to tracing and the watch.
    const bool observed = memory.tracing || memory.watch_active() || memory.journaling;
    // Bits 26 to 28 select the memory area, so 0x8C008000 and 0xAC008000 both give 3. A sector
    // that would run over the end of RAM takes the store loop instead.
    if (((address >> 26) & 7u) == 3 && offset + gdrom::kUserDataBytes <= mem::VlMemory::main_ram_size && !observed) {
        std::memcpy(memory.main_ram.get() + offset, data, gdrom::kUserDataBytes);
        return;
    }
    for (u32 i = 0; i < gdrom::kUserDataBytes; i += 4) {
        u32 word;
        // memcpy because data need not be aligned for a 32-bit load.
        std::memcpy(&word, data + i, 4);
        sh4::write32(mem, address + i, word);
    }
}

void Bios::check_capture() const {
    if (scheduler.depth != 0) throw std::logic_error("disc checkpoint inside device dispatch");
}

void Bios::check_restore(const CheckpointData* cp) const {
    if (scheduler.depth != 0) throw std::logic_error("disc restore inside device dispatch");
    // The null test comes first since the others dereference cp. The disc is compared by address,
    // not by content.
    if (!cp || cp->identity != identity || cp->media_generation != media_generation || cp->disc != disc)
        throw std::invalid_argument("disc checkpoint media/device mismatch");
}

std::shared_ptr<const Bios::CheckpointData> Bios::checkpoint() const { return mem::StatePart<Bios>::save_state(*this); }

void Bios::validate_checkpoint(const std::shared_ptr<const CheckpointData>& cp) const { check_restore(cp.get()); }

void Bios::restore(const std::shared_ptr<const CheckpointData>& cp) {
    check_restore(cp.get());
    // Dereferencing cp is valid only because check_restore has refused null.
    mem::StatePart<Bios>::load_state(*this, *cp);
}

std::string Bios::report() const {
    std::string text = "syscalls:";
    char line[96];
    // The map iterates in name order, so the line does not depend on which service was called
    // first.
    for (const auto& [name, count] : syscall_counts) {
        std::snprintf(line, sizeof line, " %s=%llu", name.c_str(), static_cast<unsigned long long>(count));
        text += line;
    }
    std::snprintf(line, sizeof line, "\nGD-ROM sectors read: %llu\n", static_cast<unsigned long long>(sectors_read));
    return text + line;
}

}  // namespace quarl::hle
