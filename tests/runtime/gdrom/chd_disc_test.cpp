// CHD images made by chdman from the fixture sheets, read back against the
// sheets themselves.
#include "runtime/gdrom/chd_disc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "runtime/gdrom/chd_file.h"
#include "runtime/gdrom/gdi_disc.h"
#include "tests/runtime/gdrom/test_util.h"

namespace quarl::gdrom {
namespace {

using namespace gdrom_test;

// A fatal assertion cannot be used in a function that returns a value, so a failed open is
// reported here and null goes back. Callers must check the pointer before they use it.
std::unique_ptr<Disc> must_open(const fs::path& p) {
    std::string error;
    auto disc = open_or_null(p, error);
    EXPECT_NE(disc, nullptr) << p << ": " << error;
    return disc;
}

// The size check is fatal because the loop indexes both lists with the same i. It leaves only this
// helper, so the calling test goes on to its next step.
void expect_same_tracks(const Disc& a, const Disc& b) {
    ASSERT_EQ(a.tracks.size(), b.tracks.size());
    for (std::size_t i = 0; i < a.tracks.size(); ++i) {
        const Track &x = a.tracks[i], &y = b.tracks[i];
        EXPECT_EQ(x.number, y.number) << i;
        EXPECT_EQ(x.start_lba, y.start_lba) << i;
        EXPECT_EQ(x.frames, y.frames) << i;
        EXPECT_EQ(x.sector_size, y.sector_size) << i;
        EXPECT_EQ(x.data, y.data) << i;
    }
    EXPECT_EQ(a.disc_type, b.disc_type);
}

// Every sector of every track of `a` reads the same from `b`.
void expect_same_sectors(Disc& a, Disc& b) {
    // Working on a copy of the list keeps the loop independent of what read_sector does to the
    // disc.
    std::vector<Track> tracks = a.tracks;
    u32 mismatches = 0;
    for (const Track& t : tracks) {
        for (u32 lba = t.start_lba; lba < t.start_lba + t.frames; ++lba) {
            u8 x[kMaxSectorBytes], y[kMaxSectorBytes];
            ASSERT_TRUE(a.read_sector(lba, x)) << lba;
            ASSERT_TRUE(b.read_sector(lba, y)) << lba;
            // Only sector_size bytes are compared, because the rest of the buffers is not
            // initialised here. The order of the conditions counts every mismatch but prints just
            // the first five, which keeps a badly broken track from flooding the log.
            if (std::memcmp(x, y, t.sector_size) != 0 && ++mismatches <= 5) ADD_FAILURE() << "sector " << lba;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// The parameter is the part of a fixture's name between "d_" and ".chd".
class ChdCodecs : public ::testing::TestWithParam<const char*> {};

TEST_P(ChdCodecs, ReadBackEqualToTheSheet) {
    // The sheet is the reference: each CHD named by the parameter should give the same tracks,
    // sectors and tables of contents as this one disc.
    auto gdi = must_open(fixtures() / "disc.gdi");
    auto chd = must_open(fixtures() / (std::string("d_") + GetParam() + ".chd"));
    ASSERT_TRUE(gdi && chd);
    ASSERT_EQ(chd->tracks.size(), 3u);
    EXPECT_EQ(chd->tracks[0].start_lba, 0u);
    EXPECT_EQ(chd->tracks[1].start_lba, 450u);
    EXPECT_EQ(chd->tracks[2].start_lba, 45000u);
    EXPECT_EQ(chd->disc_type, 0x80u);
    expect_same_tracks(*gdi, *chd);
    expect_same_sectors(*gdi, *chd);
    // A table of contents is 102 words. Both tables, 0 and 1, are copied into vectors so that a
    // failure prints the words that differ.
    u32 a[102], b[102];
    gdi->build_toc(0, a);
    chd->build_toc(0, b);
    EXPECT_EQ(std::vector<u32>(a, a + 102), std::vector<u32>(b, b + 102));
    gdi->build_toc(1, a);
    chd->build_toc(1, b);
    EXPECT_EQ(std::vector<u32>(a, a + 102), std::vector<u32>(b, b + 102));
}

// Each name needs a matching d_*.chd among the fixtures, so a new entry here goes with a new
// fixture.
INSTANTIATE_TEST_SUITE_P(Gdrom, ChdCodecs,
                         ::testing::Values("default", "cdzl", "cdlz", "cdfl", "none", "zlib", "lzma", "huff", "flac"));

// chdman strips the sync and ECC bytes of a frame only when they check, and
// the reader regenerates them: every data frame of the fixture must take
// that road, which shows the fixture's ECC and our regeneration agree.
TEST(ChdDisc, RegeneratesTheEccOfEveryDataFrame) {
    for (const char* codec : {"cdzl", "cdlz"}) {
        auto disc = must_open(fixtures() / (std::string("d_") + codec + ".chd"));
        ASSERT_TRUE(disc);
        // The cast relies on the .chd path having been opened as a ChdDisc; it gives the test the
        // raw file below the disc interface.
        chd::chd_file* file = static_cast<ChdDisc&>(*disc).chd;
        const chd::chd_header* h = chd::chd_get_header(file);
        // chd_read fills a whole hunk, so the buffer takes its size from the header.
        std::vector<u8> hunk(h->hunkbytes);
        for (u32 i = 0; i < h->totalhunks; ++i) {
            chd::chd_map_entry e;
            ASSERT_EQ(chd::chd_get_map_entry(file, i, &e), chd::CHDERR_NONE);
            if (e.type == 5) continue;  // the hunk it names was read already
            ASSERT_EQ(chd::chd_read(file, i, hunk.data()), chd::CHDERR_NONE) << i;
        }
        // The counter adds up over the reads above, so it is checked once the whole file has been
        // read. A data frame that was stored with its ECC would leave the total below 1300.
        EXPECT_EQ(chd::chd_ecc_frames_restored(file), 1300u) << codec;
    }
}

TEST(ChdDisc, CueImagesKeepTheirTrackPositions) {
    // single.cue: track 2 has a stored pregap (INDEX 00 two seconds before
    // INDEX 01); mixed.cue: a 2048-byte data file before an audio file.
    for (const char* name : {"single", "mixed"}) {
        auto cue = must_open(fixtures() / (std::string(name) + ".cue"));
        auto chd = must_open(fixtures() / (std::string(name) + ".chd"));
        ASSERT_TRUE(cue && chd);
        expect_same_tracks(*cue, *chd);
        expect_same_sectors(*chd, *cue);
    }
    auto single = must_open(fixtures() / "single.chd");
    // Two seconds of pregap are 150 frames at 75 a second, so INDEX 00 falls at 300 and the track
    // proper starts at 450. The pregap is not part of the 225 frames either.
    EXPECT_EQ(single->tracks[1].start_lba, 450u);
    EXPECT_EQ(single->tracks[1].frames, 225u);
    auto mixed = must_open(fixtures() / "mixed.chd");
    EXPECT_EQ(mixed->tracks[1].start_lba, 179u);
}

TEST(ChdDisc, SheetExtractedByChdmanMatches) {
    // Both sides are sheets here and no CHD is read, so a failure points at the sheet reader or
    // the fixtures and not at the CHD code.
    auto ours = must_open(fixtures() / "disc.gdi");
    auto theirs = must_open(fixtures() / "x" / "x.gdi");
    ASSERT_TRUE(ours && theirs);
    expect_same_tracks(*ours, *theirs);
    expect_same_sectors(*ours, *theirs);
}

TEST(ChdDisc, MetadataOfSeveralTagsIsMerged) {
    auto disc = must_open(fixtures() / "merged.chd");
    ASSERT_TRUE(disc);
    // Entries stored under different tags have to end up in one list; a reader that stopped at the
    // first tag it found would come out short.
    ASSERT_EQ(disc->tracks.size(), 4u);
    EXPECT_EQ(disc->tracks[3].number, 4u);
    EXPECT_EQ(disc->tracks[3].start_lba, 46000u);
    EXPECT_EQ(disc->tracks[3].frames, 10u);
    EXPECT_EQ(disc->tracks[3].sector_size, 2048u);
}

TEST(ChdDisc, OpenErrors) {
    ScratchDir dir;
    write_text(dir / "text.chd", "this is not a CHD file at all, just some words\n");
    struct Case {
        fs::path path;
        std::string error;
    };
    // The texts are compared whole, so rewording a message in the reader means changing it here as
    // well.
    const Case cases[] = {
        {dir / "missing.chd", "chd_open: file not found"},
        {dir / "text.chd", "chd_open: invalid data"},
        {fixtures() / "child.chd", "chd_open: requires parent"},
        {fixtures() / "nometa.chd", "CHD has no CD track metadata"},
        {fixtures() / "smallhunk.chd", "CHD hunk smaller than one CD frame"},
        // The metadata parser throws on these; opening reports its text
        // with the file and the field.
        {fixtures() / "badnum.chd",
         (fixtures() / "badnum.chd").string() + ": track metadata field FRAMES (FRAMES:abc): invalid stoul argument"},
        {fixtures() / "bignum.chd",
         (fixtures() / "bignum.chd").string() +
             ": track metadata field FRAMES (FRAMES:99999999999): stoul argument out of range"},
    };
    for (const Case& c : cases) {
        std::string error;
        // A refused file must give no disc at all, besides the message.
        EXPECT_EQ(open_or_null(c.path, error), nullptr) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST(ChdDisc, DamagedHunkFailsOnlyItsSectors) {
    ScratchDir dir;
    fs::copy_file(fixtures() / "d_cdzl.chd", dir / "d.chd");
    // Zero means that no hunk was found. The search starts at 4, so 0 cannot be a real result.
    u32 victim = 0;
    u64 offset = 0;
    {
        // The inner scope closes the disc before the file is rewritten, and the damaged file is
        // then opened afresh with nothing cached.
        auto disc = must_open(dir / "d.chd");
        ASSERT_TRUE(disc);
        chd::chd_file* file = static_cast<ChdDisc&>(*disc).chd;
        // A compressed hunk inside track 1 (LBAs 0-299, 8 frames a hunk).
        for (u32 h = 4; h < 30; ++h) {
            chd::chd_map_entry e;
            ASSERT_EQ(chd::chd_get_map_entry(file, h, &e), chd::CHDERR_NONE);
            // Types 0 to 3 name the four codec slots of the header, so these hunks are compressed.
            // The length limit leaves enough data for the middle byte to lie well inside it.
            if (e.type <= 3 && e.length > 64) {
                victim = h;
                offset = e.offset + e.length / 2;
                break;
            }
        }
        ASSERT_NE(victim, 0u);
    }
    std::vector<u8> bytes = read_bytes(dir / "d.chd");
    // An XOR with a nonzero value is certain to change the byte, whatever it was.
    bytes[offset] ^= 0x5A;
    write_bytes(dir / "d.chd", bytes);
    auto disc = must_open(dir / "d.chd");
    ASSERT_TRUE(disc);
    u8 buf[kMaxSectorBytes];
    // Track 1 starts at LBA 0 and at CHD frame 0, so hunk h holds LBAs 8h to 8h + 7. With hunk 4
    // damaged, 32 to 39 fail while 31 and 40, read next, lie in the hunks on either side and still
    // work.
    for (u32 lba = victim * 8; lba < victim * 8 + 8; ++lba) EXPECT_FALSE(disc->read_sector(lba, buf)) << lba;
    EXPECT_TRUE(disc->read_sector(victim * 8 - 1, buf));
    EXPECT_TRUE(disc->read_sector(victim * 8 + 8, buf));
    EXPECT_FALSE(disc->read_sector(victim * 8, buf));  // tried again, fails again
    EXPECT_FALSE(disc->read_sector(1000, buf));        // between tracks
}

TEST(ChdDisc, TruncatedFilesNeverCrash) {
    ScratchDir dir;
    std::vector<u8> whole = read_bytes(fixtures() / "d_default.chd");
    ASSERT_GT(whole.size(), 4096u);
    // A version 5 header takes 124 bytes, so the first three sizes cut into it. 130 keeps the
    // header and almost nothing after it, and the larger sizes cut at later points, down to a loss
    // of one byte.
    for (std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{123}, std::size_t{130}, std::size_t{200},
                             whole.size() / 8, whole.size() / 2, whole.size() - 1}) {
        write_bytes(dir / "t.chd", std::vector<u8>(whole.begin(), whole.begin() + static_cast<long>(size)));
        std::string error;
        auto disc = open_or_null(dir / "t.chd", error);
        if (!disc) {
            // rfind with position 0 tests whether the text starts with the prefix. Which error
            // appears depends on where the cut falls, so any open error is accepted, as is a file
            // left without its metadata.
            EXPECT_EQ(error.rfind("chd_open: ", 0) == 0 || error == "CHD has no CD track metadata", true) << error;
            continue;
        }
        // Whatever survives reads or fails; nothing may read out of bounds.
        u8 buf[kMaxSectorBytes];
        // Steps of 7 are shorter than an 8-frame hunk, so a hunk full of track sectors is not
        // skipped although most sectors are.
        for (const Track& t : std::vector<Track>(disc->tracks))
            for (u32 lba = t.start_lba; lba < t.start_lba + t.frames; lba += 7) (void)disc->read_sector(lba, buf);
    }
}

TEST(ChdTrackMeta, ParsesKeysAndRejectsBadNumbers) {
    // Digits are read up to the first other character, so "1000x" gives 1000. The word without a
    // colon and the unknown key OTHER are passed over.
    ChdTrackMeta m = parse_chd_track_meta(
        "TRACK:2 TYPE:AUDIO SUBTYPE:RW FRAMES:1000x PAD:2 PREGAP:150 "
        "PGTYPE:VAUDIO PGSUB:RW POSTGAP:7 junk OTHER:9");
    EXPECT_EQ(m.track, 2);
    EXPECT_EQ(m.type, "AUDIO");
    EXPECT_EQ(m.pgtype, "VAUDIO");
    EXPECT_EQ(m.frames, 1000u);
    EXPECT_EQ(m.pad, 2u);
    EXPECT_EQ(m.pregap, 150u);
    EXPECT_EQ(m.postgap, 7u);
    // std::stoul itself would accept the plus sign, so the parser has to ask for a digit first.
    EXPECT_THROW(parse_chd_track_meta("TRACK:+1"), std::invalid_argument);
    // 2^32 is one more than a u32 holds. It must be refused even where unsigned long has 64 bits
    // and the conversion itself succeeds; the last line shows that 2^32 - 1 still passes.
    EXPECT_THROW(parse_chd_track_meta("FRAMES:4294967296"), std::out_of_range);
    EXPECT_EQ(parse_chd_track_meta("FRAMES:4294967295").frames, 4294967295u);
}

}  // namespace
}  // namespace quarl::gdrom
