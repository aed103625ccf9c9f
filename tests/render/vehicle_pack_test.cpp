// The vehicle texture pack on real folders: manifest reading, identities,
// static and paint replacements, licence plates and the image cache.
#include "render/vehicle_pack.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "render/png.h"
#include "render/texture_hash.h"

namespace {

namespace fs = std::filesystem;
using quarl::u32;
using quarl::u64;
using quarl::u8;
using quarl::render::Rgba8Image;
using quarl::render::TextureInfo;
using quarl::render::VehicleEntry;
using quarl::render::VehiclePack;

// Red sits in the lowest byte and alpha in the highest: rgba(1, 2, 3, 4) is 0x04030201. Alpha
// defaults to opaque.
constexpr u32 rgba(u32 r, u32 g, u32 b, u32 a = 255) { return r | (g << 8) | (b << 16) | (a << 24); }
// Reads one channel back out of rgba(): c runs from 0 for red to 3 for alpha, and a larger c would
// shift past the word.
u32 ch(u32 p, int c) { return (p >> (8 * c)) & 0xFF; }

// Empty when the pack loads, else why it did not.
std::string load_error(VehiclePack& pack, const fs::path& dir) {
    const auto loaded = pack.load(dir);
    return loaded ? "" : loaded.error().message;
}

// The zero padding and lower case matter: the manifest refuses 15-digit and capital identities,
// and write_pair uses the same text for file names. 17 bytes hold the 16 digits and the
// terminating NUL.
std::string hex16(u64 v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Gives each test an empty folder and 64 KiB of zeroed guest memory. Tests lay out textures in
// `vram` at chosen addresses and pack files under `root`.
class VehiclePackTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run side by side out of each
        // other's folders.
        root = fs::temp_directory_path() / ("vehicle_pack_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached TearDown, and a later process may get the same id,
        // so leftovers go first.
        fs::remove_all(root);
        fs::create_directories(root);
        vram.assign(0x10000, 0);
    }
    void TearDown() override { fs::remove_all(root); }

    void write_text(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // The ASSERT returns from this helper only. A failed write marks the test as failed, but the
    // test body carries on after the call.
    void write_image(const fs::path& file, const Rgba8Image& image) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(quarl::png::write_file(file, image.pixels.data(), image.width, image.height));
    }
    static Rgba8Image solid(u32 w, u32 h, u32 pixel) { return {w, h, std::vector<u32>(size_t(w) * h, pixel)}; }
    // A pair is the reference at guest size under originals/ and the enlarged picture under hd/,
    // both named after the identity. The pack needs both to load an entry.
    void write_pair(u64 id, const Rgba8Image& reference, const Rgba8Image& hd) {
        write_image(root / "originals" / (hex16(id) + ".png"), reference);
        write_image(root / "hd" / (hex16(id) + ".png"), hd);
    }

    // An 8 x 8 twiddled VQ texture (RGB565) at `address`: codebook, then 16
    // index bytes.
    TextureInfo vq_texture(u32 address, u32 format = 1) {
        TextureInfo info;
        // Bit 30 marks VQ, the format starts at bit 27 and the address is stored in units of 8
        // bytes, so it must be a multiple of 8: 0x1000 goes in as 0x200. The zero TSP word gives 8
        // x 8. Each index byte stands for a 2 x 2 block, hence 16 of them behind the 2048 bytes of
        // codebook.
        const u32 tcw = (1u << 30) | (format << 27) | (address >> 3);
        EXPECT_TRUE(TextureInfo::from_words(tcw, 0, 0, info));
        return info;
    }
    TextureInfo rgb565_texture(u32 address, u32 tsp = 0) {
        TextureInfo info;
        // Format 1 with bit 26 set, which means plain row order instead of twiddled. The size
        // comes from `tsp`: bits 3-5 for the width and bits 0-2 for the height, each as 8 shifted
        // left by the field.
        EXPECT_TRUE(TextureInfo::from_words((1u << 27) | (1u << 26) | (address >> 3), tsp, 0, info));
        return info;
    }

    fs::path root;
    std::vector<u8> vram;
};

TEST_F(VehiclePackTest, ManifestTable) {
    const std::string a = "0123456789abcdef", b = "fedcba9876543210";
    std::string many, too_many;
    // Identities run from 1 to 8192, so the 9999 added in the cases below is new and cannot be
    // refused as a duplicate.
    for (u32 i = 0; i < 8192; ++i) many += "S\t" + hex16(i + 1) + "\t8\t8\n";
    too_many = many + "D\t" + hex16(1) + "\t8\t8\nS\t" + hex16(9999) + "\t8\t8\n";
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // empty: loads
        size_t statics, paints;
    };
    // Sizes 1 and 1024 load while 0 and 1025 do not, which pins both ends of the range. One
    // identity may appear once as S and once as D, but not twice within a kind. Empty lines are
    // skipped, yet a line of only blanks and tabs is an error. The garbage case passes its length
    // of 10 because the text ends in NUL bytes that would otherwise be cut off.
    const Case cases[] = {
        {"one of each kind, same identity", "S\t" + a + "\t64\t32\nD\t" + a + "\t8\t8\n", "", 1, 1},
        {"CR LF, spaces, blank lines and trailing fields",
         "\n  S  " + a + " 1 1024 extra words\r\n\r\n\nD " + b + " 1024 1\r\n", "", 1, 1},
        {"kind and identity run together", "S" + a + " 8 8\n", "", 1, 0},
        {"8192 entries", many, "", 8192, 0},
        {"8193 entries", many + "S\t" + hex16(9999) + "\t8\t8\n", "invalid vehicle manifest", 0, 0},
        {"8193 counted over both kinds", too_many, "invalid vehicle manifest", 0, 0},
        {"identity in capitals", "S\t0123456789ABCDEF\t8\t8\n", "invalid vehicle manifest", 0, 0},
        {"identity of 15 digits", "S\t0123456789abcde\t8\t8\n", "invalid vehicle manifest", 0, 0},
        {"identity of 17 digits", "S\t0123456789abcdef0\t8\t8\n", "invalid vehicle manifest", 0, 0},
        {"identity with a prefix", "S\t0x23456789abcdef\t8\t8\n", "invalid vehicle manifest", 0, 0},
        {"width 0", "S\t" + a + "\t0\t8\n", "invalid vehicle manifest", 0, 0},
        {"height 1025", "S\t" + a + "\t8\t1025\n", "invalid vehicle manifest", 0, 0},
        {"negative width", "S\t" + a + "\t-8\t8\n", "invalid vehicle manifest", 0, 0},
        {"width not a number", "S\t" + a + "\t8x\t8\n", "invalid vehicle manifest", 0, 0},
        {"height missing", "S\t" + a + "\t8\n", "invalid vehicle manifest", 0, 0},
        {"kind X", "X\t" + a + "\t8\t8\n", "invalid vehicle manifest", 0, 0},
        {"kind in lower case", "s\t" + a + "\t8\t8\n", "invalid vehicle manifest", 0, 0},
        {"a line of blanks and tabs", "S\t" + a + "\t8\t8\n \t \n", "invalid vehicle manifest", 0, 0},
        {"bad line after good ones", "S\t" + a + "\t8\t8\nD\t" + b + "\t8\n", "invalid vehicle manifest", 0, 0},
        {"duplicate static", "S\t" + a + "\t8\t8\nS\t" + a + "\t16\t16\n", "duplicate vehicle identity", 0, 0},
        {"duplicate paint", "D\t" + b + "\t8\t8\nD\t" + b + "\t8\t8\n", "duplicate vehicle identity", 0, 0},
        {"only empty lines", "\n\r\n\n", "empty vehicle manifest", 0, 0},
        {"empty file", "", "empty vehicle manifest", 0, 0},
        {"binary garbage", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "invalid vehicle manifest", 0, 0},
    };
    for (const Case& c : cases) {
        write_text(root / "manifest.tsv", c.text);
        // A new pack per case is needed because a failed load keeps the previous tables, and the
        // refused cases expect both counts to be 0.
        VehiclePack pack;
        EXPECT_EQ(load_error(pack, root), c.error) << c.what;
        EXPECT_EQ(pack.statics.size(), c.statics) << c.what;
        EXPECT_EQ(pack.paints.size(), c.paints) << c.what;
        // The sum binds before the comparison: one entry of either kind puts the pack in use.
        EXPECT_EQ(pack.in_use(), c.statics + c.paints > 0) << c.what;
    }

