/*
 * Checks that list_iso9660() and read_boot_file() find the same files however an image numbers its
 * extents, and how they treat deep, looping, damaged or absent file systems. Discs come from two
 * sources: sheet_disc() writes a sheet into a scratch folder and opens the fixture image it names,
 * while HandIso lays out the sectors of a MemDisc byte by byte. Expected names come from isoinfo's
 * saved listing and expected contents from fixture::tree_files(), so the reader is not measured
 * against its own output.
 */
#include "runtime/gdrom/iso9660.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "runtime/gdrom/gdi_disc.h"
#include "tests/runtime/gdrom/fixture_data.h"
#include "tests/runtime/gdrom/mem_disc.h"
#include "tests/runtime/gdrom/test_util.h"

namespace quarl::gdrom {
namespace {

using namespace gdrom_test;

// Paths isoinfo -f printed for the fixture's file system, without the
// leading "/" and the ";1" version.
std::set<std::string> isoinfo_paths() {
    // A set drops the order of isoinfo's listing, so only the names are compared; a line such as
    // "/SOUND/DATA.BIN;1" is stored as "SOUND/DATA.BIN".
    std::set<std::string> paths;
    std::ifstream in(fixtures() / "plain.list");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '/') line.erase(0, 1);
        if (auto semi = line.find(';'); semi != std::string::npos) line.resize(semi);
        paths.insert(line);
    }
    return paths;
}

std::unique_ptr<Disc> sheet_disc(const ScratchDir& dir, const std::string& name, const std::string& text) {
    write_text(dir / name, text);
    std::string error;
    auto disc = open_or_null(dir / name, error);
    EXPECT_NE(disc, nullptr) << error;
    return disc;
}

// The same tree is read through different extent numberings, and each must end up as disc
// addresses. An extent of 30 in plain.iso at track start 45000 becomes LBA 45030, and so does an
// extent of 45180 in c45150.iso with base -150. A wrong base would put entries outside the
// expected track.
TEST(Iso9660, ListingMatchesIsoinfoForEveryNumbering) {
    ScratchDir dir;
    const fs::path f = fixtures();
    struct Case {
        const char* name;
        std::string sheet;
        u32 track_start;
    };
    const Case cases[] = {
        {"gd.gdi",
         "3\n1 0 4 2352 " + sheet_name(f / "track01.bin") + " 0\n2 450 0 2352 " + sheet_name(f / "track02.raw") +
             " 0\n3 45000 4 2352 " + sheet_name(f / "track03.bin") + " 0\n",
         45000},  // extents from LBA 45000: base 0
        {"plain.gdi", "1\n1 45000 4 2048 " + sheet_name(f / "plain.iso") + "\n", 45000},  // base = track start
        {"c45150.gdi", "1\n1 45000 4 2048 " + sheet_name(f / "c45150.iso") + "\n",
         45000},  // frame addresses: base -150
        {"low.cue", "FILE " + sheet_name(f / "plain.iso") + " BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n", 0},
    };
    const std::set<std::string> want = isoinfo_paths();
    // A list file that cannot be opened gives an empty set; this stops the test before anything is
    // compared with it.
    ASSERT_GT(want.size(), 5u);
    for (const Case& c : cases) {
        auto disc = sheet_disc(dir, c.name, c.sheet);
        ASSERT_TRUE(disc);
        std::vector<IsoEntry> entries;
        ASSERT_TRUE(list_iso9660(*disc, entries)) << c.name;
        std::set<std::string> got;
        for (const IsoEntry& e : entries) {
            got.insert(e.path);
            const Track* t = disc->track_at(e.lba);
            ASSERT_NE(t, nullptr) << c.name << " " << e.path;
            EXPECT_EQ(t->start_lba, c.track_start);
            EXPECT_NE(disc->track_at(e.record_lba), nullptr);
        }
        EXPECT_EQ(got, want) << c.name;
        for (const auto& file : fixture::tree_files()) {
            auto it =
                std::find_if(entries.begin(), entries.end(), [&](const IsoEntry& e) { return e.path == file.path; });
            ASSERT_NE(it, entries.end()) << file.path;
            EXPECT_EQ(it->size, file.size) << file.path;
            EXPECT_FALSE(it->directory);
        }
        auto sound = std::find_if(entries.begin(), entries.end(), [](const IsoEntry& e) { return e.path == "SOUND"; });
        ASSERT_NE(sound, entries.end());
        EXPECT_TRUE(sound->directory);
        // Indexing the iterator takes the entry right after SOUND, so a directory's children must
        // follow it directly.
        EXPECT_EQ(sound[1].path, "SOUND/DATA.BIN");  // depth first

        std::vector<u8> boot;
        std::string found;
        // With an empty name the disc settles the boot file itself, and found receives the path as
        // the directory spells it.
        ASSERT_TRUE(disc->read_boot_file("", boot, &found)) << c.name;
        EXPECT_EQ(found, "1ST_READ.BIN");
        EXPECT_EQ(boot, fixture::file_bytes(fixture::tree_files()[0]));
    }
}

