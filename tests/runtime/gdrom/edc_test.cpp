// Raw Mode-1 sectors whose EDC does not match read as unreadable, from
// sheets and from CHD images; sectors of other forms read as stored.
#include "runtime/gdrom/edc.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "runtime/gdrom/chd_disc.h"
#include "tests/runtime/gdrom/chd_builder.h"
#include "tests/runtime/gdrom/raw_sector.h"
#include "tests/runtime/gdrom/test_util.h"

namespace quarl::gdrom {
namespace {

using namespace gdrom_test;

// The CRC one bit at a time, as the code is defined.
u32 edc_bitwise(const u8* data, std::size_t size) {
    u32 e = 0;
    for (std::size_t i = 0; i < size; ++i) {
        e ^= data[i];
        // The register shifts right, so the lowest bit of a byte goes first and a 1 leaving at the
        // bottom folds in the polynomial. It starts at 0 and has no final inversion, so an empty
        // range gives 0, which the size 0 cases compare.
        for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
    }
    return e;
}

TEST(Edc, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    std::mt19937 random(7);
    std::vector<u8> bytes(2100);
    for (u8& b : bytes) b = static_cast<u8>(random());
    // The sizes lie below, at and above 8 and 16, and three of the starts are odd, so a routine
    // that takes several bytes per step is checked on its blocks and its leftovers. 2064 is the 16
    // bytes before the user data plus its 2048 bytes; even from start 7 it ends at 2071, inside
    // the 2100 bytes.
    for (std::size_t start : {0u, 1u, 3u, 7u})
        for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 2064u})
            EXPECT_EQ(edc(bytes.data() + start, size), edc_bitwise(bytes.data() + start, size)) << start << " " << size;
}

std::vector<u8> intact_sector(u32 lba) {
    std::vector<u8> user(2048), raw(2352);
    for (u32 i = 0; i < 2048; ++i) user[i] = static_cast<u8>(i * 13 + lba);
    fixture::raw_sector(lba, user.data(), raw.data());
    return raw;
}

struct DamageCase {
    const char* name;
    std::function<void(std::vector<u8>&)> bend;
    bool readable;
};

const std::vector<DamageCase>& damage_cases() {
    // In a 2352-byte raw sector the sync is at 0 to 11, the address at 12 to 14, the mode at 15,
    // user data at 16 to 2063 and the EDC at 2064 to 2067. The last two cases also flip a
    // user-data bit, so a successful read shows that the check was skipped, not passed. A case's
    // position in this list is its LBA in both tests.
    static const std::vector<DamageCase> cases = {
        {"intact", [](std::vector<u8>&) {}, true},
        {"one bit of user data", [](std::vector<u8>& s) { s[16 + 1000] ^= 0x10; }, false},
        {"the last user-data byte", [](std::vector<u8>& s) { s[16 + 2047] ^= 0x80; }, false},
        {"one bit of the stored EDC", [](std::vector<u8>& s) { s[2066] ^= 0x01; }, false},
        {"one bit of the header's address", [](std::vector<u8>& s) { s[13] ^= 0x02; }, false},
        // Parity bytes are not what the code covers; the drive would have
        // corrected them.
        {"one bit of the parity", [](std::vector<u8>& s) { s[2100] ^= 0x04; }, true},
        {"a Mode-2 sector", [](std::vector<u8>& s) { s[15] = 2, s[16 + 1000] ^= 0x10; }, true},
        {"no sync pattern (user data stored raw)", [](std::vector<u8>& s) { s[0] = 0x55, s[16 + 1000] ^= 0x10; }, true},
    };
    return cases;
}

TEST(Edc, DamagedRawSectorsOfASheetAreUnreadable) {
    ScratchDir dir;
    std::vector<u8> data, audio;
    for (u32 i = 0; i < damage_cases().size(); ++i) {
        std::vector<u8> s = intact_sector(i);
        damage_cases()[i].bend(s);
        data.insert(data.end(), s.begin(), s.end());
        audio.insert(audio.end(), s.begin(), s.end());
    }
    write_bytes(dir / "data.bin", data);
    write_bytes(dir / "audio.raw", audio);
    // Both tracks hold the same bytes; the control field, 4 for data and 0 for audio, sets them
    // apart. The audio starts at LBA 100, so more than 100 cases would make the tracks overlap.
    write_text(dir / "d.gdi", "2\n1 0 4 2352 data.bin 0\n2 100 0 2352 audio.raw 0\n");
    std::string error;
    auto disc = open_or_null(dir / "d.gdi", error);
    ASSERT_NE(disc, nullptr) << error;
    for (u32 i = 0; i < damage_cases().size(); ++i) {
        const DamageCase& c = damage_cases()[i];
        u8 sector[kMaxSectorBytes], user[kUserDataBytes];
        EXPECT_EQ(disc->read_sector(i, sector), c.readable) << c.name;
        EXPECT_EQ(disc->read_user_data(i, user), c.readable) << c.name;
        // An audio track holds samples, whatever they look like.
        EXPECT_TRUE(disc->read_sector(100 + i, sector)) << c.name << " (audio)";
    }
}

TEST(Edc, DamagedRawSectorsOfAChdAreUnreadable) {
    ScratchDir dir;
    SynthChd c;
    for (const DamageCase& k : damage_cases()) {
        // The number of hunks so far is this frame's LBA, so it has to be read before the push
        // below.
        std::vector<u8> s = intact_sector(static_cast<u32>(c.hunks.size()));
        k.bend(s);
        s.resize(2448, 0);  // the frame's subcode
        c.hunks.push_back({4, 0, s});
    }
    // Built after the loop because FRAMES states the final number of hunks, one frame to each.
    c.metadata = {{chd::CDROM_TRACK_METADATA2_TAG,
                   "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:" + std::to_string(c.hunks.size())}};
    write_bytes(dir / "d.chd", build_chd(c));
    ChdDisc disc;
    const auto opened = disc.open(dir / "d.chd");
    ASSERT_TRUE(opened) << opened.error().message;
    for (u32 i = 0; i < damage_cases().size(); ++i) {
        u8 sector[kMaxSectorBytes];
        EXPECT_EQ(disc.read_sector(i, sector), damage_cases()[i].readable) << damage_cases()[i].name;
    }
}

}  // namespace
}  // namespace quarl::gdrom