    VehiclePack pack;
    EXPECT_EQ(load_error(pack, root / "nowhere"), "vehicle manifest not found");
    // Here the manifest's path exists but is a directory, which has to end in the same error as a
    // missing file.
    fs::create_directories(root / "dir" / "manifest.tsv");
    EXPECT_EQ(load_error(pack, root / "dir"), "vehicle manifest not found");
}

// Loading is all or nothing. The first load fills the tables and one cache slot, the bad one must
// leave all of it alone, and the good one must replace all of it.
TEST_F(VehiclePackTest, FailedLoadKeepsThePackAndSuccessEmptiesTheCache) {
    const u64 id = 0x0123456789abcdefull;
    write_text(root / "manifest.tsv", "S\t" + hex16(id) + "\t8\t8\n");
    VehiclePack pack;
    ASSERT_EQ(load_error(pack, root), "");
    // The entry keeps its identity as text too, in the 16-digit form that names the image files.
    EXPECT_EQ(pack.statics.at(id).id, hex16(id));
    EXPECT_EQ(pack.statics.at(id).width, 8u);
    EXPECT_EQ(pack.load_images(id, pack.statics.at(id)), nullptr);  // no images: a failure cached
    EXPECT_EQ(pack.cache.size(), 1u);

    write_text(root / "bad" / "manifest.tsv", "S\tnot-an-identity\t8\t8\n");
    EXPECT_NE(load_error(pack, root / "bad"), "");
    EXPECT_EQ(pack.folder, root);
    EXPECT_EQ(pack.statics.size(), 1u);
    EXPECT_EQ(pack.cache.size(), 1u);

    // The same identity returns as D, so an empty static table proves that the tables are
    // replaced, not merged.
    write_text(root / "good" / "manifest.tsv", "D\t" + hex16(id) + "\t8\t8\n");
    ASSERT_EQ(load_error(pack, root / "good"), "");
    EXPECT_EQ(pack.folder, root / "good");
    EXPECT_TRUE(pack.statics.empty());
    EXPECT_EQ(pack.paints.size(), 1u);
    EXPECT_TRUE(pack.cache.empty());
    EXPECT_EQ(pack.bytes_used, 0u);
}

