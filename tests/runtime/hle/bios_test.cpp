// The BIOS on the real memory map, scheduler and interrupt controllers:
// install, boot, the service selectors, statistics and checkpoints.
#include <gtest/gtest.h>

#include <cfenv>
#include <stdexcept>
#include <xmmintrin.h>

#include "runtime/hle/flash_image.h"
#include "runtime/sh4/registry.h"
#include "runtime/system/system.h"
#include "tests/runtime/hle/bios_rig.h"

namespace quarl::hle::test {
namespace {

// Each test builds a Rig, or a whole System, sets fields on its Bios and then drives it either
// directly, through install, boot and checkpoint, or as a guest would, through Rig::call_vector.
// That helper loads the argument registers and jumps to the address held in a vector word, so
// install or boot must have filled those words first. Results are read back from registers, guest
// RAM, flash and the per-service counters. The service entry points are shared by the whole
// process and act on Bios::live, so the order in which machines are installed and destroyed
// matters.
constexpr u32 kMinus1 = 0xFFFFFFFFu;

// Restores the host floating-point mode that boot changes.
struct FpModeGuard {
    // Both values are kept because fegetround reports only the rounding direction, while MXCSR
    // also holds the flush-to-zero and denormals-are-zero bits that boot sets.
    FpModeGuard() : round(std::fegetround()), csr(_mm_getcsr()) {}
    ~FpModeGuard() {
        std::fesetround(round);
        // Written last, so that the whole saved MXCSR, rounding bits included, is what remains.
        // Without this, later tests in the process would run with denormals flushed.
        _mm_setcsr(csr);
    }
    int round;
    unsigned csr;
};

TEST(Bios, BootStateWithoutDisc) {
    FpModeGuard fp;
    Rig r;
    // Fills 128 KB with a value that boot does not write, so the checks below can tell the 64 KB
    // it clears from the memory above. The nonzero R3 and cycle count likewise prove that boot
    // resets them.
    std::memset(r.ram(0x8C000000), 0x11, 0x20000);
    r.cpu.r[3] = 77;
    r.cpu.cycles = 5000;
    r.bios.boot(0x8C010000);

    const sh4::Context& c = r.cpu;
    const u32 regs[16] = {0xAC0005D8, 9, 0xAC00940C, 0, 0xAC008300, 0xF4000000, 0xF4002000, 0x70,
                          0,          0, 0,          0, 0,          0,          0,          0x8C00F400};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(c.r[i], regs[i]) << "r" << i;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.r_bank[i], 0u);
    EXPECT_EQ(c.pc, 0x8C010000u);
    EXPECT_EQ(c.pr, 0xAC00043Cu);
    EXPECT_EQ(c.gbr, 0x8C000000u);
    EXPECT_EQ(c.vbr, 0x8C000000u);
    EXPECT_EQ(c.ssr, 0x40000001u);
    EXPECT_EQ(c.spc, 0x8C000776u);
    EXPECT_EQ(c.sgr, 0x8D000000u);
    EXPECT_EQ(c.dbr, 0x8C000010u);
    // SR is put together from the context, where T lives in a field of its own. 0x400000F1 is
    // privileged mode (bit 30), interrupt mask 15 (bits 4 to 7) and T set.
    EXPECT_EQ(sh4::get_sr(c), 0x400000F1u);
    EXPECT_EQ(c.t, 1u);
    // DN (bit 18) flushes denormals and RM = 1 rounds towards zero. The host has to run in the
    // same mode, hence the two host checks below.
    EXPECT_EQ(c.fpscr, 0x00040001u);
    EXPECT_EQ(c.cycles, 0u);  // the boot's own system-information call is not charged
    EXPECT_EQ(c.cycle_limit, 0u);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    // 0x8000 is flush-to-zero for results and 0x0040 is denormals-are-zero for operands.
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);