TEST(Iso9660, BootFileByName) {
    ScratchDir dir;
    auto disc = sheet_disc(dir, "p.gdi", "1\n1 45000 4 2048 " + sheet_name(fixtures() / "plain.iso") + "\n");
    ASSERT_TRUE(disc);
    std::vector<u8> out;
    std::string found;
    ASSERT_TRUE(disc->read_boot_file("sound/data.bin", out, &found));
    EXPECT_EQ(found, "SOUND/DATA.BIN");
    EXPECT_EQ(out, fixture::file_bytes(fixture::tree_files()[1]));
    EXPECT_FALSE(disc->read_boot_file("DATA.BIN", out, nullptr));  // only in SOUND
    EXPECT_FALSE(disc->read_boot_file("SOUND", out, nullptr));     // a directory
    EXPECT_FALSE(disc->read_boot_file("NOPE.BIN", out, nullptr));
    // out may still hold bytes of an earlier read, so the check below shows that a file of length
    // zero succeeds and also clears the buffer.
    ASSERT_TRUE(disc->read_boot_file("empty.bin", out, nullptr));
    EXPECT_TRUE(out.empty());
}

TEST(Iso9660, DepthLimit) {
    ScratchDir dir;
    // Sixteen nested directories are the deepest that list; one more makes the whole listing fail
    // instead of returning a shortened one.
    for (int levels : {16, 17}) {
        auto disc =
            sheet_disc(dir, "d.gdi",
                       "1\n1 0 4 2048 " + sheet_name(fixtures() / ("deep" + std::to_string(levels) + ".iso")) + "\n");
        ASSERT_TRUE(disc);
        std::vector<IsoEntry> entries;
        EXPECT_EQ(list_iso9660(*disc, entries), levels == 16) << levels;
    }
}

TEST(Iso9660, NoFileSystem) {
    MemDisc blank(0, 100);
    // The list starts with one entry to show that a failed listing clears it.
    std::vector<IsoEntry> entries{IsoEntry{}};
    EXPECT_FALSE(list_iso9660(blank, entries));
    EXPECT_TRUE(entries.empty());
    std::vector<u8> out;
    EXPECT_FALSE(blank.read_boot_file("", out, nullptr));
}

// A hand-made file system: PVD at sector 16, root at sector 20.
struct HandIso {
    // The track starts at LBA 0, so extents in the records equal sector numbers, and they must
    // stay below 64 to be readable.
    MemDisc disc{0, 64};

    HandIso() {
        // The root record sits at byte 156 of the descriptor, which puts its extent at 158 and its
        // size at 166. Two sectors of size make the root cover 20 and 21.
        auto& pvd = disc.sector(16);
        std::memcpy(pvd.data() + 1, "CD001", 5);
        put32(pvd.data() + 158, 20);
        put32(pvd.data() + 166, 2 * 2048);
    }
    static void put32(u8* p, u32 v) {
        // Low byte first: 20 becomes 14 00 00 00 in hex. The big-endian copies of the fields stay
        // zero, so the reader has to work from the little-endian ones.
        for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
    }
    // Appends a record at `pos` of sector `lba`; returns the next position.
    u32 record(u32 lba, u32 pos, const std::string& id, u32 extent, u32 size, bool dir, u32 length = 0) {
        auto& s = disc.sector(lba);
        // A record is 33 bytes plus the identifier, rounded up to an even length: 10 characters
        // give 43, stored as 44, and 5 give 38. A length passed in replaces this and must fit one
        // byte.
        u32 len = length ? length : static_cast<u32>(34 + id.size()) & ~1u;
        s[pos] = static_cast<u8>(len);
        put32(s.data() + pos + 2, extent);
        put32(s.data() + pos + 10, size);
        s[pos + 25] = dir ? 2 : 0;
        s[pos + 32] = static_cast<u8>(id.size());
        std::memcpy(s.data() + pos + 33, id.data(), id.size());
        return pos + len;
    }
    void self_and_parent(u32 lba, u32 extent, u32 size, u32& pos) {
        // pos is only an output here. Both records take 34 bytes, so the caller's first own record
        // starts at 68; the parent is the root in every case.
        pos = record(lba, 0, std::string(1, '\0'), extent, size, true);
        pos = record(lba, pos, std::string(1, '\1'), 20, 4096, true);
    }
};