TEST_F(VehiclePackTest, PaintIdentityLeavesTheCodebookOut) {
    // The two codebooks differ from their first byte on (0 against 1), while the index bytes at
    // 2048 and at 0x1000 + 2048 are the same. Only an identity that ignores the codebook can match
    // for both.
    for (u32 i = 0; i < 2048; ++i) vram[i] = u8(i * 7);
    for (u32 i = 0; i < 2048; ++i) vram[0x1000 + i] = u8(i * 13 + 1);
    for (u32 i = 0; i < 16; ++i) vram[2048 + i] = vram[0x1000 + 2048 + i] = u8(i * 5);
    const TextureInfo one = vq_texture(0), two = vq_texture(0x1000);

    const u64 p1 = quarl::render::vehicle_paint_identity(one, vram.data(), vram.size());
    const u64 p2 = quarl::render::vehicle_paint_identity(two, vram.data(), vram.size());
    EXPECT_EQ(p1, p2);
    u64 h1 = 0, h2 = 0;
    // The full texture hash does cover the codebook, so it must tell the two textures apart where
    // the paint identity does not.
    ASSERT_TRUE(quarl::render::texture_hash(one, vram.data(), vram.size(), nullptr, h1));
    ASSERT_TRUE(quarl::render::texture_hash(two, vram.data(), vram.size(), nullptr, h2));
    EXPECT_NE(h1, h2);

    // Header and indices, seeded with "VEHICLE1", made here by hand.
    std::vector<u8> bytes = {'V', 'L', 'T', 'X', 1, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, 1 | 8 | 16, 0, 0, 0};
    // The hashed input is 36 bytes: four letters, the little-endian words 1, 8, 8 and 25, then the
    // 16 indices. The address is not among them, so a texture keeps its identity when it moves in
    // memory.
    bytes.insert(bytes.end(), vram.begin() + 2048, vram.begin() + 2064);
    EXPECT_EQ(p1, XXH64(bytes.data(), bytes.size(), 0x56454849434C4531ull));

    // One index changed: another shape.
    vram[0x1000 + 2048 + 3] ^= 1;
    EXPECT_NE(quarl::render::vehicle_paint_identity(two, vram.data(), vram.size()), p1);

    // Identity 0 means that the texture has none. Palette formats 5 and 6, textures without VQ and
    // memory that ends too early all give it.
    const TextureInfo pal4 = vq_texture(0, 5), pal8 = vq_texture(0, 6);
    EXPECT_EQ(quarl::render::vehicle_paint_identity(pal4, vram.data(), vram.size()), 0u);
    EXPECT_EQ(quarl::render::vehicle_paint_identity(pal8, vram.data(), vram.size()), 0u);
    EXPECT_EQ(quarl::render::vehicle_paint_identity(rgb565_texture(0), vram.data(), vram.size()), 0u);
    // 2050 bytes hold the codebook and just 2 of the 16 indices.
    EXPECT_EQ(quarl::render::vehicle_paint_identity(one, vram.data(), 2050), 0u);  // indices past the end
    EXPECT_EQ(quarl::render::vehicle_paint_identity(one, nullptr, 0), 0u);
}

