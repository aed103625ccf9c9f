// Texture packs and dumps on real folders and PNG files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "render/png.h"
#include "render/texture_hash.h"
#include "render/texture_pack.h"
#include "tests/render/png_test_ref.h"

namespace {

namespace fs = std::filesystem;
using quarl::render::Rgba8Image;
using quarl::render::TextureDump;
using quarl::render::TextureInfo;
using quarl::render::TexturePack;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Gives each test an empty folder of its own, with helpers that fill it with real PNG files,
// broken files and texture descriptions. Nothing is mocked: packs and dumps read and write under
// root.
class TexturePackTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes running at the same time out of
        // each other's folders.
        root = fs::temp_directory_path() / ("texture_pack_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run never reaches TearDown, and a later process can get the same id, so
        // leftovers are cleared first.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Creates missing parent folders, which write_bytes doesn't do. The ASSERT inside ends only
    // this helper; the calling test goes on.
    static void write_png(const fs::path& file, uint32_t w, uint32_t h, uint32_t seed = 1) {
        fs::create_directories(file.parent_path());
        std::vector<uint32_t> px(size_t(w) * h);
        // The factor is odd, so the pixels of one image all differ, and the seed shifts them from
        // file to file.
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint32_t(i * 2654435761u + seed);
        ASSERT_TRUE(quarl::png::write_file(file, px.data(), w, h));
    }
    static void write_bytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when the helper returns.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    }
    static TextureInfo texture(uint32_t w, uint32_t h) {
        TextureInfo t;
        t.width = w;
        t.height = h;
        t.format = 1;
        return t;
    }

    fs::path root;
};

TEST_F(TexturePackTest, IndexWalksFoldersFirstFileWinsLinksNotFollowed) {
    write_png(root / "pack" / "texture_abc_0123456789abcdef.png", 8, 8);
    write_png(root / "pack" / "sub" / "deeper" / "b_00000000000000FF.PNG", 8, 8);
    write_png(root / "pack" / "0123456789abcdef.png", 8, 8);  // 20 characters: not a pack file
    write_bytes(root / "pack" / "notes.txt", {1, 2, 3});
    fs::create_directories(root / "pack" / "weird_0000000000000009.png");  // a folder, not a file
    write_png(root / "elsewhere" / "c_0000000000000001.png", 8, 8);
    // Hash 1 can be reached only through this link. Its absence from files shows the link wasn't
    // followed, and it leaves hash 1 free for the UI pack below.
    fs::create_directory_symlink(root / "elsewhere", root / "pack" / "link");
    write_png(root / "pack" / "zz" / "X_0123456789ABCDEF.PNG", 8, 8);  // repeats the first hash

    TexturePack pack;
    CaptureStderr();
    EXPECT_TRUE(pack.index(root / "pack", false));
    const std::string err = GetCapturedStderr();
    // Five names under the pack folder end in .png in some case, but only two hashes remain: one
    // name is too short, one is a folder and one repeats a hash.
    EXPECT_EQ(pack.files.size(), 2u);
    EXPECT_TRUE(pack.files.count(0x0123456789ABCDEFull));
    EXPECT_TRUE(pack.files.count(0xFF));
    EXPECT_FALSE(pack.files.count(1));
    EXPECT_FALSE(pack.files.count(9));
    EXPECT_TRUE(pack.ui_hashes.empty());
    EXPECT_EQ(err, "texture pack: 1 files repeat a hash already in the pack; ignored\n");
    EXPECT_TRUE(pack.in_use());

    // A UI pack adds its new hashes to ui_hashes; hashes already indexed stay
    // with the first pack.
    write_png(root / "ui" / "font_0000000000000001.png", 8, 8);
    // 0xFF is already indexed from the first pack, so this file must neither replace that path nor
    // enter ui_hashes.
    write_png(root / "ui" / "again_00000000000000ff.png", 8, 8);
    CaptureStderr();
    EXPECT_TRUE(pack.index(root / "ui", true));
    // The count covers one index call: it says 1 again, not 2, although the first call also
    // ignored a file.
    EXPECT_EQ(GetCapturedStderr(), "texture pack: 1 files repeat a hash already in the pack; ignored\n");
    EXPECT_EQ(pack.ui_hashes, (std::unordered_set<uint64_t>{1}));
    EXPECT_EQ(pack.files.at(0xFF), root / "pack" / "sub" / "deeper" / "b_00000000000000FF.PNG");

    // Not a directory; an empty folder is fine and silent.
    const auto not_folder = pack.index(root / "pack" / "notes.txt", false);
    // error() is read only after this check, since the result holds an error only when the call
    // failed.
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error().message, "not a directory: " + (root / "pack" / "notes.txt").string());
    EXPECT_FALSE(pack.index(root / "missing", false));
    fs::create_directories(root / "empty");
    CaptureStderr();
    EXPECT_TRUE(pack.index(root / "empty", false));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(TexturePack{}.in_use());
}

