// The CHD reader on hand-built files: every field it trusts from the file
// is bent here, and it must answer with an error rather than crash, hang or
// allocate without bound.
#include "runtime/gdrom/chd_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "runtime/gdrom/chd_codec.h"
#include "runtime/gdrom/chd_disc.h"
#include "tests/runtime/gdrom/chd_builder.h"
#include "tests/runtime/gdrom/test_util.h"

namespace quarl::gdrom {
namespace {

using namespace gdrom_test;
using namespace quarl::gdrom::chd;

// 2448 bytes are one CD frame, 2352 of sector and 96 of subcode, and match the default hunkbytes
// of SynthChd. Byte i is seed + 3i modulo 256, so seed 1 gives 1, 4, 7, and different seeds differ
// in every byte.
std::vector<u8> hunk_data(u8 seed) {
    std::vector<u8> v(2448);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<u8>(seed + i * 3);
    return v;
}

// Four hunks: two stored, then a copy of hunk 0 and a copy of that copy.
SynthChd four_hunks() {
    SynthChd c;
    // With one frame a hunk, FRAMES:4 below covers the four hunks exactly. Reading hunk 3 has to
    // go through hunk 2 to reach hunk 0.
    c.hunks = {{4, 0, hunk_data(1)}, {4, 0, hunk_data(2)}, {5, 0, {}}, {5, 2, {}}};
    c.metadata = {{CDROM_TRACK_METADATA_TAG, "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:4"}};
    return c;
}

// Writes s.chd again on each call and leaves it in place, so a test can open the same file once
// more through ChdDisc. After a success the caller owns the handle and must close it.
chd_error open_bytes(const ScratchDir& dir, const std::vector<u8>& bytes, chd_file** out) {
    write_bytes(dir / "s.chd", bytes);
    return chd_open((dir / "s.chd").c_str(), CHD_OPEN_READ, nullptr, out);
}

TEST(ChdFile, Crc16IsCcitt) {
    const char* text = "123456789";
    // 0x29B1 is the well-known check value of this CRC for these nine digits when it starts from
    // 0xFFFF. Other CCITT variants with another start value give a different result.
    EXPECT_EQ(crc16(reinterpret_cast<const u8*>(text), 9), 0x29B1);
}

TEST(ChdFile, FollowsSelfReferencesToEarlierHunks) {
    ScratchDir dir;
    SynthChd c = four_hunks();
    chd_file* chd = nullptr;
    ASSERT_EQ(open_bytes(dir, build_chd(c), &chd), CHDERR_NONE);
    EXPECT_EQ(chd_get_header(chd)->totalhunks, 4u);
    std::vector<u8> buf(2448);
    // Hunk 3 comes first so that its chain of references is followed before any other hunk has
    // been read.
    for (u32 h : {3u, 2u, 1u, 0u}) {
        ASSERT_EQ(chd_read(chd, h, buf.data()), CHDERR_NONE) << h;
        // Hunk 1 is the one built from seed 2; the other three resolve to the data of hunk 0.
        EXPECT_EQ(buf, hunk_data(h == 1 ? 2 : 1)) << h;
    }
    EXPECT_EQ(chd_read(chd, 4, buf.data()), CHDERR_HUNK_OUT_OF_RANGE);
    char text[64];
    u32 len = 0, tag = 0;
    u8 flags = 0;
    // The buffer size of 5 cuts the text off without a NUL, which is why the string below is built
    // with an explicit length. The full text has 44 characters.
    ASSERT_EQ(chd_get_metadata(chd, CDROM_TRACK_METADATA_TAG, 0, text, 5, &len, &tag, &flags), CHDERR_NONE);
    EXPECT_EQ(len, 45u);  // the full length, NUL included, though 5 bytes were asked for
    EXPECT_EQ(std::string(text, 5), "TRACK");
    EXPECT_EQ(flags, 1);
    // The index counts entries with the asked tag from 0, and the file has one such entry.
    EXPECT_EQ(chd_get_metadata(chd, CDROM_TRACK_METADATA_TAG, 1, text, 64, &len, &tag, &flags),
              CHDERR_METADATA_NOT_FOUND);
    chd_close(chd);

    ChdDisc disc;
    const auto opened = disc.open(dir / "s.chd");
    ASSERT_TRUE(opened) << opened.error().message;
    u8 sector[kMaxSectorBytes];
    // LBA 3 lies in hunk 3, so the disc layer must follow the same references. It hands out the
    // 2352 sector bytes and leaves the 96 subcode bytes behind.
    ASSERT_TRUE(disc.read_sector(3, sector));
    const std::vector<u8> first = hunk_data(1);
    EXPECT_EQ(std::vector<u8>(sector, sector + 2352), std::vector<u8>(first.begin(), first.begin() + 2352));
}

TEST(ChdFile, SelfReferencesThatDoNotPointBackFail) {
    ScratchDir dir;
    for (u32 ref : {2u, 3u, 60000u}) {
        SynthChd c = four_hunks();
        c.hunks[2].ref = ref;  // itself, a later hunk, no hunk at all
        chd_file* chd = nullptr;
        // Opening succeeds because a bad reference shows up only when its hunk is read.
        ASSERT_EQ(open_bytes(dir, build_chd(c), &chd), CHDERR_NONE);
        std::vector<u8> buf(2448);
        EXPECT_EQ(chd_read(chd, 2, buf.data()), CHDERR_DECOMPRESSION_ERROR) << ref;
        // Hunk 3 names hunk 2, so it fails along with it, while the stored hunk 1 shows that the
        // error does not stick to the file.
        EXPECT_EQ(chd_read(chd, 3, buf.data()), CHDERR_DECOMPRESSION_ERROR) << ref;
        EXPECT_EQ(chd_read(chd, 1, buf.data()), CHDERR_NONE);
        chd_close(chd);
    }
}

TEST(ChdFile, DamagedHunkFailsItsCrc) {
    ScratchDir dir;
    SynthChd c = four_hunks();
    std::vector<u8> bytes = build_chd(c);
    // The flip comes after the build, so the map still carries the CRC of the undamaged data.
    bytes[c.hunk_offsets[0] + 100] ^= 1;
    chd_file* chd = nullptr;
    ASSERT_EQ(open_bytes(dir, bytes, &chd), CHDERR_NONE);
    std::vector<u8> buf(2448);
    EXPECT_EQ(chd_read(chd, 0, buf.data()), CHDERR_DECOMPRESSION_ERROR);
    // Hunk 3 reaches hunk 0 through hunk 2 and must pass the failure on. Hunk 1 has its own data
    // and is not touched by it.
    EXPECT_EQ(chd_read(chd, 3, buf.data()), CHDERR_DECOMPRESSION_ERROR);
    EXPECT_EQ(chd_read(chd, 1, buf.data()), CHDERR_NONE);
    chd_close(chd);
}

TEST(ChdFile, HeaderAndMapErrors) {
    struct Case {
        const char* name;
        std::function<void(std::vector<u8>&, const SynthChd&)> bend;
        chd_error error;
    };
    // Makes a bend that overwrites one big-endian field. The inner lambda copies at, value and
    // bytes because they are gone once set returns.
    auto set = [](std::size_t at, u64 value, int bytes) {
        return [=](std::vector<u8>& v, const SynthChd&) { put_be(v, at, value, bytes); };
    };
    // Offsets below 124 are header fields as build_chd lays them out; 124 itself is the packed
    // map's length, the first word of the map header. Each case bends one thing, apart from the CD
    // codec case, which needs both a codec and a hunk size.
    const Case cases[] = {
        {"magic", [](std::vector<u8>& v, const SynthChd&) { v[0] = 'X'; }, CHDERR_INVALID_DATA},
        {"version 4", set(12, 4, 4), CHDERR_UNSUPPORTED_VERSION},
        {"version 6", set(12, 6, 4), CHDERR_UNSUPPORTED_VERSION},
        {"header length", set(8, 100, 4), CHDERR_INVALID_DATA},
        {"hunk bytes 0", set(56, 0, 4), CHDERR_INVALID_DATA},
        {"unit bytes 0", set(60, 0, 4), CHDERR_INVALID_DATA},
        {"huge hunks", set(56, 0x40000000, 4), CHDERR_INVALID_DATA},
        {"huge logical size", set(32, u64{1} << 60, 8), CHDERR_INVALID_DATA},
        {"unknown codec", set(16, make_tag('a', 'b', 'c', 'd'), 4), CHDERR_UNSUPPORTED_FORMAT},
        {"CD codec, odd hunk",
         [](std::vector<u8>& v, const SynthChd&) {
             put_be(v, 16, make_tag('c', 'd', 'l', 'z'), 4);
             // A CD codec works on whole frames of 2448 bytes, and 2000 is not a multiple of that.
             put_be(v, 56, 2000, 4);
         },
         CHDERR_CODEC_ERROR},
        {"parent", [](std::vector<u8>& v, const SynthChd&) { v[110] = 1; }, CHDERR_REQUIRES_PARENT},
        {"map past the end", set(40, u64{1} << 40, 8), CHDERR_INVALID_FILE},
        {"map longer than file", set(124, 0xFFFFFF, 4), CHDERR_INVALID_FILE},
        {"map crc", [](std::vector<u8>& v, const SynthChd& c) { v[c.map_crc_offset] ^= 0x40; },
         CHDERR_DECOMPRESSION_ERROR},
        {"length bits", [](std::vector<u8>& v, const SynthChd& c) { v[c.map_offset + 12] = 40; }, CHDERR_INVALID_DATA},
        {"more hunks than the map holds", set(32, 4000 * 2448, 8), CHDERR_DECOMPRESSION_ERROR},
        {"truncated header", [](std::vector<u8>& v, const SynthChd&) { v.resize(60); }, CHDERR_READ_ERROR},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SynthChd s = four_hunks();
        std::vector<u8> bytes = build_chd(s);
        // The bend runs after build_chd because some cases look up the offsets it recorded in s.
        c.bend(bytes, s);
        chd_file* chd = nullptr;
        // The streamed part is evaluated only when the comparison fails, so the second open does
        // not happen in a passing run.
        EXPECT_EQ(open_bytes(dir, bytes, &chd), c.error)
            << c.name << ": " << chd_error_string(open_bytes(dir, bytes, &chd));
        // The pointer must still be null: a failed open leaves the caller nothing to close.
        EXPECT_EQ(chd, nullptr) << c.name;
    }
    chd_file* chd = nullptr;
    EXPECT_EQ(chd_open((dir / "none.chd").c_str(), CHD_OPEN_READ, nullptr, &chd), CHDERR_FILE_NOT_FOUND);
    EXPECT_STREQ(chd_error_string(CHDERR_FILE_NOT_FOUND), "file not found");
    EXPECT_STREQ(chd_error_string(static_cast<chd_error>(999)), "undocumented error");
}

// Where the last metadata entry of a built file starts.
u64 last_meta_entry(const SynthChd& c) {
    // Skips a 16-byte head, the text and its NUL for each entry but the last. After one text of 31
    // characters the last entry starts 48 bytes past meta_offset. Writing i + 1 on the left keeps
    // the loop from running when the list is empty, where size() - 1 would wrap.
    u64 at = c.meta_offset;
    for (std::size_t i = 0; i + 1 < c.metadata.size(); ++i) at += 16 + c.metadata[i].second.size() + 1;
    return at;
}

// Damage to the metadata chain or its numbers: each file is refused at once
// with the text of what is wrong, never by an exception or after a long walk.
TEST(ChdFile, DamagedMetadataIsRefused) {
    const u32 kTrack = CDROM_TRACK_METADATA2_TAG;
    struct Case {
        const char* name;
        std::vector<std::pair<u32, std::string>> metadata;
        bool loops;  // the last entry points at itself
        // May be null when the metadata itself is already the damage.
        std::function<void(std::vector<u8>&, const SynthChd&)> bend;
        // A "%s" stands for the path of the file, which is known only once the scratch directory
        // exists.
        const char* error;
    };
    // Inside an entry head the flags are at +4, the three length bytes at +5 and the next offset
    // at +8. The case with next at b.size() - 8 starts inside the file, but the 16-byte head would
    // run 8 bytes past its end.
    const Case cases[] = {
        {"unknown entry pointing at itself",
         {{make_tag('X', 'X', 'X', 'X'), "loop"}},
         true,
         nullptr,
         "chd_get_metadata: invalid metadata"},
        {"track entry pointing at itself",
         {{kTrack, "TRACK:1 TYPE:MODE1_RAW FRAMES:2"}, {kTrack, "TRACK:2 TYPE:MODE1_RAW FRAMES:2"}},
         true,
         nullptr,
         "chd_get_metadata: invalid metadata"},
        {"last entry pointing back at the first",
         {{kTrack, "TRACK:1 TYPE:MODE1_RAW FRAMES:2"}, {kTrack, "TRACK:2 TYPE:MODE1_RAW FRAMES:2"}},
         false,
         [](std::vector<u8>& b, const SynthChd& c) { put_be(b, last_meta_entry(c) + 8, c.meta_offset, 8); },
         "chd_get_metadata: invalid metadata"},
        {"length past the end of the file",
         {{kTrack, "TRACK:1 TYPE:MODE1_RAW FRAMES:4"}},
         false,
         [](std::vector<u8>& b, const SynthChd& c) { put_be(b, c.meta_offset + 5, 0xFFFFFF, 3); },
         "chd_get_metadata: invalid metadata"},
        {"next entry past the end of the file",
         {{kTrack, "TRACK:1 TYPE:MODE1_RAW FRAMES:4"}},
         false,
         [](std::vector<u8>& b, const SynthChd& c) { put_be(b, c.meta_offset + 8, b.size() - 8, 8); },
         "chd_get_metadata: invalid metadata"},
        // One flipped bit turns "TRACK:3" into "TRACK:;".
        {"track number without digits",
         {{kTrack, "TRACK:; TYPE:MODE1_RAW FRAMES:4"}},
         false,
         nullptr,
         "%s: track metadata field TRACK (TRACK:;): invalid stoul argument"},
        {"frame count beyond 32 bits",
         {{kTrack, "TRACK:1 TYPE:MODE1_RAW FRAMES:99999999999"}},
         false,
         nullptr,
         "%s: track metadata field FRAMES (FRAMES:99999999999): stoul argument out of range"},
    };
    ScratchDir dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SynthChd c = four_hunks();
        c.metadata = k.metadata;
        c.metadata_loops = k.loops;
        // build_chd has to come first: it fills in the meta_offset that the bends read from c.
        std::vector<u8> bytes = build_chd(c);
        if (k.bend) k.bend(bytes, c);
        write_bytes(dir / "m.chd", bytes);
        std::string error;
        EXPECT_EQ(open_or_null(dir / "m.chd", error), nullptr);
        std::string expected = k.error;
        if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, (dir / "m.chd").string());
        EXPECT_EQ(error, expected);
    }
}