TEST_F(VehiclePackTest, StaticEntryReplacesAsItIsAndChecksSizes) {
    // 8 x 8 pixels of two bytes each fill exactly these 128 bytes.
    for (u32 i = 0; i < 128; ++i) vram[i] = u8(i * 3);
    const TextureInfo info = rgb565_texture(0);
    u64 hash = 0;
    ASSERT_TRUE(quarl::render::texture_hash(info, vram.data(), vram.size(), nullptr, hash));
    Rgba8Image hd = solid(32, 32, rgba(1, 2, 3, 4));
    // One pixel that differs from the rest, with its own alpha, would show up any shift, flip or
    // recolouring of the HD image.
    hd.pixels[5] = rgba(200, 100, 50, 25);
    write_pair(hash, solid(8, 8, rgba(9, 9, 9)), hd);
    // This second entry has no image files and says 16 x 8, so the 8 x 8 texture must not match
    // it.
    const u64 other = hash ^ 1;
    write_text(root / "manifest.tsv", "S\t" + hex16(hash) + "\t8\t8\nS\t" + hex16(other) + "\t16\t8\n");
    VehiclePack pack;
    ASSERT_EQ(load_error(pack, root), "");

    // The guest is black while the reference is (9, 9, 9). A paint entry would recolour the HD
    // image by that difference; a static one must ignore it.
    std::vector<u32> guest(64, rgba(0, 0, 0));
    const Rgba8Image* got = pack.lookup(info, hash, vram.data(), vram.size(), guest);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, hd);
    EXPECT_EQ(pack.hd_replacements, 1u);
    EXPECT_EQ(pack.paint_conversions, 0u);
    // Both images of the pair count against the budget: 64 reference pixels and 1024 HD pixels at
    // 4 bytes make 4352.
    EXPECT_EQ(pack.bytes_used, 4u * (64 + 1024));

    // Without a hash the static table is not consulted.
    EXPECT_EQ(pack.lookup(info, std::nullopt, vram.data(), vram.size(), guest), nullptr);
    // An entry whose size is not the texture's.
    EXPECT_EQ(pack.lookup(info, other, vram.data(), vram.size(), guest), nullptr);
    // The wrong size is turned down before any file is opened. Trying to read the absent images
    // would have counted as a failure.
    EXPECT_EQ(pack.load_failures, 0u);
    EXPECT_EQ(pack.hd_replacements, 1u);
}

// HD pixels recoloured by the ratio of guest to reference, with the sample
// points of a 4x enlargement; expected values worked out by hand.
TEST_F(VehiclePackTest, PaintConversion) {
    // The codebook stays zero since it has no part in the identity; the index bytes alone make the
    // texture recognisable.
    for (u32 i = 0; i < 16; ++i) vram[2048 + i] = u8(i);
    // A 2 x 2 texture cannot be VQ-addressed; use 8 x 8 guests and
    // references of one colour, plus one gradient case.
    const TextureInfo info = vq_texture(0);
    const u64 id = quarl::render::vehicle_paint_identity(info, vram.data(), vram.size());
    ASSERT_NE(id, 0u);
    write_text(root / "manifest.tsv", "D\t" + hex16(id) + "\t8\t8\n");

    struct Case {
        const char* what;
        u32 reference, guest, hd, expected;
    };
    // The expected colours follow guest + ratio * (HD - reference), rounded and held to 0-255,
    // with ratio = (guest + 8) / (reference + 8) and at most 2. Darker paint: 58/108 is 0.537, so
    // HD 200 gives 50 + 53.7, about 104, and HD 0 falls below zero and gives 0. Clamped: 108/8
    // becomes 2, so HD 10 gives 100 + 20 = 120. Alpha is taken from the HD image.
    const Case cases[] = {
        {"guest equals reference: HD kept", rgba(247, 30, 0), rgba(247, 30, 0), rgba(3, 250, 128, 77),
         rgba(3, 250, 128, 77)},
        {"guest 0 against 247: ratio 8/255", rgba(247, 247, 247), rgba(0, 0, 0), rgba(0, 255, 247, 255),
         rgba(0, 0, 0, 255)},
        {"darker paint", rgba(100, 100, 100), rgba(50, 50, 50), rgba(200, 0, 100, 9), rgba(104, 0, 50, 9)},
        {"ratio clamped to 2", rgba(0, 0, 0), rgba(100, 100, 100), rgba(10, 0, 255, 255), rgba(120, 100, 255, 255)},
    };
    // Each case rewrites the same files, so it needs its own pack: one that had already cached the
    // pair would go on using the old images.
    for (const Case& c : cases) {
        write_pair(id, solid(8, 8, c.reference), solid(32, 32, c.hd));
        VehiclePack pack;
        ASSERT_EQ(load_error(pack, root), "");
        // No hash is passed, so only the paint identity taken from `vram` can find the entry.
        const Rgba8Image* got =
            pack.lookup(info, std::nullopt, vram.data(), vram.size(), std::vector<u32>(64, c.guest));
        ASSERT_NE(got, nullptr) << c.what;
        EXPECT_EQ(got->width, 32u);
        EXPECT_EQ(got->pixels[0], c.expected) << c.what << std::hex << " got " << got->pixels[0];
        // The last pixel is checked as well as the first because both sample beyond the outer
        // guest pixels, where the coordinates are clamped.
        EXPECT_EQ(got->pixels[1023], c.expected) << c.what;
        // A conversion counts twice, once as a conversion and once as a replacement. A static hit
        // raises only the second counter.
        EXPECT_EQ(pack.paint_conversions, 1u);
        EXPECT_EQ(pack.hd_replacements, 1u);
        // Guest pixels of the wrong count: no conversion.
        EXPECT_EQ(pack.lookup(info, std::nullopt, vram.data(), vram.size(), std::vector<u32>(63, c.guest)), nullptr);
    }

    // HD equal to a uniform reference: the result is the guest enlarged.
    // Guest columns 0-3 are red 0, 4-7 red 80: along a row the samples are
    // at -0.375, -0.125, 0.125, ... clamped to the columns.
    write_pair(id, solid(8, 8, rgba(100, 0, 0)), solid(32, 32, rgba(100, 0, 0)));
    VehiclePack pack;
    ASSERT_EQ(load_error(pack, root), "");
    std::vector<u32> guest(64);
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 8; ++x) guest[y * 8 + x] = rgba(x < 4 ? 0 : 80, 0, 0);
    const Rgba8Image* got = pack.lookup(info, std::nullopt, vram.data(), vram.size(), guest);
    ASSERT_NE(got, nullptr);
    // Pixel x samples the guest at (x + 0.5) / 4 - 0.5. Pixel 12 lands at 2.625, still between two
    // columns of red 0; pixel 14 lands at 3.125 and gives 80 * 0.125 = 10; pixel 17 at 3.875 gives
    // 70; from pixel 18 on, both neighbours are 80.
    const u32 expected[] = {0, 0, 10, 30, 50, 70, 80, 80};
    for (u32 x = 0; x < 8; ++x) EXPECT_EQ(ch(got->pixels[5 * 32 + 12 + x], 0), expected[x]) << x;
    // The row's ends sample at -0.375 and 7.375, so they must repeat the first and last column,
    // not fade or wrap round.
    EXPECT_EQ(ch(got->pixels[0], 0), 0u);
    EXPECT_EQ(ch(got->pixels[31], 0), 80u);

    // Palette textures never match a paint entry, even one of identity 0.
    write_text(root / "zero" / "manifest.tsv", "D\t0000000000000000\t8\t8\n");
    ASSERT_EQ(load_error(pack, root / "zero"), "");
    EXPECT_EQ(pack.lookup(vq_texture(0, 5), std::nullopt, vram.data(), vram.size(), guest), nullptr);
    // The zero entry has no images, so a match would have shown up here as a failed load.
    EXPECT_EQ(pack.load_failures, 0u);
}