    // Low RAM: 0xFF except the vectors and the 24-byte block; beyond 64 KB untouched.
    const u32 vectors[][2] = {{0x8C0000B0, 0x8C001000}, {0x8C0000B4, 0x8C001002}, {0x8C0000B8, 0x8C001004},
                              {0x8C0000BC, 0x8C001006}, {0x8C0000C0, 0x8C00100A}, {0x8C0000E0, 0x8C001008}};
    for (auto& v : vectors) EXPECT_EQ(r.rd32(v[0]), v[1]) << std::hex << v[0];
    const u8* flash = r.mem.flash.get();
    for (u32 i = 0; i < 24; ++i) {
        // The block is joined from two places in flash: 8 bytes from 0x1A056, then 5 from 0x1A000,
        // then 11 zeros. The five digits therefore start at 0x8C000068 + 8 = 0x8C000070, where the
        // next check reads them.
        const u8 want = i < 8 ? flash[0x1A056 + i] : i < 13 ? flash[0x1A000 + i - 8] : 0;
        EXPECT_EQ(r.rd8(0x8C000068 + i), want) << i;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.ram(0x8C000070)), 5), "00110");
    for (u32 a = 0x8C000000; a < 0x8C010000; ++a) {
        // Skips the bytes checked above: the 24-byte block, five vectors in a row from 0xB0 to
        // 0xC3, and the single one at 0xE0.
        if ((a >= 0x8C000068 && a < 0x8C000080) || (a >= 0x8C0000B0 && a < 0x8C0000C4) ||
            (a >= 0x8C0000E0 && a < 0x8C0000E4))
            continue;
        ASSERT_EQ(r.rd8(a), 0xFF) << std::hex << a;
    }
    EXPECT_EQ(r.rd8(0x8C010000), 0x11);
    // Boot makes one system-information call itself, which is counted although its cycles are not
    // charged.
    EXPECT_EQ(r.bios.syscall_counts.at("sysinfo"), 1u);
}

TEST(Bios, BootLoadsSixteenBootSectors) {
    FpModeGuard fp;
    Rig r;
    PatternDisc disc(gd_tracks());
    r.bios.disc = &disc;
    ::testing::internal::CaptureStderr();
    r.bios.boot(0x8C010000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The high-density track starts at LBA 45000, so sector s lands at 0x8C008000 + s * 2048.
    // Sixteen sectors fill 32 KB and end exactly at 0x8C010000, the entry address. A step of 97
    // samples 22 bytes of each sector.
    for (u32 s = 0; s < 16; ++s)
        for (u32 i = 0; i < 2048; i += 97)
            ASSERT_EQ(r.rd8(0x8C008000 + s * 2048 + i), PatternDisc::byte(45000 + s, i)) << s << " " << i;
    // Sectors loaded by boot stay out of the read statistics.
    EXPECT_EQ(r.bios.sectors_read, 0u);
}

TEST(Bios, BootLoadStopsAtFirstFailedRead) {
    FpModeGuard fp;
    Rig r;
    PatternDisc disc(gd_tracks());
    // Two bad sectors, but the expected output names only the first, which proves that loading
    // stops there instead of skipping ahead.
    disc.failing = {45006, 45010};
    disc.path = "damaged.gdi";
    r.bios.disc = &disc;
    ::testing::internal::CaptureStderr();
    r.bios.boot(0x8C010000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "disc: cannot read boot sector 6 (LBA 45006) of damaged.gdi\n");
    EXPECT_EQ(r.rd8(0x8C008000 + 5 * 2048), PatternDisc::byte(45005, 0));
    // From sector 6 on, the area still holds the 0xFF fill, so boot clears low RAM before it loads
    // and a failed read leaves no partial data.
    for (u32 a = 0x8C008000 + 6 * 2048; a < 0x8C010000; ++a) ASSERT_EQ(r.rd8(a), 0xFF) << std::hex << a;
}

TEST(Bios, BootWithoutBootTrackLoadsNothing) {
    FpModeGuard fp;
    Rig r;
    // The only track is audio, so there is nothing to boot from. The vectors must be set up all
    // the same.
    PatternDisc disc({{1, 0, 500, 2352, false}});
    r.bios.disc = &disc;
    r.bios.boot(0x8C010000);
    EXPECT_EQ(r.rd8(0x8C008000), 0xFF);
    EXPECT_EQ(r.rd32(0x8C0000B0), 0x8C001000u);
}

TEST(Bios, InstallKeepsFormattedFlashAndSynthesizesOtherwise) {
    Rig r;
    u8* flash = r.mem.flash.get();
    // An image carrying the brand survives whole, whatever else it holds.
    std::memset(flash, 0x42, kFlashSize);
    // The brand fills bytes 5 to 15 of the 16-byte record at 0x1A000, after five digits. The 0x42
    // fill stands in the digit places too, so install must judge by the brand alone.
    std::memcpy(flash + 0x1A005, "Veloranth  ", 11);
    const std::vector<u8> kept(flash, flash + kFlashSize);
    r.bios.install();
    EXPECT_EQ(std::vector<u8>(flash, flash + kFlashSize), kept);

    // One without it (here one blank short) is replaced, using the digits.
    flash[0x1A00F] = 'x';
    r.bios.record_byte3 = 1;
    r.bios.region = 2;
    r.bios.record_byte4 = 1;
    r.bios.install();
    std::vector<u8> want(kFlashSize);
    // The template's zeros are overwritten from the arguments: region goes to digit 2,
    // record_byte3 to digit 3 and record_byte4 to digit 4, which gives 00211.
    flash_synthesize(want.data(), 1, 2, 1, "00000Veloranth  ");
    EXPECT_EQ(std::vector<u8>(flash, flash + kFlashSize), want);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(flash + 0x1A000), 16), "00211Veloranth  ");
}

