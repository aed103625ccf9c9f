/*
 * Writes small GDI and cue sheets with their track files into a scratch folder, opens them through
 * open_or_null, and checks the tracks, sector reads and error messages that result. The track
 * files come from sectors(), whose contents depend on the sector number, so a read shows which
 * stored sector it came from. The table of contents, the boot track and the lookup by address
 * depend on the track list alone, so they are tested on FakeDisc objects without files. Where a
 * sheet should open, the pointer is asserted first, because a failed open gives null.
 */
#include "runtime/gdrom/gdi_disc.h"

#include <gtest/gtest.h>

#include "tests/runtime/gdrom/test_util.h"

namespace quarl::gdrom {
namespace {

using namespace gdrom_test;

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores. An empty sheet differs from a null one: the file is then written, without content.
struct SheetCase {
    const char* name;
    const char* sheet_name;
    const char* sheet;  // null: no sheet is written
    const char* error;  // expected message, "%s" stands for the scratch folder
};

class SheetErrors : public ::testing::TestWithParam<SheetCase> {};

TEST_P(SheetErrors, FailWithTheirMessage) {
    ScratchDir dir;
    const SheetCase& c = GetParam();
    // Written for every case, so that a sheet naming t.bin fails for the reason under test and not
    // for a missing file.
    write_bytes(dir / "t.bin", sectors(4, 2352));
    if (c.sheet) write_text(dir / c.sheet_name, c.sheet);
    std::string error;
    EXPECT_EQ(open_or_null(dir / c.sheet_name, error), nullptr);
    std::string expected = c.error;
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, dir.path().string());
    EXPECT_EQ(error, expected);
}

// In no_numeric_lines the last line has x where the control number belongs, so it does not count
// as a track. The image type is judged by the extension: image.iso is refused though it exists,
// and a name such as .gdi is all stem and has no extension.
INSTANTIATE_TEST_SUITE_P(
    Gdrom, SheetErrors,
    ::testing::Values(
        SheetCase{"missing_gdi", "none.gdi", nullptr, "cannot open %s/none.gdi"},
        SheetCase{"missing_cue", "none.cue", nullptr, "cannot open %s/none.cue"},
        SheetCase{"empty_gdi", "a.gdi", "", "empty GDI"},
        SheetCase{"count_line_only", "a.gdi", "1\n", "GDI lists no tracks"},
        SheetCase{"no_numeric_lines", "a.gdi", "1\nfoo bar\n1 0 x 2352 t.bin 0\n", "GDI lists no tracks"},
        SheetCase{"gdi_file_missing", "a.gdi", "1\n1 0 4 2352 gone.bin 0\n", "GDI track file missing: %s/gone.bin"},
        SheetCase{"sector_size_zero", "a.gdi", "1\n1 0 4 0 t.bin 0\n", "GDI track 1 has unsupported sector size 0"},
        SheetCase{"sector_size_huge", "a.gdi", "1\n1 0 4 4096 t.bin 0\n",
                  "GDI track 1 has unsupported sector size 4096"},
        SheetCase{"cue_file_missing", "a.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2352\n",
                  "cue track file missing: %s/gone.bin"},
        SheetCase{"cue_no_tracks", "a.cue", "REM nothing\nFILE t.bin BINARY\n", "cue lists no tracks"},
        SheetCase{"iso", "image.iso", "",
                  "unsupported disc image type: .iso (%s/image.iso; disc images are .gdi, .cue or .chd files)"},
        SheetCase{"no_extension", "image", "",
                  "unsupported disc image type: no extension (%s/image; disc images are .gdi, .cue or .chd files)"},
        SheetCase{"dot_file", ".gdi", "",
                  "unsupported disc image type: no extension (%s/.gdi; disc images are .gdi, .cue or .chd files)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GdiDisc, ParsesTracksNamesAndOffsets) {
    ScratchDir dir;
    write_bytes(dir / "track01.bin", sectors(10, 2352));
    write_bytes(dir / "my track 2.raw", sectors(6, 2352));
    std::vector<u8> t3 = sectors(20, 2048);
    t3.insert(t3.begin(), 100, 0xEE);  // 100 bytes before the first sector
    write_bytes(dir / "track03.bin", t3);
    // The fields are track number, start LBA, control, sector size, file and byte offset. The
    // capitals in the extension, the CRLF line ends and the quoted name with spaces must all be
    // accepted.
    write_text(dir / "disc.GDI",
               "3\r\n1 0 4 2352 track01.bin 0\r\n2 600 0 2352 \"my track 2.raw\" 0\r\n"
               "this line is skipped\r\n3 45000 4 2048 track03.bin 100\r\n");
    std::string error;
    auto disc = open_or_null(dir / "disc.GDI", error);
    ASSERT_NE(disc, nullptr) << error;
    ASSERT_EQ(disc->tracks.size(), 3u);
    EXPECT_EQ(disc->disc_type, 0x80u);
    const Track& t = disc->tracks[2];
    EXPECT_EQ(t.number, 3u);
    EXPECT_EQ(t.start_lba, 45000u);
    // The offset is taken off before dividing: (41060 - 100) / 2048 = 20.
    EXPECT_EQ(t.frames, 20u);
    EXPECT_EQ(t.sector_size, 2048u);
    EXPECT_TRUE(t.data);
    EXPECT_FALSE(disc->tracks[1].data);
    EXPECT_EQ(disc->tracks[1].frames, 6u);
    EXPECT_EQ(disc->end_lba(), 45020u);

    u8 buf[2352];
    ASSERT_TRUE(disc->read_sector(45003, buf));
    EXPECT_EQ(std::vector<u8>(buf, buf + 2048),
              std::vector<u8>(t3.begin() + 100 + 3 * 2048, t3.begin() + 100 + 4 * 2048));
    ASSERT_TRUE(disc->read_sector(605, buf));
    // The first byte of stored sector n is n * 7, cut to 8 bits. LBA 605 is sector 5 of the track
    // that starts at 600, hence 35.
    EXPECT_EQ(buf[0], static_cast<u8>(5 * 7));
    // 606 is the first address past track 2, and 10 the first past track 1, in the gap before 600.
    EXPECT_FALSE(disc->read_sector(606, buf));
    EXPECT_FALSE(disc->read_sector(10, buf));
}

TEST(GdiDisc, EdgeCasesOfTheSheet) {
    ScratchDir dir;
    write_bytes(dir / "a.bin", sectors(3, 2352));
    write_bytes(dir / "b.bin", sectors(5, 2352));
    // Without the count line the first track line is taken as the count.
    write_text(dir / "nocount.gdi", "1 0 4 2352 a.bin 0\n2 100 4 2352 b.bin\n");
    // An offset past the end of the file gives a track without sectors; a
    // sheet on one host may not name an offset at all.
    write_text(dir / "offset.gdi", "2\n1 0 4 2352 a.bin 999999\n2 100 4 2352 b.bin\n");
    std::string error;
    auto d1 = open_or_null(dir / "nocount.gdi", error);
    ASSERT_NE(d1, nullptr) << error;
    ASSERT_EQ(d1->tracks.size(), 1u);
    // Track 1's line was used up as the count, so track 2 is the only one left. Its line names no
    // offset, which acts as 0, so all 5 sectors of b.bin are there.
    EXPECT_EQ(d1->tracks[0].number, 2u);
    EXPECT_EQ(d1->tracks[0].frames, 5u);
    EXPECT_EQ(d1->disc_type, 0x20u);
    auto d2 = open_or_null(dir / "offset.gdi", error);
    ASSERT_NE(d2, nullptr) << error;
    // a.bin has 3 * 2352 = 7056 bytes, far short of 999999. The track stays in the list with 0
    // frames, so LBA 0 cannot be read, while track 2 is unaffected.
    EXPECT_EQ(d2->tracks[0].frames, 0u);
    EXPECT_EQ(d2->tracks[1].frames, 5u);
    u8 buf[2352];
    EXPECT_FALSE(d2->read_sector(0, buf));
    EXPECT_TRUE(d2->read_sector(104, buf));
}

TEST(GdiDisc, UserDataOfEachStoredForm) {
    ScratchDir dir;
    write_bytes(dir / "a.bin", sectors(4, 2048));
    write_bytes(dir / "b.bin", sectors(4, 2336, 10));
    write_bytes(dir / "c.bin", sectors(4, 2352, 20));
    write_bytes(dir / "d.bin", sectors(4, 2000, 30));
    write_text(dir / "d.gdi", "4\n1 0 4 2048 a.bin\n2 10 4 2336 b.bin\n3 20 4 2352 c.bin\n4 30 4 2000 d.bin\n");
    std::string error;
    auto disc = open_or_null(dir / "d.gdi", error);
    ASSERT_NE(disc, nullptr) << error;
    struct Case {
        u32 lba;
        u32 size;
        u32 first;
        int offset;
    };
    // Each read takes the second sector of its track, so a wrong sector step would show. User data
    // starts at byte 0 of a 2048-byte sector, after the 8-byte subheader of a 2336-byte one, and
    // after 12 sync and 4 header bytes of a 2352-byte one.
    for (Case c : {Case{1, 2048, 0, 0}, Case{11, 2336, 10, 8}, Case{21, 2352, 20, 16}}) {
        u8 out[2048];
        ASSERT_TRUE(disc->read_user_data(c.lba, out)) << c.lba;
        std::vector<u8> s = sectors(4, c.size, c.first);
        // For LBA 11 this is (11 - 10) * 2336 + 8 = 2344 bytes into the file.
        const u8* want = s.data() + static_cast<std::size_t>(c.lba - c.first) * c.size + c.offset;
        EXPECT_EQ(std::vector<u8>(out, out + 2048), std::vector<u8>(want, want + 2048)) << c.lba;
    }
    u8 out[2048];
    EXPECT_FALSE(disc->read_user_data(31, out));  // no user-data field in a 2000-byte sector
    EXPECT_FALSE(disc->read_user_data(5, out));   // outside every track
}

TEST(CueSheet, TracksFilesAndPositions) {
    ScratchDir dir;
    write_bytes(dir / "one.bin", sectors(10, 2352));
    write_bytes(dir / "two.bin", sectors(300, 2352));
    write_bytes(dir / "hd.bin", sectors(8, 2352));
    write_bytes(dir / "c.iso", sectors(7, 2048));
    write_bytes(dir / "m2.bin", sectors(5, 2336));
    write_text(dir / "disc.Cue",
               "FILE \"one.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
               "FILE two.bin BINARY\n  track 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:02:00\n"
               "  TRACK 03 audio\n    INDEX 01 00:03:00\n"
               "REM HIGH-DENSITY AREA\nFILE \"hd.bin\" BINARY\n  TRACK 04 MODE1/2352\n    INDEX 01 00:00:00\n"
               "FILE c.iso BINARY\n  TRACK 05 MODE1/2048\n    INDEX 01 00:00:00\n"
               "FILE m2.bin BINARY\n  TRACK 06 MODE2/2336\n    INDEX 01 00:00:00\n");
    std::string error;
    auto disc = open_or_null(dir / "disc.Cue", error);
    ASSERT_NE(disc, nullptr) << error;
    ASSERT_EQ(disc->tracks.size(), 6u);
    EXPECT_EQ(disc->disc_type, 0x80u);
    struct Want {
        u32 start, frames, size;
        bool data;
    };
    // At 75 frames a second, INDEX 01 of tracks 2 and 3 lies at frames 150 and 225 of two.bin.
    // That file follows the 10 sectors of one.bin, so the tracks start at 160 and 235, and the
    // 300-sector file leaves 75 frames for each. The PREGAP line moves nothing. The high-density
    // remark restarts the addresses at 45000.
    const Want want[] = {
        {0, 10, 2352, true},        {10 + 150, 75, 2352, false},  // ends where track 3 begins in the same file
        {10 + 225, 75, 2352, true},                               // the mode word is case-sensitive: "audio" is data
        {45000, 8, 2352, true},     {45008, 7, 2048, true},
        {45015, 5, 2336, true},  // after a 2048-byte file of 7 sectors
    };
    for (std::size_t i = 0; i < 6; ++i) {
        const Track& t = disc->tracks[i];
        EXPECT_EQ(t.number, i + 1);
        EXPECT_EQ(t.start_lba, want[i].start) << i;
        EXPECT_EQ(t.frames, want[i].frames) << i;
        EXPECT_EQ(t.sector_size, want[i].size) << i;
        EXPECT_EQ(t.data, want[i].data) << i;
    }
    auto& gdi = static_cast<GdiDisc&>(*disc);
    // The index here is the track number, not the position in tracks: track 2 starts 150 * 2352 =
    // 352800 bytes into two.bin, whereas track 3 would give 529200.
    EXPECT_EQ(gdi.files[2].offset, 352800u);  // INDEX 01 00:02:00 is 150 frames
    u8 buf[2352];
    ASSERT_TRUE(disc->read_sector(160, buf));
    EXPECT_EQ(buf[0], static_cast<u8>(150 * 7));
    ASSERT_TRUE(disc->read_sector(45009, buf));
    EXPECT_EQ(buf[0], static_cast<u8>(7));
}

TEST(CueSheet, TrackBeforeAnyFileHasNoSectors) {
    ScratchDir dir;
    write_bytes(dir / "a.bin", sectors(4, 2352));
    write_text(dir / "d.cue", "TRACK 01 MODE1/2352\n INDEX 01 00:00:00\nFILE a.bin BINARY\nTRACK 02 MODE1/2352\n");
    std::string error;
    auto disc = open_or_null(dir / "d.cue", error);
    ASSERT_NE(disc, nullptr) << error;
    ASSERT_EQ(disc->tracks.size(), 2u);
    // No file is open yet when track 1 is read, so it takes up no addresses and track 2 starts at
    // LBA 0. Track 2 has no INDEX line and begins at the start of a.bin, which makes LBA 3 its
    // last sector.
    EXPECT_EQ(disc->tracks[0].frames, 0u);
    EXPECT_EQ(disc->tracks[1].frames, 4u);
    u8 buf[2352];
    EXPECT_TRUE(disc->read_sector(3, buf));
}

// A disc of given tracks without an image behind it.
class FakeDisc : public Disc {
public:
    explicit FakeDisc(std::vector<Track> t) {
        tracks = std::move(t);
        // Has to follow the assignment, as it works on tracks; the tests read the resulting
        // disc_type.
        sort_and_type();
    }
    bool read_sector(u32, u8*) override { return false; }
};

TEST(Disc, TableOfContents) {
    FakeDisc gd({{1, 0, 300, 2352, true}, {2, 450, 375, 2352, false}, {3, 45000, 1000, 2352, true}});
    ASSERT_EQ(gd.disc_type, 0x80u);
    u32 toc[102];
    gd.build_toc(0, toc);
    // The top byte is 0x41 for a data track and 0x01 for audio; the low 24 bits are the start LBA
    // plus 150, so track 2 gives 450 + 150 = 600.
    EXPECT_EQ(toc[0], 0x41000000u | 150);
    EXPECT_EQ(toc[1], 0x01000000u | 600);
    // Track 3 lies in the other area, so its word is all ones here.
    EXPECT_EQ(toc[2], 0xFFFFFFFFu);
    // Words 99 and 100 carry the first and last track numbers in bits 16 to 23. Word 101 is the
    // end address plus 150, with 0x41 on top even though the last track is audio.
    EXPECT_EQ(toc[99], 0x41010000u);
    EXPECT_EQ(toc[100], 0x01020000u);
    EXPECT_EQ(toc[101], 0x41000000u | (450 + 375 + 150));
    // The buffer still holds the first area's words, so build_toc has to overwrite those it has no
    // track for. Track 3 keeps word 2, its number less one, though it is the first track of this
    // area.
    gd.build_toc(1, toc);
    EXPECT_EQ(toc[0], 0xFFFFFFFFu);
    EXPECT_EQ(toc[2], 0x41000000u | 45150);
    EXPECT_EQ(toc[99], 0x41030000u);
    EXPECT_EQ(toc[100], 0x41030000u);
    EXPECT_EQ(toc[101], 0x41000000u | 46150);

    FakeDisc cd({{1, 0, 300, 2352, true}, {2, 450, 375, 2352, false}});
    ASSERT_EQ(cd.disc_type, 0x20u);
    cd.build_toc(1, toc);
    for (u32 w : toc) EXPECT_EQ(w, 0xFFFFFFFFu);
    cd.build_toc(0, toc);
    EXPECT_EQ(toc[100], 0x01020000u);
    EXPECT_EQ(toc[101], 0x41000000u | 975);

    // More than 99 tracks: no entry word past word 98.
    std::vector<Track> many;
    for (u32 i = 1; i <= 120; ++i) many.push_back({i, i * 10, 10, 2352, false});
    FakeDisc big(many);
    big.build_toc(0, toc);
    // Track 99 starts at 990 and fills the last entry word. Track 100 must not spill into word 99,
    // which still names track 1, while word 100 gives the true last number, 120.
    EXPECT_EQ(toc[98], 0x01000000u | (990 + 150));
    EXPECT_EQ(toc[99], 0x01010000u);
    EXPECT_EQ(toc[100], 0x01000000u | (120 << 16));
}

TEST(Disc, BootDataTrackAndLookup) {
    FakeDisc low({{1, 0, 100, 2352, true}, {2, 200, 50, 2352, false}});
    ASSERT_NE(low.boot_data_track(), nullptr);
    EXPECT_EQ(low.boot_data_track()->number, 1u);
    FakeDisc gd({{1, 0, 100, 2352, true}, {2, 200, 50, 2352, false}, {3, 45000, 10, 2352, true}});
    // With a data track in the high-density area, that one is chosen over track 1.
    EXPECT_EQ(gd.boot_data_track()->number, 3u);
    // Track 2 covers LBA 200 to 249, so 250 is already outside.
    EXPECT_EQ(gd.track_at(249)->number, 2u);
    EXPECT_EQ(gd.track_at(250), nullptr);
    FakeDisc audio({{1, 0, 100, 2352, false}});
    EXPECT_EQ(audio.boot_data_track(), nullptr);
    FakeDisc none({});
    EXPECT_EQ(none.end_lba(), 0u);
    u32 toc[102];
    none.build_toc(0, toc);
    // Without tracks there is no end address to give, so the word stays all ones instead of
    // becoming 0 + 150.
    EXPECT_EQ(toc[101], 0xFFFFFFFFu);
}

}  // namespace
}  // namespace quarl::gdrom