TEST_F(VehiclePackTest, ImageCacheEvictsLeastRecentlyUsedAndRemembersFailures) {
    // Entries 1 to 3 get good pairs. 4 to 6 each break one rule: the HD size, the reference size
    // and the file format.
    write_text(root / "manifest.tsv",
               "S\t0000000000000001\t8\t8\nS\t0000000000000002\t8\t8\n"
               "S\t0000000000000003\t8\t8\nS\t0000000000000004\t8\t8\n"
               "S\t0000000000000005\t8\t8\nS\t0000000000000006\t8\t8\n");
    for (u64 id = 1; id <= 3; ++id)
        write_pair(id, solid(8, 8, rgba(u32(id), 0, 0)), solid(32, 32, rgba(0, u32(id), 0)));
    // An 8 x 8 entry needs a 32 x 32 HD image, four times the size each way; half the height is
    // refused.
    write_pair(4, solid(8, 8, 0), solid(32, 16, 0));  // HD of the wrong size
    write_pair(5, solid(4, 8, 0), solid(32, 32, 0));  // reference of the wrong size
    write_text(root / "originals" / "0000000000000006.png", "not a png");
    write_image(root / "hd" / "0000000000000006.png", solid(32, 32, 0));

    VehiclePack pack;
    ASSERT_EQ(load_error(pack, root), "");
    // One good pair takes 4352 bytes, so the budget below has room for exactly two.
    const u64 pair = 4 * (64 + 1024);
    pack.budget = 2 * pair;
    auto get = [&](u64 id) { return pack.load_images(id, pack.statics.at(id)); };
    ASSERT_NE(get(1), nullptr);
    ASSERT_NE(get(2), nullptr);
    EXPECT_EQ(pack.bytes_used, 2 * pair);
    ASSERT_NE(get(1), nullptr);  // 2 is now the oldest
    // A third pair exceeds the budget. The repeated get(1) made 2 the least recently used, so 2
    // has to go and not 1, although 1 was loaded first.
    const auto* three = get(3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->hd.pixels[0], rgba(0, 3, 0));
    // The cache is looked at directly because another get() would load 2 again and change the
    // order.
    EXPECT_EQ(pack.cache.count(1), 1u);
    EXPECT_EQ(pack.cache.count(2), 0u);
    EXPECT_EQ(pack.bytes_used, 2 * pair);

    // With 1 GiB to spare, the next refusals can come only from the files themselves.
    pack.budget = 1u << 30;
    for (u64 id : {4, 5, 6}) {
        EXPECT_EQ(get(id), nullptr) << id;
        EXPECT_TRUE(pack.cache.at(id).failed);
        EXPECT_TRUE(pack.cache.at(id).hd.empty());
    }
    EXPECT_EQ(pack.load_failures, 3u);
    // Mended files are not read again while the failure is cached.
    write_pair(4, solid(8, 8, 0), solid(32, 32, 0));
    EXPECT_EQ(get(4), nullptr);
    EXPECT_EQ(pack.load_failures, 3u);
    // Three cached failures add no bytes: the total is still the pairs of 1 and 3.
    EXPECT_EQ(pack.bytes_used, 2 * pair);

    // More than the whole budget: a failure without reading.
    pack.budget = pair - 1;
    // Forgetting the cached failure forces a new decision. The files of 4 are good by now, so only
    // the budget, one byte short of a pair, can refuse it.
    pack.cache.erase(4);
    EXPECT_EQ(get(4), nullptr);
    EXPECT_EQ(pack.load_failures, 4u);
}