TEST(Bios, ServiceEntriesRegisteredOnceAndFollowLiveBios) {
    Rig a;
    a.bios.install();
    a.bios.install();
    {
        Rig b;
        b.bios.install();
        EXPECT_EQ(Bios::live, &b.bios);
        std::size_t records = 0;
        // The registry is shared by the process, so three installs on two machines must still
        // leave one record for each of the six entry addresses. Records hold 0x0C addresses, while
        // the lookups below use the 0x8C form found in the vectors.
        for (const auto& f : sh4::translated_registry())
            if (f.start >= 0x0C001000 && f.start <= 0x0C00100A && f.entry != nullptr && f.end == 0) ++records;
        EXPECT_EQ(records, 6u);
        EXPECT_EQ(sh4::find_entry(0x8C00100A, nullptr), &syscall_gdrom);
        EXPECT_EQ(sh4::find_entry(0x8C001006, nullptr), &syscall_gdrom);
        b.call_vector(kVectorSysmisc);
        // Rig b was installed last, so the call is counted there and not on a.
        EXPECT_EQ(b.bios.syscall_counts.at("sysmisc"), 1u);
        EXPECT_EQ(a.bios.syscall_counts.count("sysmisc"), 0u);
    }
    // The last installed Bios is gone: a service call is a clear error.
    EXPECT_EQ(Bios::live, nullptr);
    // The vectors in a's RAM still point at the entries, but those act on Bios::live, which became
    // null when b was destroyed. Installing a again makes it live.
    EXPECT_THROW(a.call_vector(kVectorSysmisc), std::logic_error);
    a.bios.install();
    EXPECT_EQ(a.call_vector(kVectorSysmisc), 0x00C0BEBCu);
}

TEST(Bios, SysinfoFontMiscSelectors) {
    Rig r;
    r.bios.install();
    struct Case {
        u32 vector, r1, r4, r7;
        u32 r0;
    };
    // Columns are vector, R1, R4, R7 and the expected R0. The font service selects by R1, sysinfo
    // by R7 and sysmisc by R4.
    const Case cases[] = {
        {kVectorSysinfo, 0, 0, 3, 0x8C000068},
        {kVectorSysinfo, 0, 9, 2, 704},
        {kVectorSysinfo, 0, 10, 2, kMinus1},
        {kVectorSysinfo, 0, 0, 1, kMinus1},
        {kVectorSysinfo, 0, 0, 7, kMinus1},
        {kVectorFont, 0, 0, 0, 0xA0100020},
        {kVectorFont, 1, 0, 0, 0},
        {kVectorFont, 2, 0, 0, 0},
        {kVectorFont, 3, 0, 0, kMinus1},
        {kVectorSysmisc, 0, 0, 0, 0x00C0BEBC},
        {kVectorSysmisc, 0, 2, 0, kMinus1},
        {kVectorSysmisc, 0, 1, 0, 0},
        {kVectorSysmisc, 0, 9, 0, 0},
    };
    for (const Case& c : cases) {
        const u64 before = r.cpu.cycles;
        EXPECT_EQ(r.call_vector(c.vector, c.r4, 0, 0, c.r7, c.r1), c.r0) << std::hex << c.vector << " " << c.r4;
        // A call costs 100 cycles whether its selector is accepted or refused.
        EXPECT_EQ(r.cpu.cycles - before, 100u);
    }
    EXPECT_EQ(r.bios.syscall_counts.at("sysinfo"), 5u);
    // Only the R7 values 1 and 7 count as unknown. R7 = 2 with R4 = 10 also returns -1, but there
    // the selector is valid and the argument is not.
    EXPECT_EQ(r.bios.syscall_counts.at("sysinfo.unknown"), 2u);
    EXPECT_EQ(r.bios.syscall_counts.at("font"), 4u);
    EXPECT_EQ(r.bios.syscall_counts.at("sysmisc"), 4u);
    // R7 = 2 writes nothing; 0 writes the block.
    std::memset(r.ram(0x8C000068), 0xEE, 24);
    r.call_vector(kVectorSysinfo, 9, 0, 0, 2);
    EXPECT_EQ(r.rd8(0x8C000068), 0xEE);
    EXPECT_EQ(r.call_vector(kVectorSysinfo, 0, 0, 0, 0), 0u);
    // The last of the 24 bytes went from 0xEE to 0, so the block was written to its full length.
    EXPECT_EQ(r.rd8(0x8C000068 + 23), 0);

    PatternDisc disc(gd_tracks());
    r.bios.disc = &disc;
    // The same selector returned -1 in the table above, when no disc was attached.
    EXPECT_EQ(r.call_vector(kVectorSysmisc, 2), 0u);
}

