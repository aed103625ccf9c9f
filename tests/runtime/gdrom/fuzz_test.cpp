// Seeded, bounded fuzzing of each parser: sheets of random tokens, damaged
// chdman files and damaged ISO 9660 sectors. Run under the sanitizers, the
// outcome that matters is the absence of any report; the parsers may accept
// or refuse each input.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "runtime/gdrom/chd_file.h"
#include "runtime/gdrom/gdi_disc.h"
#include "runtime/gdrom/iso9660.h"
#include "tests/runtime/gdrom/mem_disc.h"
#include "tests/runtime/gdrom/test_util.h"

namespace quarl::gdrom {
namespace {

using namespace gdrom_test;

// Xorshift generator: a fixed seed gives the same inputs on every run, so a failing round can be
// repeated. The seed must not be zero, as shifts and XORs would keep the state at zero for good.
struct Rng {
    u32 x;
    u32 operator()() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    u32 below(u32 n) { return (*this)() % n; }
};

// Reads the first and last sectors of every track and a few user-data blocks.
void touch(Disc& disc) {
    u8 sector[kMaxSectorBytes];
    // Goes over a copy of the list, so the loop does not depend on disc.tracks staying unchanged
    // during the reads. A track without frames makes the second address start_lba - 1, which for a
    // start of 0 wraps to 0xFFFFFFFF, so addresses outside the track are tried as well.
    for (const Track& t : std::vector<Track>(disc.tracks)) {
        (void)disc.read_sector(t.start_lba, sector);
        (void)disc.read_sector(t.start_lba + t.frames - 1, sector);
        (void)disc.read_user_data(t.start_lba, sector);
    }
    u32 toc[102];
    disc.build_toc(0, toc);
    disc.build_toc(1, toc);
}

TEST(Fuzz, Sheets) {
    ScratchDir dir;
    write_bytes(dir / "a.bin", sectors(5, 2352));
    write_bytes(dir / "b b.bin", sectors(3, 2048));
    // Pieces of both sheet formats mixed with awkward values: 4294967295 is the largest u32,
    // 18446744073709551616 is one more than a u64 holds, and one file name has an opening quote
    // but no closing one.
    const char* tokens[] = {"0",          "1",          "2",
                            "3",          "4",          "2048",
                            "2336",       "2352",       "4096",
                            "45000",      "4294967295", "18446744073709551616",
                            "-1",         "a.bin",      "\"b b.bin\"",
                            "\"a.bin",    "FILE",       "TRACK",
                            "INDEX",      "REM",        "HIGH-DENSITY AREA",
                            "MODE1/2048", "MODE2/2336", "AUDIO",
                            "00:02:00",   "99:99:99",   ":",
                            "\"",         "BINARY",     "\t",
                            "\r",         "01",         "x"};
    const u32 n = sizeof tokens / sizeof tokens[0];
    Rng rng{0x1234567};
    for (int round = 0; round < 600; ++round) {
        std::string sheet;
        const u32 lines = rng.below(8);
        for (u32 l = 0; l < lines; ++l) {
            const u32 words = rng.below(7);
            for (u32 w = 0; w < words; ++w) sheet += std::string(tokens[rng.below(n)]) + " ";
            sheet += "\n";
        }
        const char* name = round % 2 ? "s.gdi" : "s.cue";
        write_text(dir / name, sheet);
        // Fresh for each round, so a message left from an earlier sheet cannot pass for this one's
        // when the open fails.
        std::string error;
        auto disc = open_or_null(dir / name, error);
        if (disc)
            touch(*disc);
        else
            EXPECT_FALSE(error.empty()) << sheet;
    }
}

TEST(Fuzz, ChdmanImages) {
    ScratchDir dir;
    const std::vector<u8> good = read_bytes(fixtures() / "d_default.chd");
    chd::chd_file* chd = nullptr;
    ASSERT_EQ(chd::chd_open((fixtures() / "d_default.chd").c_str(), chd::CHD_OPEN_READ, nullptr, &chd),
              chd::CHDERR_NONE);
    // The header belongs to the open file, so the offset is copied out before chd_close frees it.
    const u64 map = chd::chd_get_header(chd)->mapoffset;
    chd::chd_close(chd);
    // chdman writes the map after the hunks; its length is its first word.
    const u32 map_bytes =
        16 + (u32{good[map]} << 24 | u32{good[map + 1]} << 16 | u32{good[map + 2]} << 8 | good[map + 3]);
    // The length is big-endian and leaves out the map's own 16-byte header: a first word of 00 00
    // 01 02 gives 16 + 258 = 274 bytes. The flips below index the vector unchecked, so the whole
    // map has to lie inside the file.
    ASSERT_LE(map + map_bytes, good.size());
    Rng rng{0xC0FFEE};
    for (int round = 0; round < 120; ++round) {
        std::vector<u8> bytes = good;
        const u32 flips = 1 + rng.below(3);
        for (u32 i = 0; i < flips; ++i) {
            u64 at;
            // Picks the region first and the byte second, so the 124-byte header gets about a
            // third of the flips however large the hunks are.
            switch (rng.below(3)) {
            case 0: at = rng.below(124); break;                                 // header
            case 1: at = map + rng.below(map_bytes); break;                     // map
            default: at = 124 + rng.below(static_cast<u32>(map - 124)); break;  // hunks
            }
            // The mask is 1 to 255 and never 0, so each flip changes its byte; only another hit on
            // the same byte can undo it.
            bytes[at] ^= static_cast<u8>(1 + rng.below(255));
        }
        write_bytes(dir / "f.chd", bytes);
        // open_disc reports every damage as an error; nothing is thrown.
        std::string error;
        auto disc = open_or_null(dir / "f.chd", error);
        if (disc) touch(*disc);
    }
}

TEST(Fuzz, Iso9660Sectors) {
    const std::vector<u8> iso = read_bytes(fixtures() / "plain.iso");
    ASSERT_EQ(iso.size() % 2048, 0u);
    const u32 count = static_cast<u32>(iso.size() / 2048);
    Rng rng{0xBEEF};
    for (int round = 0; round < 400; ++round) {
        MemDisc disc(0, count);
        for (u32 s = 0; s < count; ++s) {
            auto& sec = disc.sector(s);
            std::memcpy(sec.data(), iso.data() + s * 2048ull, 2048);
        }
        // Damage the descriptors and directories (sectors 16 to 40).
        const u32 flips = 1 + rng.below(6);
        for (u32 i = 0; i < flips; ++i) {
            // Needs count above 16, or below() would get a wrong range. With 30 sectors the range
            // is min(25, 14) = 14, so sectors 16 to 29 can be hit and none past the end.
            auto& sec = disc.sector(16 + rng.below(std::min<u32>(25, count - 16)));
            sec[rng.below(2048)] = static_cast<u8>(rng());
        }
        std::vector<IsoEntry> entries;
        (void)list_iso9660(disc, entries);
        std::vector<u8> out;
        (void)disc.read_boot_file("", out, nullptr);
        (void)disc.read_boot_file("SOUND/DATA.BIN", out, nullptr);
    }
}

}  // namespace
}  // namespace quarl::gdrom