TEST_F(TexturePackTest, LoadWarnsOnAspectFailsOnceAndRespectsTheBudget) {
    write_png(root / "a_0000000000000001.png", 512, 256);
    write_png(root / "b_0000000000000002.png", 256, 256);
    // The bytes go wrong right after the letters PNG, so the file has a valid pack name but can't
    // be read as an image.
    write_bytes(root / "c_0000000000000003.png", {0x89, 'P', 'N', 'G', 1, 2, 3});
    write_png(root / "d_0000000000000004.png", 1024, 1024, 9);
    TexturePack pack;
    ASSERT_TRUE(pack.index(root, false));

    CaptureStderr();
    // 512 x 256 and 256 x 128 are both 2:1, so a larger replacement of the same shape loads
    // without a warning.
    const Rgba8Image* a = pack.load(texture(256, 128), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->width, 512u);
    // Cached images are charged at four bytes per pixel, here 524288 bytes, not at their size on
    // disk.
    EXPECT_EQ(pack.cached_bytes, 512u * 256 * 4);
    EXPECT_EQ(pack.load(texture(256, 128), 1), a);  // held, not read again

    CaptureStderr();
    // A different shape only warns; the image is still returned, at its own size.
    const Rgba8Image* b = pack.load(texture(256, 128), 2);
    EXPECT_EQ(GetCapturedStderr(),
              "texture pack: b_0000000000000002.png is 256x256, the original is 256x128; it will be stretched\n");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->height, 256u);

    CaptureStderr();
    EXPECT_EQ(pack.load(texture(8, 8), 3), nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "texture pack: " + (root / "c_0000000000000003.png").string() + ": png: not a PNG file\n");
    CaptureStderr();
    EXPECT_EQ(pack.load(texture(8, 8), 3), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");  // reported once, never retried
    EXPECT_EQ(pack.load_failures, 1u);
    EXPECT_EQ(pack.load(texture(8, 8), 99), nullptr);  // not indexed

    // A full budget: the image goes to the overflow slot, uncached.
    pack.cached_bytes = pack.budget - (1u << 20);
    const Rgba8Image* d = pack.load(texture(1024, 1024), 4);
    ASSERT_EQ(d, &pack.overflow);
    EXPECT_EQ(d->width, 1024u);
    // The overflow image isn't charged to the budget or entered in the cache.
    EXPECT_EQ(pack.cached_bytes, pack.budget - (1u << 20));
    EXPECT_FALSE(pack.cache.count(4));
    // Callers keep the returned pointers, so adding images to the cache must not move those
    // already there.
    EXPECT_EQ(a->width, 512u);  // earlier images did not move
    EXPECT_GT(pack.load_ms, 0.0);
}

