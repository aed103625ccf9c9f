// A translated guest program boots through Bios::boot, reads its system
// information, reads and writes flash, and reads files off a GDI and a CHD
// image through the GD-ROM service, polling as a title does.
#include <gtest/gtest.h>

#include <cfenv>
#include <memory>
#include <string>
#include <xmmintrin.h>

#include "runtime/gdrom/iso9660.h"
#include "tests/runtime/gdrom/fixture_data.h"
#include "tests/runtime/hle/bios_rig.h"
#include "tools/translator/image.h"

namespace quarl::hle::test {
namespace {

constexpr u32 kIn = 0x8C300000;
constexpr u32 kOut = 0x8C300100;

struct FpModeGuard {
    FpModeGuard() : round(std::fegetround()), csr(_mm_getcsr()) {}
    ~FpModeGuard() {
        std::fesetround(round);
        _mm_setcsr(csr);
    }
    int round;
    unsigned csr;
};

const gdrom::IsoEntry* find(const std::vector<gdrom::IsoEntry>& entries, const std::string& path) {
    for (const auto& e : entries)
        if (e.path == path || e.path == "/" + path) return &e;
    return nullptr;
}

std::vector<u8> tree_file(const std::string& path) {
    for (const auto& f : fixture::tree_files())
        if (f.path == path) return fixture::file_bytes(f);
    return {};
}

class GuestProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(GuestProgram, BootsAndUsesTheServices) {
    FpModeGuard fp;
    std::string error;
    auto opened = gdrom::open_disc(std::string(GDROM_FIXTURES) + "/" + GetParam());
    ASSERT_TRUE(opened) << opened.error().message;
    std::unique_ptr<gdrom::Disc> disc = std::move(opened).value();
    std::vector<gdrom::IsoEntry> entries;
    ASSERT_TRUE(gdrom::list_iso9660(*disc, entries));
    const gdrom::IsoEntry* boot_file = find(entries, "1ST_READ.BIN");
    const gdrom::IsoEntry* data_file = find(entries, "DATA/B.BIN");
    ASSERT_TRUE(boot_file && data_file);
    const u32 boot_sectors = (boot_file->size + 2047) / 2048;
    const u32 data_sectors = (data_file->size + 2047) / 2048;

    xlat::Image image;
    ASSERT_TRUE(xlat::load_elf(HLE_GUEST_ELF, image, error)) << error;
    ASSERT_TRUE(image.entry.has_value());

    Rig r;
    r.bios.disc = disc.get();
    r.bios.media_generation += 1;
    r.bios.boot(*image.entry);
    // Boot loaded the first 16 sectors of the high-density data track.
    u8 sector[2048];
    for (u32 i = 0; i < 16; ++i) {
        ASSERT_TRUE(disc->read_user_data(45000 + i, sector));
        ASSERT_EQ(std::memcmp(r.ram(0x8C008000 + 2048 * i), sector, 2048), 0) << i;
    }
    for (const xlat::Segment& s : image.segments) std::memcpy(r.ram(s.address), s.bytes.data(), s.bytes.size());
    r.wr32(kIn + 0, boot_file->lba + 150);
    r.wr32(kIn + 4, boot_sectors);
    r.wr32(kIn + 8, data_file->lba + 150);
    r.wr32(kIn + 12, data_sectors);
    r.wr32(kIn + 16, 1000);
    r.wr32(kIn + 20, 3000);
    r.wr32(kIn + 24, data_file->size - 4000);

    sh4::run_guest(r.cpu, r.mem, *image.entry);
    auto out = [&](u32 i) { return r.rd32(kOut + 4 * i); };
    ASSERT_EQ(out(43), 0x600DF00Du);

    // System information.
    EXPECT_EQ(out(0), 0x8C000068u);
    EXPECT_EQ(out(1), 0u);
    const u8* flash = r.mem.flash.get();
    EXPECT_EQ(std::memcmp(r.ram(0x8C300108), flash + 0x1A056, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.ram(0x8C300110)), 5), "00110");
    // Flash: partition 2, the synthesised settings block, an AND write.
    EXPECT_EQ(out(8), 0u);
    EXPECT_EQ(out(9), 0x1C000u);
    EXPECT_EQ(out(10), 0x4000u);
    EXPECT_EQ(out(11), 0u);
    EXPECT_EQ(out(12) & 0xFFFF, 5u);
    EXPECT_EQ(out(27) >> 16, 0x1860u);
    EXPECT_EQ(out(28), 8u);
    EXPECT_EQ(out(29), 0x0F0F0F0Fu);
    EXPECT_EQ(out(30), 0x00FF00FFu);
    EXPECT_EQ(flash[0x1C0C0], 0x0F);
    // Drive condition and the timed read.
    EXPECT_EQ(out(31), 1u);
    EXPECT_EQ(out(32), 0x80u);
    EXPECT_EQ(out(33), 1u);
    EXPECT_EQ(out(34), 1u);
    EXPECT_EQ(out(35), 2u);
    EXPECT_EQ(out(36), boot_sectors * 2048);
    // Each poll costs two 300-cycle calls plus the loop's own cycles, so the
    // guest needs at most delay / 600 polls to see the read end.
    EXPECT_GE(out(37), 1u);
    EXPECT_LE(out(37), gdrom_read_delay(boot_sectors) / 600 + 1);
    EXPECT_TRUE(r.holly.pending(14));
    const std::vector<u8> want_boot = tree_file("1ST_READ.BIN");
    ASSERT_EQ(want_boot.size(), boot_file->size);
    EXPECT_EQ(std::memcmp(r.ram(0x8C400000), want_boot.data(), want_boot.size()), 0);
    // The streamed read.
    EXPECT_EQ(out(38), 3u);
    EXPECT_EQ(out(39), 0u);
    EXPECT_EQ(out(40), data_sectors * 2048 - data_file->size);
    EXPECT_EQ(out(41), 3u);
    EXPECT_EQ(out(42), 3u);  // bytes still left in the last sector: the data phase goes on
    const std::vector<u8> want_data = tree_file("DATA/B.BIN");
    ASSERT_EQ(want_data.size(), data_file->size);
    EXPECT_EQ(std::memcmp(r.ram(0x8C500000), want_data.data(), want_data.size()), 0);

    EXPECT_EQ(r.bios.sectors_read, boot_sectors + data_sectors);
    EXPECT_EQ(r.bios.syscall_counts.at("sysinfo"), 3u);
    EXPECT_EQ(r.bios.syscall_counts.at("flashrom"), 4u);
    EXPECT_EQ(r.bios.syscall_counts.count("gdrom.read_miss"), 0u);
    EXPECT_GT(r.cpu.cycles, gdrom_read_delay(boot_sectors));
}

INSTANTIATE_TEST_SUITE_P(Images, GuestProgram, ::testing::Values("disc.gdi", "d_default.chd"), [](const auto& info) {
    return std::string(info.param).substr(0, std::string(info.param).find('.'));
});

}  // namespace
}  // namespace quarl::hle::test