// A 64 x 16 plate: border and survey background in `paper`, a block of dark
// glyph pixels (rows 6-9, columns 20-24), a two-pixel speck at (45, 10) and
// (46, 10), and `grey` pixels (neither bright nor dark) in the survey so
// that exactly `bright` survey pixels are bright.
std::vector<u32> plate(u32 paper, u32 bright) {
    std::vector<u32> px(1024, paper);
    const u32 ink = rgba(20, 20, 20), grey = rgba(120, 120, 120);
    for (u32 y = 6; y <= 9; ++y)
        for (u32 x = 20; x <= 24; ++x) px[y * 64 + x] = ink;
    px[10 * 64 + 45] = px[10 * 64 + 46] = ink;
    // The survey covers rows 2-13 and columns 3-60, 12 * 58 = 696 pixels, of which 20 glyph and 2
    // speck pixels are dark. 674 is therefore the most a plate can have, and asking for it leaves
    // no grey at all.
    u32 bright_now = 12 * 58 - 22;
    for (u32 y = 2; y <= 13 && bright_now > bright; ++y)
        for (u32 x = 3; x <= 60 && bright_now > bright; ++x)
            if (px[y * 64 + x] == paper && (x < 18 || x > 26)) {
                // Grey fills from the top left and stays out of columns 18-26, so it never touches
                // the glyph block. That leaves 586 pixels to turn grey, so `bright` can go down to
                // 88.
                px[y * 64 + x] = grey;
                --bright_now;
            }
    return px;
}