// Every track's metadata is found in one walk of the chain: a disc of many
// tracks opens in far less time than a walk from the start for each one
// would take (minutes for this many).
TEST(ChdFile, LongMetadataChainsOpenQuickly) {
    // A walk from the start for each track would visit about 200 million entries here, against
    // 20000 for a single walk.
    constexpr u32 kTracks = 20000;
    SynthChd c = four_hunks();
    c.metadata.clear();
    for (u32 t = 1; t <= kTracks; ++t)
        c.metadata.push_back({CDROM_TRACK_METADATA2_TAG, "TRACK:" + std::to_string(t) + " TYPE:MODE1 FRAMES:1"});
    ScratchDir dir;
    write_bytes(dir / "long.chd", build_chd(c));
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    auto disc = open_or_null(dir / "long.chd", error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(disc) << error;
    EXPECT_EQ(disc->tracks.size(), kTracks);
    EXPECT_EQ(disc->tracks.back().number, kTracks);
    // The limit is loose so that a slow or busy machine does not fail the test, and still far
    // below the time that repeated walks would take.
    EXPECT_LT(seconds, 10.0);
}

struct LayoutCase {
    const char* name;
    std::vector<std::string> records;  // CHT2 texts
    // Each row gives number, start LBA, frames, sector size and whether the track holds data.
    std::vector<Track> tracks;
    // The CHD frame at which the first readable sector of each track is stored. It drifts from the
    // LBA wherever a gap is not stored or a track is rounded up.
    std::vector<u32> frame_offsets;
};

TEST(ChdDisc, TrackLayoutFromMetadata) {
    // In the first case 1000 frames less PAD:2 leave 998, and POSTGAP:5 moves track 2 to LBA 1005.
    // In the file its 999 frames are rounded up to a multiple of 4, so track 3 is stored at 2000
    // while its LBA is 1005 + 999 = 2004. A pregap that is not stored moves only the LBA, 300 +
    // 150 = 450. A stored one, marked by the V in PGTYPE, also moves the file offset to 450 and
    // comes off the length, 375 - 150 = 225.
    const LayoutCase cases[] = {
        {"pad and rounding",
         {"TRACK:1 TYPE:MODE1_RAW FRAMES:1000 PAD:2 POSTGAP:5", "TRACK:2 TYPE:AUDIO FRAMES:999",
          "TRACK:3 TYPE:MODE1 FRAMES:10"},
         {{1, 0, 998, 2352, true}, {2, 1005, 999, 2352, false}, {3, 2004, 10, 2048, true}},
         {0, 1000, 2000}},
        {"pregap not stored",
         {"TRACK:1 TYPE:MODE1_RAW FRAMES:300", "TRACK:2 TYPE:AUDIO FRAMES:375 PREGAP:150 PGTYPE:AUDIO"},
         {{1, 0, 300, 2352, true}, {2, 450, 375, 2352, false}},
         {0, 300}},
        {"pregap stored",
         {"TRACK:1 TYPE:MODE1_RAW FRAMES:300", "TRACK:2 TYPE:AUDIO FRAMES:375 PREGAP:150 PGTYPE:VAUDIO"},
         {{1, 0, 300, 2352, true}, {2, 450, 225, 2352, false}},
         {0, 450}},
        {"sector sizes by type",
         {"TRACK:1 TYPE:MODE2_RAW FRAMES:4", "TRACK:2 TYPE:MODE2 FRAMES:4", "TRACK:3 TYPE:MODE2_FORM_MIX FRAMES:4",
          "TRACK:4 TYPE:MODE2_FORM1 FRAMES:4", "TRACK:5 TYPE:MODE2_FORM2 FRAMES:4"},
         {{1, 0, 4, 2352, true},
          {2, 4, 4, 2336, true},
          {3, 8, 4, 2336, true},
          {4, 12, 4, 2048, true},
          {5, 16, 4, 2324, true}},
         {0, 4, 8, 12, 16}},
        {"sorted by track, track 0 dropped",
         {"TRACK:2 TYPE:MODE1 FRAMES:8", "TRACK:0 TYPE:MODE1 FRAMES:8", "TRACK:1 TYPE:MODE1 FRAMES:4"},
         {{1, 0, 4, 2048, true}, {2, 4, 8, 2048, true}},
         {0, 4}},
    };
    ScratchDir dir;
    for (const LayoutCase& lc : cases) {
        SynthChd c = four_hunks();
        c.metadata.clear();
        for (const std::string& r : lc.records) c.metadata.push_back({CDROM_TRACK_METADATA2_TAG, r});
        write_bytes(dir / "l.chd", build_chd(c));
        ChdDisc disc;
        const auto opened = disc.open(dir / "l.chd");
        ASSERT_TRUE(opened) << lc.name << ": " << opened.error().message;
        // The count is fatal because the loop below indexes both lists.
        ASSERT_EQ(disc.tracks.size(), lc.tracks.size()) << lc.name;
        for (std::size_t i = 0; i < lc.tracks.size(); ++i) {
            const Track &got = disc.tracks[i], &want = lc.tracks[i];
            EXPECT_EQ(got.number, want.number) << lc.name << " " << i;
            EXPECT_EQ(got.start_lba, want.start_lba) << lc.name << " " << i;
            EXPECT_EQ(got.frames, want.frames) << lc.name << " " << i;
            EXPECT_EQ(got.sector_size, want.sector_size) << lc.name << " " << i;
            EXPECT_EQ(got.data, want.data) << lc.name << " " << i;
            // Checked apart from the LBA, since a wrong offset would return another sector's data
            // with every other field correct.
            EXPECT_EQ(disc.chd_tracks[i].chd_frame_offset, lc.frame_offsets[i]) << lc.name << " " << i;
        }
        EXPECT_EQ(disc.disc_type, 0x20u);
    }
}

TEST(ChdDisc, SectorsLieInTheirHunksAndAudioIsSwapped) {
    // Two frames a hunk; track 2 (audio) starts at LBA 3 and CHD frame 4,
    // after track 1's three frames rounded up to four.
    ScratchDir dir;
    SynthChd c;
    c.hunkbytes = 2 * 2448;
    for (u8 i = 0; i < 4; ++i) {
        std::vector<u8> d(c.hunkbytes);
        // The first byte of frame f in hunk i is i * 64 + f * 16, which differs for all eight
        // frames, so one byte tells which frame was read. The bytes after it count up by one,
        // which makes a swap visible.
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<u8>(i * 64 + k / 2448 * 16 + k % 2448);
        c.hunks.push_back({4, 0, d});
    }
    // The two tracks use different tags on purpose or not, but they must still come out as one
    // list with track 2 placed after track 1.
    c.metadata = {{GDROM_TRACK_METADATA_TAG, "TRACK:1 TYPE:MODE1_RAW FRAMES:3"},
                  {CDROM_TRACK_METADATA_TAG, "TRACK:2 TYPE:AUDIO FRAMES:4"}};
    write_bytes(dir / "h.chd", build_chd(c));
    ChdDisc disc;
    const auto opened = disc.open(dir / "h.chd");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(disc.frames_per_hunk, 2u);
    u8 s[kMaxSectorBytes];
    ASSERT_TRUE(disc.read_sector(1, s));  // hunk 0, frame 1
    EXPECT_EQ(s[0], static_cast<u8>(16));
    ASSERT_TRUE(disc.read_sector(3, s));  // track 2's first sector: frame 4, hunk 2
    EXPECT_EQ(disc.cached_hunk, 2);
    // Hunk 2 stores 128 and then 129. Audio samples come back with the two bytes of each 16-bit
    // value exchanged, while the data sector above came back as stored.
    EXPECT_EQ(s[0], static_cast<u8>(128 + 1));
    EXPECT_EQ(s[1], static_cast<u8>(128 + 0));
    // Track 2 has four sectors, LBAs 3 to 6, so 7 is the first one past the end.
    EXPECT_FALSE(disc.read_sector(7, s));
}

// Bounded random damage to a valid file: every outcome is an error code or
// data, never a crash (run under the sanitizers).
TEST(ChdFile, RandomDamageIsHandled) {
    ScratchDir dir;
    SynthChd c = four_hunks();
    const std::vector<u8> good = build_chd(c);
    u32 x = 12345;
    // The comma steps x first and then returns its upper 24 bits. Starting from a constant makes
    // each run do the same damage, so a failing round can be repeated.
    auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
    std::vector<u8> buf(1 << 16);
    for (int round = 0; round < 400; ++round) {
        std::vector<u8> bytes = good;
        // Overwrites one to four bytes. Three times out of four the position is taken from 0 up to
        // the first byte of hunk 0, which covers the header and the whole map.
        int flips = 1 + static_cast<int>(next() % 4);
        for (int i = 0; i < flips; ++i) {
            // Damage the header and map most of the time: that is where the trust is.
            std::size_t at = (next() % 4 != 0) ? next() % (c.hunk_offsets[0] + 1) : next() % bytes.size();
            bytes[at] = static_cast<u8>(next());
        }
        // The cut comes after the overwrites, whose positions rely on the full size. It may leave
        // an empty file.
        if (next() % 8 == 0) bytes.resize(next() % bytes.size());
        chd_file* chd = nullptr;
        // Most checks sit in the open call, and a refused file has no handle to close.
        if (open_bytes(dir, bytes, &chd) != CHDERR_NONE) continue;
        const chd_header* h = chd_get_header(chd);
        // A damaged header may claim larger hunks than the buffer holds, and chd_read writes a
        // whole hunk, so those are skipped. The limit of 16 reads keeps a false hunk count from
        // making the round long.
        if (h->hunkbytes <= buf.size())
            for (u32 i = 0; i < h->totalhunks && i < 16; ++i) (void)chd_read(chd, i, buf.data());
        chd_close(chd);
        // Damaged numbers in the metadata are an error like any other.
        std::string error;
        // The same file is opened again through the disc layer, which also parses the metadata
        // text that the reads above do not touch.
        auto disc = open_or_null(dir / "s.chd", error);
        u8 sector[kMaxSectorBytes];
        if (disc)
            for (u32 lba = 0; lba < 8; ++lba) (void)disc->read_sector(lba, sector);
    }
}

}  // namespace
}  // namespace quarl::gdrom