TEST(Bios, FlashSelectors) {
    Rig r;
    r.bios.install();
    u8* flash = r.mem.flash.get();
    const u32 buf = 0x8C200000;

    // 0: partition offset and size.
    EXPECT_EQ(r.call_vector(kVectorFlashrom, 3, buf, 0, 0), 0u);
    EXPECT_EQ(r.rd32(buf), 0x10000u);
    EXPECT_EQ(r.rd32(buf + 4), 0x8000u);
    // A marker that shows refused partition numbers leave the caller's buffer alone.
    r.wr32(buf, 0xCAFE);
    EXPECT_EQ(r.call_vector(kVectorFlashrom, 5, buf, 0, 0), kMinus1);
    EXPECT_EQ(r.call_vector(kVectorFlashrom, kMinus1, buf, 0, 0), kMinus1);
    EXPECT_EQ(r.rd32(buf), 0xCAFEu);

    // 1: reads wrap past the end.
    for (u32 i = 0; i < 8; ++i) flash[(0x1FFFC + i) % kFlashSize] = static_cast<u8>(0xA0 + i);
    EXPECT_EQ(r.call_vector(kVectorFlashrom, 0x1FFFC, buf, 8, 1), 0u);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(r.rd8(buf + i), 0xA0 + i);

    // 2: writes only clear bits, wrap, and return the count.
    std::memset(flash + 0x1FFFE, 0xF0, 2);
    std::memset(flash, 0xF0, 2);
    // Flash ends up as old AND new: F0 & FF = F0, F0 & 0F = 00, F0 & 00 = 00, F0 & 3C = 30. The
    // last two bytes land at offsets 0 and 1.
    const u8 src[4] = {0xFF, 0x0F, 0x00, 0x3C};
    for (u32 i = 0; i < 4; ++i) sh4::write8(r.mem, buf + i, src[i]);
    EXPECT_EQ(r.call_vector(kVectorFlashrom, 0x1FFFE, buf, 4, 2), 4u);
    EXPECT_EQ(flash[0x1FFFE], 0xF0);
    EXPECT_EQ(flash[0x1FFFF], 0x00);
    EXPECT_EQ(flash[0], 0x00);
    EXPECT_EQ(flash[1], 0x30);
    EXPECT_EQ(r.call_vector(kVectorFlashrom, 0, buf, 0, 2), 0u);

    // 3: erase the partition holding an offset; an offset past them all fails.
    flash[0x18010] = 0;
    // 0x19FFF is the last byte of partition 1, which starts at 0x18000, so any offset inside a
    // partition selects all of it.
    EXPECT_EQ(r.call_vector(kVectorFlashrom, 0x19FFF, 0, 0, 3), 0u);
    EXPECT_EQ(flash[0x18010], 0xFF);
    EXPECT_EQ(flash[0x1A000], '0');  // partition 0 untouched
    EXPECT_EQ(r.call_vector(kVectorFlashrom, 0x20000, 0, 0, 3), kMinus1);
    EXPECT_EQ(r.call_vector(kVectorFlashrom, 0, 0, 0, 4), kMinus1);
    EXPECT_EQ(r.bios.syscall_counts.at("flashrom.unknown"), 1u);
    // All nine calls count, including the refused ones and the write of zero bytes.
    EXPECT_EQ(r.bios.syscall_counts.at("flashrom"), 9u);
}