TEST_F(VehiclePackTest, PlateThresholdsAndDrawing) {
    const u32 white = rgba(240, 240, 240), yellow = rgba(249, 205, 28);
    Rgba8Image out;
    // 349 bright pixels is one too few; the plate with 350 further down is accepted.
    EXPECT_FALSE(VehiclePack::synthesise_plate(plate(white, 349), 64, 16, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(VehiclePack::synthesise_plate(plate(white, 600), 64, 8, out));
    EXPECT_FALSE(VehiclePack::synthesise_plate(std::vector<u32>(1023, white), 64, 16, out));
    EXPECT_FALSE(VehiclePack::synthesise_plate(std::vector<u32>(1024, white), 64, 16, out));  // no glyphs
    // The loop turns 3 rows of 27 pixels yellow, all clear of the ink. White keeps 674 - 81 = 593
    // pixels, about 88 %, just under the share it needs.
    std::vector<u32> mixed = plate(white, 674);
    for (u32 x = 3; x < 30; ++x) mixed[4 * 64 + x] = mixed[5 * 64 + x] = mixed[11 * 64 + x] = yellow;
    EXPECT_FALSE(VehiclePack::synthesise_plate(mixed, 64, 16, out));  // neither colour holds 90 %

    ASSERT_TRUE(VehiclePack::synthesise_plate(plate(white, 350), 64, 16, out));
    ASSERT_EQ(out.width, 512u);
    ASSERT_EQ(out.height, 128u);
    for (u32 p : out.pixels) ASSERT_EQ(p >> 24, 255u);
    // Captures `out` by reference, so after the second drawing it reads the yellow plate. Output
    // is 8 times the guest size: (179, 63) lies in guest pixel (22, 7), inside the glyph block,
    // and (363, 83) in (45, 10), the speck.
    auto at = [&](u32 x, u32 y) { return out.pixels[y * 512 + x]; };
    EXPECT_EQ(at(0, 0), rgba(44, 45, 43));        // dark rim in the corner
    EXPECT_EQ(at(256, 16), rgba(230, 231, 228));  // shaded face
    EXPECT_EQ(at(15, 63), rgba(45, 45, 45));      // the slot of the left screw
    EXPECT_EQ(at(179, 63), rgba(13, 15, 16));     // inside the glyph block
    EXPECT_EQ(at(363, 83), rgba(13, 15, 16));     // a white plate keeps the speck
    // A copy is needed because the next call draws into `out` again.
    const Rgba8Image white_out = out;

    ASSERT_TRUE(VehiclePack::synthesise_plate(plate(yellow, 674), 64, 16, out));
    EXPECT_EQ(at(179, 63), rgba(13, 15, 16));
    const u32 speck = at(363, 83);  // a yellow plate loses it: face colour
    // High red with low blue can only be the yellow face here, since the ink is dark in every
    // channel.
    EXPECT_GT(ch(speck, 0), 200u);
    EXPECT_LT(ch(speck, 2), 40u);
    EXPECT_NE(white_out, out);
}

TEST_F(VehiclePackTest, LookupRedrawsUncoveredPlatesOnly) {
    write_text(root / "manifest.tsv", "S\t0000000000000001\t8\t8\n");
    VehiclePack pack;
    // Size fields 3 and 1 give 8 << 3 = 64 by 8 << 1 = 16.
    const TextureInfo plate_info = rgb565_texture(0, (3 << 3) | 1);  // 64 x 16
    ASSERT_EQ(plate_info.width, 64u);
    ASSERT_EQ(plate_info.height, 16u);
    const std::vector<u32> px = plate(rgba(240, 240, 240), 600);
    // The pixels alone would pass as a plate, but without a loaded manifest the pack must not
    // replace anything.
    EXPECT_EQ(pack.lookup(plate_info, 5, vram.data(), vram.size(), px), nullptr);  // pack not in use

    ASSERT_EQ(load_error(pack, root), "");
    // Hash 5 is not in the manifest, so the plate is drawn from the guest pixels and needs no
    // image files.
    const Rgba8Image* got = pack.lookup(plate_info, 5, vram.data(), vram.size(), px);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->width, 512u);
    EXPECT_EQ(pack.hd_plates, 1u);
    EXPECT_EQ(pack.hd_replacements, 1u);

    // Each variant changes a single field and keeps the same good pixels, so the refusal can be
    // due to that field only.
    TextureInfo other = plate_info;
    other.format = 2;  // ARGB4444
    EXPECT_EQ(pack.lookup(other, 5, vram.data(), vram.size(), px), nullptr);
    other = plate_info;
    other.mipmapped = true;
    EXPECT_EQ(pack.lookup(other, 5, vram.data(), vram.size(), px), nullptr);
    // Right texture, but no bright pixels: an ordinary 64 x 16 texture must come through
    // untouched.
    EXPECT_EQ(pack.lookup(plate_info, 5, vram.data(), vram.size(), std::vector<u32>(1024, 0)), nullptr);
    EXPECT_EQ(pack.hd_plates, 1u);
}

// A PNG whose header claims `side` x `side` RGBA pixels with all of them
// really there, as zeros: one fixed-code DEFLATE block of repeats, about
// 1/1300 of the image's size.
std::vector<u8> zero_png(u32 side) {
    std::vector<u8> z = {0x78, 0x01};
    u32 acc = 0;
    int count = 0;
    // DEFLATE fills each byte from its lowest bit upwards; a byte is stored once it holds 8 bits.
    auto bit = [&](u32 b) {
        acc |= b << count;
        if (++count == 8) {
            z.push_back(u8(acc));
            acc = 0;
            count = 0;
        }
    };
    // Huffman codes go in from their highest bit, unlike the other fields of the stream, so they
    // need their own writer.
    auto code = [&](u32 c, int length) {
        for (int i = length - 1; i >= 0; --i) bit((c >> i) & 1);
    };
    // Every PNG row starts with a filter byte, hence the + 1. For side 8192 that is 8192 * 32769 =
    // 268443648 bytes.
    const u64 raw = u64(side) * (4 * u64(side) + 1);
    bit(1), bit(1), bit(0);  // the last block, fixed codes
    code(0x30, 8);           // literal 0
    u64 left = raw - 1;
    // 0xC5 is the longest match, 258 bytes, and distance code 0 means one byte back, so 13 bits
    // repeat the zero 258 times. The first zero had to be a literal to give the match something to
    // copy. For side 8192 this leaves 65 bytes for the literals below.
    for (; left >= 258; left -= 258) code(0xC5, 8), code(0, 5);  // 258 bytes from 1 back
    for (; left > 0; --left) code(0x30, 8);
    code(0, 7);  // end of block
    // Pads the last byte with zero bits, because the checksum after it must start on a byte
    // boundary.
    if (count) z.push_back(u8(acc));
    // Adler-32 of zeros needs no pass over the data: the low sum stays 1, and the high sum gains 1
    // per byte, modulo 65521.
    const u32 adler = u32((raw % 65521) << 16) | 1;
    for (int i = 3; i >= 0; --i) z.push_back(u8(adler >> (8 * i)));

    std::vector<u8> f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char* type, const std::vector<u8>& body) {
        for (int i = 3; i >= 0; --i) f.push_back(u8(body.size() >> (8 * i)));
        // The CRC covers the type and the body but not the length, so the start is noted after the
        // length is written.
        const size_t at = f.size();
        f.insert(f.end(), type, type + 4);
        f.insert(f.end(), body.begin(), body.end());
        const u32 crc = quarl::png::crc32(f.data() + at, 4 + body.size());
        for (int i = 3; i >= 0; --i) f.push_back(u8(crc >> (8 * i)));
    };
    std::vector<u8> ihdr;
    for (int k = 0; k < 2; ++k)
        for (int i = 3; i >= 0; --i) ihdr.push_back(u8(side >> (8 * i)));
    // 8 bits per channel, colour type 6 (RGBA), then the standard compression and filter methods
    // and no interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", {});
    return f;
}