TEST(Iso9660, HandMadeRecords) {
    HandIso iso;
    u32 pos;
    iso.self_and_parent(20, 20, 4096, pos);
    pos = iso.record(20, pos, "GAME.BIN;1", 30, 5000, false);
    pos = iso.record(20, pos, "PLAIN", 33, 10, false);
    pos = iso.record(20, pos, "LOOP;1", 20, 4096, true);  // the root again
    pos = iso.record(20, pos, "SUB", 40, 4096, true);
    iso.disc.sector(20)[pos] = 0;                 // length 0 ends the sector...
    iso.record(21, 0, "NEXT.BIN", 34, 1, false);  // ...records go on in the next one
    u32 sub;
    iso.self_and_parent(40, 40, 4096, sub);
    // The root has been entered already, so BACK is listed as an entry but nothing appears below
    // it.
    iso.record(40, sub, "BACK", 20, 4096, true);  // a loop from below
    // Sector 41: skipped records up to 1785, then one whose identifier
    // would run past the sector, which ends it.
    u32 p = 0;
    // Seven records of 255 bytes reach 1785. Their one zero byte as identifier marks them as the
    // directory itself, so they add no entries.
    for (int i = 0; i < 7; ++i) p = iso.record(41, p, std::string(1, '\0'), 41, 0, true, 255);
    iso.record(41, p, std::string(200, 'X'), 50, 1, false, 255);
    // The record still ends at 2040, inside the sector, but an identifier of 255 bytes from 1818
    // would end at 2073. Only a check of the identifier's length can catch it.
    iso.disc.sector(41)[p + 32] = 255;
    // Each of the three sectors starts its count one higher, so a sector read twice or out of
    // order shows in the bytes.
    for (u32 k = 0; k < 5000; k += 2048) {
        auto& s = iso.disc.sector(30 + k / 2048);
        for (u32 i = 0; i < 2048; ++i) s[i] = static_cast<u8>(k / 2048 + i);
    }

    std::vector<IsoEntry> entries;
    ASSERT_TRUE(list_iso9660(iso.disc, entries));
    std::vector<std::string> paths;
    for (const IsoEntry& e : entries) paths.push_back(e.path);
    // SUB/BACK comes before NEXT.BIN because a subdirectory is walked before the parent's next
    // sector is read. The damaged record leaves no entry and does not fail the listing.
    EXPECT_EQ(paths, (std::vector<std::string>{"GAME.BIN", "PLAIN", "LOOP", "SUB", "SUB/BACK", "NEXT.BIN"}));
    EXPECT_EQ(entries[0].record_lba, 20u);
    EXPECT_EQ(entries[5].record_lba, 21u);
    EXPECT_EQ(entries[5].record_offset, 0u);

    std::vector<u8> out;
    ASSERT_TRUE(iso.disc.read_boot_file("game.bin", out, nullptr));
    ASSERT_EQ(out.size(), 5000u);
    // The checks sit on both sides of a sector boundary: 4095 is the last byte of the second
    // sector and 4096 the first of the third.
    EXPECT_EQ(out[4095], static_cast<u8>(1 + 2047));
    EXPECT_EQ(out[4096], static_cast<u8>(2));
    EXPECT_EQ(out[4999], static_cast<u8>(2 + 903));  // the last copy takes 904 bytes
}

TEST(Iso9660, BootFileLargerThanItsTrackIsRefused) {
    HandIso iso;
    u32 pos;
    iso.self_and_parent(20, 20, 4096, pos);
    // The disc holds only 131072 bytes. Rounding this size up to whole sectors in 32 bits would
    // wrap to 2031 and give zero sectors, which would seem to fit.
    iso.record(20, pos, "HUGE.BIN", 30, 0xFFFFFFF0u, false);
    std::vector<u8> out;
    EXPECT_FALSE(iso.disc.read_boot_file("HUGE.BIN", out, nullptr));
    // The refusal has to come before the buffer is sized, or a damaged record could claim nearly 4
    // GiB of memory.
    EXPECT_LT(out.capacity(), 1u << 20);
}

}  // namespace
}  // namespace quarl::gdrom