TEST(Bios, StatisticsKeysInLexicalOrder) {
    Rig r;
    r.bios.install();
    r.call_vector(kVectorGdrom, 0, 0, 0, 3);
    r.call_vector(kVectorFont);
    r.call_vector(kVectorFlashrom, 0, 0, 0, 9);
    // R6 = -1 turns a call through the GD-ROM vector into a misc call, which is counted under its
    // own key.
    r.call_vector(kVectorGdrom, 0, 0, kMinus1, 0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.bios.syscall_counts) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"flashrom", "flashrom.unknown", "font", "gdrom", "misc"}));
}

TEST(Bios, CheckpointRefusalsAndRestore) {
    Rig r;
    // Both discs have the same tracks, so the refusal of the second one below cannot come from a
    // different layout.
    PatternDisc disc(gd_tracks()), other(gd_tracks());
    r.bios.disc = &disc;
    r.bios.install();
    r.bios.drive.status = 3;
    r.bios.drive.stream_remaining = 4096;
    r.bios.drive.pio_requested = true;
    r.bios.drive.dma_end_pending = true;
    r.bios.drive.mode[1] = 1234;
    const auto cp = r.bios.checkpoint();
    EXPECT_EQ(Bios::checkpoint_size(cp), 232u);
    EXPECT_EQ(Bios::checkpoint_size(nullptr), 0u);

    r.bios.drive = Bios::DriveState{};
    r.bios.sectors_read = 9;
    r.bios.restore(cp);
    EXPECT_EQ(r.bios.drive.status, 3);
    EXPECT_EQ(r.bios.drive.stream_remaining, 4096u);
    EXPECT_TRUE(r.bios.drive.pio_requested);
    EXPECT_TRUE(r.bios.drive.dma_end_pending);
    EXPECT_EQ(r.bios.drive.mode[1], 1234u);
    // The statistics are not part of the checkpoint, so restoring leaves the current count.
    EXPECT_EQ(r.bios.sectors_read, 9u);

    auto expect_mismatch = [&](const std::shared_ptr<const Bios::CheckpointData>& bad) {
        // The checkpoint carries status 3, so a status still 0 after the refusal shows that
        // restore checks the record before it changes the drive.
        r.bios.drive.status = 0;
        try {
            r.bios.restore(bad);
            ADD_FAILURE() << "restore accepted a mismatched record";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "disc checkpoint media/device mismatch");
        }
        EXPECT_EQ(r.bios.drive.status, 0);
    };
    expect_mismatch(nullptr);
    r.bios.media_generation += 1;
    expect_mismatch(cp);
    // Put back so that the next case fails for the disc alone.
    r.bios.media_generation -= 1;
    r.bios.disc = &other;
    expect_mismatch(cp);
    r.bios.disc = &disc;
    Rig r2;
    r2.bios.disc = &disc;
    // The disc is the same but the record comes from another Bios, which is refused too.
    expect_mismatch(r2.bios.checkpoint());

    // Inside a scheduler callback both directions are refused.
    const int ev = r.sched.add_event("probe", [&](u64, u64) {
        try {
            r.bios.checkpoint();
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "disc checkpoint inside device dispatch");
        }
        try {
            r.bios.validate_checkpoint(cp);
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "disc restore inside device dispatch");
        }
    });
    r.sched.schedule(ev, 10);
    r.sched.run_until(10);
    // The same record passes once the callback has returned, so the refusal depends only on being
    // inside a dispatch.
    EXPECT_NO_THROW(r.bios.validate_checkpoint(cp));
}

TEST(Bios, BuiltOnASystemServesThatMachine) {
    FpModeGuard fp;
    System system;
    const std::size_t events = system.scheduler.event_count();
    Bios bios(system);
    // Constructing a Bios registers exactly one scheduler event, before any install or boot.
    EXPECT_EQ(system.scheduler.event_count(), events + 1);
    EXPECT_EQ(system.scheduler.events.back().name, "gdrom-hle");
    EXPECT_EQ(bios.flash, system.memory.flash.get());
    bios.boot(0x8C010000);
    EXPECT_EQ(system.cpu.vbr, 0x8C000000u);
    EXPECT_EQ(system.cpu.r[15], 0x8C00F400u);
}

}  // namespace
}  // namespace quarl::hle::test