// A header claiming a huge picture over a few bytes of data is refused from
// the header, naming the file and the limit it passes, and never retried.
TEST_F(TexturePackTest, LoadRefusesImagesBeyondTheGpuOrTheBudgetBeforeInflating) {
    // A valid IHDR of the given size, then a short stored block: inflating it
    // would give far less than the header claims.
    auto claim = [](uint32_t w, uint32_t h) {
        std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
        std::vector<uint8_t> ihdr;
        quarl::png::put_be32(ihdr, w);
        quarl::png::put_be32(ihdr, h);
        ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
        quarl::png::write_chunk(f, "IHDR", ihdr);
        quarl::png::write_chunk(f, "IDAT", {0x78, 0x01, 0x01, 0x01, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x01});
        quarl::png::write_chunk(f, "IEND", {});
        return f;
    };
    struct Case {
        const char* what;
        uint32_t w, h, gpu_side;
        uint64_t image_budget;
        const char* text;  // empty: the header passes and the stub fails to inflate
    };
    // Sizes count four bytes per pixel: 16384 x 16384 gives 1024 MiB, and 8192 x 8192 gives
    // exactly the 256 MiB allowed, so the limit itself passes. 1024 x 1025 needs 4 MiB and 4096
    // bytes, which the message rounds up to 5 MiB. A GPU side of 0 switches that check off.
    const Case cases[] = {
        {"16384 square over the default budget", 16384, 16384, 16384, 0x10000000,
         "png: 16384x16384 needs 1024 MiB, above the 256 MiB budget for one texture"},
        {"wider than the GPU allows", 8192, 16, 4096, 0x10000000,
         "png: 8192x16 is larger than the GPU's largest image (4096)"},
        {"taller than the GPU allows", 16, 8193, 8192, 0x10000000,
         "png: 16x8193 is larger than the GPU's largest image (8192)"},
        {"GPU side unknown: the reader's own bound", 16384, 4, 0, 0x10000000, ""},
        {"exactly the budget passes", 8192, 8192, 16384, 0x10000000, ""},
        {"one row over a smaller budget", 1024, 1025, 16384, 0x400000,
         "png: 1024x1025 needs 5 MiB, above the 4 MiB budget for one texture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case reuses the same file name and hash, so the folder is emptied and a new pack
        // made.
        fs::remove_all(root);
        fs::create_directories(root);
        const fs::path file = root / "big_0000000000000001.png";
        write_bytes(file, claim(c.w, c.h));
        TexturePack pack;
        // Both limits are set before load, which compares them with the size in the header.
        pack.max_image_side = c.gpu_side;
        pack.image_budget = c.image_budget;
        ASSERT_TRUE(pack.index(root, false));
        CaptureStderr();
        EXPECT_EQ(pack.load(texture(c.w, c.h), 1), nullptr);
        const std::string err = GetCapturedStderr();
        if (*c.text) {
            EXPECT_EQ(err, "texture pack: " + file.string() + ": " + c.text + "\n");
        } else {
            // The load still fails, but for its data. Only the absence of the two limit messages
            // is checked, not the wording of the error.
            EXPECT_EQ(err.find("budget"), std::string::npos) << err;
            EXPECT_EQ(err.find("largest image"), std::string::npos) << err;
        }
        EXPECT_EQ(pack.load_failures, 1u);
        CaptureStderr();
        EXPECT_EQ(pack.load(texture(c.w, c.h), 1), nullptr);
        EXPECT_EQ(GetCapturedStderr(), "") << "reported once";
        // A refused image must not leave its claimed size charged to the cache.
        EXPECT_EQ(pack.cached_bytes, 0u);
    }
}

TEST_F(TexturePackTest, PreloadStopsAt256ImagesOrTheByteLimitAndSkipsBadHeaders) {
    for (int i = 0; i < 300; ++i) {
        char name[40];
        // Hashes run from 1 to 300, each file with its own.
        std::snprintf(name, sizeof name, "p_%016x.png", i + 1);
        write_png(root / name, 8, 8, uint32_t(i));
    }
    {
        TexturePack pack;
        ASSERT_TRUE(pack.index(root, false));
        // 300 images of 256 bytes are far below the 128 MiB limit, so the count of 256 is what
        // stops this call.
        EXPECT_EQ(pack.preload(0x8000000), 256u);
        EXPECT_EQ(pack.cache.size(), 256u);
        // The count applies per call, not to the size of the cache, so a second call can load the
        // remaining 300 - 256 = 44.
        EXPECT_EQ(pack.preload(0x8000000), 44u);  // the rest, already loaded ones skipped
    }
    {
        TexturePack pack;
        ASSERT_TRUE(pack.index(root, false));
        // Each image takes 8 x 8 x 4 = 256 bytes, so a limit of 2560 admits exactly ten.
        EXPECT_EQ(pack.preload(10 * 8 * 8 * 4), 10u);
        EXPECT_EQ(pack.cached_bytes, 10u * 8 * 8 * 4);
        // 1280 bytes of budget are below the 2560 already cached, and those count against it, so
        // nothing more loads even with an unlimited argument.
        pack.budget = 5 * 8 * 8 * 4;  // the smaller of budget and limit counts
        EXPECT_EQ(pack.preload(~0ull), 0u);
    }
    // Headers that do not describe a loadable size are skipped without a
    // load: not a PNG, zero width, and 2^31 x 2^31, whose 4 x w x h wraps to
    // 0 in 64 bits.
    fs::remove_all(root);
    fs::create_directories(root);
    std::vector<uint32_t> px(64, 0xFFFFFFFFu);
    std::vector<uint8_t> good = quarl::png::encode(px.data(), 8, 8);
    auto with_size = [&](uint32_t w, uint32_t h) {
        std::vector<uint8_t> f = good;
        for (int i = 0; i < 4; ++i) {
            // In a PNG the width starts at byte 16, after the 8-byte signature and the chunk's
            // length and type, and the height at byte 20, both high byte first. The chunk's
            // checksum keeps its old value.
            f[16 + size_t(i)] = uint8_t(w >> (24 - 8 * i));
            f[20 + size_t(i)] = uint8_t(h >> (24 - 8 * i));
        }
        return f;
    };
    write_bytes(root / "a_0000000000000001.png", with_size(0x80000000u, 0x80000000u));
    write_bytes(root / "b_0000000000000002.png", with_size(0, 8));
    write_bytes(root / "c_0000000000000003.png", {1, 2, 3});
    write_bytes(root / "d_0000000000000004.png", good);
    TexturePack pack;
    ASSERT_TRUE(pack.index(root, false));
    CaptureStderr();
    EXPECT_EQ(pack.preload(0x8000000), 1u);
    EXPECT_EQ(GetCapturedStderr(), "");
    // Zero failures show that the three bad files were passed over by their headers, not loaded
    // and rejected.
    EXPECT_EQ(pack.load_failures, 0u);
}

TEST_F(TexturePackTest, DumpNamesAndWrites) {
    TextureInfo t = texture(64, 32);
    t.format = 6;
    EXPECT_EQ(TextureDump::file_name(t, 1), "64x32_pal8_0000000000000001.png");
    t = texture(256, 256);
    t.vq = true;
    t.mipmapped = true;
    // VQ and mip-mapped add "vq" and "mm" to the format text, and the hash is padded to 16 digits,
    // the length parse_pack_hash requires.
    EXPECT_EQ(TextureDump::file_name(t, 0x00F1E2D3C4B5A697ull), "256x256_vq565mm_00f1e2d3c4b5a697.png");
    t = texture(8, 16);
    // Dump names must be readable as pack names, or a dump folder couldn't be used as a pack. This
    // checks the round trip for formats 0 to 4.
    for (uint32_t f = 0; f < 5; ++f) {
        t.format = f;
        uint64_t h;
        const std::string name = TextureDump::file_name(t, 0xABCull + f);
        EXPECT_TRUE(quarl::render::parse_pack_hash(name, h)) << name;
        EXPECT_EQ(h, 0xABCull + f);
    }

    TexturePack pack;
    // A plain file stands where the folder should be, so it can't be created, and the failed open
    // must leave dumping off.
    write_bytes(root / "blocker", {1});
    const auto blocked = TextureDump::open(pack, root / "blocker");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "cannot create " + (root / "blocker").string());
    EXPECT_FALSE(pack.in_use());

    fs::create_directories(root / "dumps" / "a" / "b");
    // One byte is no valid PNG, but opening a dump folder takes hashes from file names, so this
    // texture counts as dumped.
    write_bytes(root / "dumps" / "a" / "b" / "64x64_565_00000000deadbeef.png", {1});
    ASSERT_TRUE(TextureDump::open(pack, root / "dumps" / "a" / "b"));
    // The second open moves later writes to the new folder but keeps the hashes found in the
    // first, which the 0xDEADBEEF checks rely on.
    ASSERT_TRUE(TextureDump::open(pack, root / "dumps" / "new" / "deep"));  // created with parents
    EXPECT_TRUE(fs::is_directory(root / "dumps" / "new" / "deep"));
    EXPECT_TRUE(pack.dumped_hashes.count(0xDEADBEEF));
    EXPECT_TRUE(pack.in_use());

    TextureInfo tex = texture(64, 64);
    std::vector<uint32_t> px(64 * 64);
    // The top byte, alpha, runs from 0x80 to 0x89, so a writer that dropped alpha or forced it to
    // 255 would fail the comparison below.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint32_t(i * 40503u) | 0x80000000u;
    TextureDump::write(pack, tex, 0xDEADBEEF, px);  // already in the folder
    EXPECT_EQ(pack.dumped, 0u);
    TextureDump::write(pack, tex, 0x1234, px);
    EXPECT_EQ(pack.dumped, 1u);
    const fs::path file = root / "dumps" / "new" / "deep" / "64x64_565_0000000000001234.png";
    ASSERT_TRUE(fs::exists(file));
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t w, h;
    std::vector<uint32_t> back;
    // Decoding with libpng instead of the project's own reader keeps a matching error in writer
    // and reader from hiding.
    ASSERT_TRUE(pngref::libpng_decode(bytes, w, h, back));
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 64u);
    EXPECT_TRUE(back == px);
    TextureDump::write(pack, tex, 0x1234, px);  // once per hash
    EXPECT_EQ(pack.dumped, 1u);
    // 64 x 64 needs 4096 pixels. With only 10 the write is dropped before a file appears.
    TextureDump::write(pack, tex, 0x5678, std::vector<uint32_t>(10));  // too few pixels
    EXPECT_FALSE(fs::exists(root / "dumps" / "new" / "deep" / "64x64_565_0000000000005678.png"));

    // The dump folder serves as a pack.
    TexturePack reader;
    // Indexing the parent folder finds the file one level down, in deep.
    ASSERT_TRUE(reader.index(root / "dumps" / "new", false));
    const Rgba8Image* img = reader.load(tex, 0x1234);
    ASSERT_NE(img, nullptr);
    EXPECT_TRUE(img->pixels == px);

    // A folder that went away: reported, not retried.
    fs::remove_all(root / "dumps" / "new");
    CaptureStderr();
    TextureDump::write(pack, tex, 0x9999, px);
    const fs::path lost = root / "dumps" / "new" / "deep" / "64x64_565_0000000000009999.png";
    EXPECT_EQ(GetCapturedStderr(), "texture dump: cannot write " + lost.string() + "\n");
    CaptureStderr();
    TextureDump::write(pack, tex, 0x9999, px);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(pack.dumped, 1u);
    // The hash is recorded even though the write failed. That keeps the same texture from being
    // tried and reported again, while dumped counts only files written.
    EXPECT_TRUE(pack.dumped_hashes.count(0x9999));

    // Dumping off: nothing happens.
    TexturePack off;
    // Without an open dump folder even the hash isn't recorded, so dumping switched on later can
    // still write this texture.
    TextureDump::write(off, tex, 0x1, px);
    EXPECT_TRUE(off.dumped_hashes.empty());
}

}  // namespace