// An image of another size than its entry's is refused from its header:
// here a 256 MiB image (plus as much again while it is inflated) fails to
// load in a process that may not take 128 MiB more, instead of ending it.
TEST_F(VehiclePackTest, ImagesLargerThanTheirEntryAreRefusedBeforeDecoding) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#endif
    const u64 id = 0x00000000000000bbull;
    write_text(root / "manifest.tsv", "S\t" + hex16(id) + "\t8\t8\n");
    write_image(root / "originals" / (hex16(id) + ".png"), solid(8, 8, 0));
    const std::vector<u8> big = zero_png(8192);
    fs::create_directories(root / "hd");
    std::ofstream(root / "hd" / (hex16(id) + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(big.data()), long(big.size()));
    // A FIFO where an image should be is not opened (that would wait for a
    // writer).
    const u64 fifo_id = 0x00000000000000ccull;
    write_text(root / "manifest.tsv", "S\t" + hex16(id) + "\t8\t8\nS\t" + hex16(fifo_id) + "\t8\t8\n");
    write_image(root / "originals" / (hex16(fifo_id) + ".png"), solid(8, 8, 0));
    ASSERT_EQ(::mkfifo((root / "hd" / (hex16(fifo_id) + ".png")).c_str(), 0600), 0);
    // The manifest is loaded here, before the limit applies, so that the child spends its room on
    // the images alone.
    VehiclePack pack;
    ASSERT_EQ(load_error(pack, root), "");
    // Both loads in a child whose address space may grow by 128 MiB.
    auto load_both_within_limit = [&] {
        unsigned long pages = 0;
        // The first number in statm is the whole address space in pages, the same quantity that
        // RLIMIT_AS restricts.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t room = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(128) << 20);
        const rlimit limit{room, room};
        // Status 3 keeps a limit that could not be set apart from status 1, a load that went
        // wrong.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        const bool refused = pack.load_images(id, pack.statics.at(id)) == nullptr &&
                             pack.load_images(fifo_id, pack.statics.at(fifo_id)) == nullptr;
        // _Exit leaves without destructors or exit handlers, so the child cannot remove the folder
        // that the parent still uses.
        std::_Exit(refused && pack.load_failures == 2 ? 0 : 1);
    };
    // The limit and the counters change only in the child. Ending by a signal, as after an
    // uncaught bad_alloc, is not exit status 0 and fails the test.
    EXPECT_EXIT(load_both_within_limit(), testing::ExitedWithCode(0), "");
}

// Random manifests and random image files: refused or read, never a crash.
TEST_F(VehiclePackTest, RandomManifestsAndImagesAreHandled) {
    // A fixed seed gives the same rounds on every run, so a failure can be repeated.
    std::mt19937 rng(29);
    const char alphabet[] = "SD0123456789abcdefABX \t\r\n-";
    const u64 id = 0x00000000000000aaull;
    for (int round = 0; round < 300; ++round) {
        std::string text = "S\t" + hex16(id) + "\t8\t8\n";
        const int extra = int(rng() % 60);
        // The - 1 leaves out the string's terminating NUL. The first line is always valid, so the
        // random text decides whether the manifest loads.
        for (int i = 0; i < extra; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
        write_text(root / "manifest.tsv", text);
        VehiclePack pack;
        if (const auto loaded = pack.load(root); !loaded) {
            // A refusal is a fine outcome, but it has to say why.
            EXPECT_FALSE(loaded.error().message.empty());
            continue;
        }
        // A valid PNG cut short or with a flipped byte.
        std::vector<u8> file = quarl::png::encode(solid(32, 32, rgba(1, 2, 3)).pixels.data(), 32, 32);
        if (rng() & 1) {
            // The new length is at most size - 1, so at least one byte is lost; it may also be 0,
            // an empty file.
            file.resize(rng() % file.size());
        } else {
            // The mask lies between 1 and 255, never 0, so the byte really changes.
            file[rng() % file.size()] ^= u8(1 + rng() % 255);
        }
        write_image(root / "originals" / (hex16(id) + ".png"), solid(8, 8, 0));
        fs::create_directories(root / "hd");
        std::ofstream(root / "hd" / (hex16(id) + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
        if (const auto it = pack.statics.find(id); it != pack.statics.end()) {
            const auto* images = pack.load_images(id, it->second);
            if (images) {
                // Either outcome is accepted for a damaged file, but an image that is handed out
                // must have the size its entry calls for, 4 * 8 = 32.
                EXPECT_EQ(images->hd.width, 32u);
            }
        }
    }
}

}  // namespace
