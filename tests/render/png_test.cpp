// The PNG codec against libpng and zlib: files written by libpng read by us,
// files written by us read by libpng, raw DEFLATE both ways, checksums.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "render/png.h"
#include "tests/render/png_test_ref.h"

namespace {

using quarl::render::Rgba8Image;

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(PngLibpngFiles, EveryFixtureDecodesLikeLibpngOrFailsWithItsText) {
    const std::string dir = PNG_FIXTURES;
    std::ifstream manifest(dir + "/manifest.txt");
    ASSERT_TRUE(manifest) << "no fixture manifest in " << dir;
    std::string line;
    int decoded = 0, refused = 0;
    while (std::getline(manifest, line)) {
        std::istringstream in(line);
        std::string file, verdict;
        in >> file >> verdict;
        SCOPED_TRACE(file);
        Rgba8Image img;
        std::string error;
        const bool ok = quarl::png::read_file(dir + "/" + file, img, &error);
        if (verdict == "ok") {
            ASSERT_TRUE(ok) << error;
            const std::vector<uint8_t> ref = read_bytes(dir + "/" + file + ".rgba");
            ASSERT_GE(ref.size(), 8u);
            const uint32_t w = ref[0] | ref[1] << 8 | ref[2] << 16 | uint32_t(ref[3]) << 24;
            const uint32_t h = ref[4] | ref[5] << 8 | ref[6] << 16 | uint32_t(ref[7]) << 24;
            ASSERT_EQ(img.width, w);
            ASSERT_EQ(img.height, h);
            ASSERT_EQ(ref.size(), 8 + size_t(w) * h * 4);
            for (size_t i = 0; i < img.pixels.size(); ++i) {
                const uint8_t* p = ref.data() + 8 + 4 * i;
                const uint32_t want = p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
                ASSERT_EQ(img.pixels[i], want) << "pixel " << i;
            }
            ++decoded;
        } else {
            std::string text;
            std::getline(in >> std::ws, text);
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, text);
            EXPECT_TRUE(img.pixels.empty());
            EXPECT_EQ(img.width, 0u);
            ++refused;
        }
    }
    // Colour types x (filters, compression settings, split, sizes) and trns
    // cases; bit depths and interlacing that the reader refuses.
    EXPECT_GE(decoded, 80);
    EXPECT_GE(refused, 20);
}

// Images for the encoder, each aimed at a part of it.
struct EncodeCase {
    const char* name;
    uint32_t width, height;
    std::vector<uint32_t> pixels;
};

std::vector<EncodeCase> encode_cases() {
    std::mt19937 rng(7);
    std::vector<EncodeCase> cases;
    auto add = [&](const char* name, uint32_t w, uint32_t h, auto&& fill) {
        EncodeCase c{name, w, h, std::vector<uint32_t>(size_t(w) * h)};
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) c.pixels[size_t(y) * w + x] = fill(x, y);
        cases.push_back(std::move(c));
    };
    add("1x1", 1, 1, [](uint32_t, uint32_t) { return 0x80402010u; });
    add("16384x1", 16384, 1, [](uint32_t x, uint32_t) { return x * 0x01010101u ^ (x >> 8); });
    add("1x16384", 1, 16384, [](uint32_t, uint32_t y) { return y * 2654435761u; });
    add("odd 13x7 random", 13, 7, [&](uint32_t, uint32_t) { return uint32_t(rng()); });
    add("random 97x61", 97, 61, [&](uint32_t, uint32_t) { return uint32_t(rng()); });
    add("flat (distance-1 runs, 258-byte matches)", 300, 40, [](uint32_t, uint32_t) { return 0xFF336699u; });
    add("gradients", 129, 65,
        [](uint32_t x, uint32_t y) { return (x * 3) | (y * 5) << 8 | (x + y) << 16 | 0xFF000000u; });
    // A random row of 8192 pixels (32768 bytes + filter byte) repeated: the
    // repeat lies 32769 bytes back, beyond the window, while row halves repeat
    // at 16384 bytes.
    std::vector<uint32_t> row(8192);
    for (auto& p : row) p = uint32_t(rng());
    add("repeats near the window limit", 8192, 3,
        [&](uint32_t x, uint32_t y) { return y == 2 ? row[(x + 4096) % 8192] : row[x]; });
    return cases;
}

TEST(PngEncode, LibpngReadsEveryImageBackExactlyAndSoDoWe) {
    for (const EncodeCase& c : encode_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file = quarl::png::encode(c.pixels.data(), c.width, c.height);
        uint32_t w = 0, h = 0;
        std::vector<uint32_t> got;
        std::string error;
        ASSERT_TRUE(pngref::libpng_decode(file, w, h, got, &error)) << error;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_TRUE(got == c.pixels);
        Rgba8Image ours;
        ASSERT_TRUE(quarl::png::decode(file.data(), file.size(), ours, &error)) << error;
        EXPECT_EQ(ours.width, c.width);
        EXPECT_EQ(ours.height, c.height);
        EXPECT_TRUE(ours.pixels == c.pixels);
    }
}

TEST(PngEncode, WidthBeyondTheLimitIsRefusedByTheReader) {
    std::vector<uint32_t> px(16385, 0xFFFFFFFFu);
    const std::vector<uint8_t> file = quarl::png::encode(px.data(), 16385, 1);
    Rgba8Image img;
    std::string error;
    EXPECT_FALSE(quarl::png::decode(file.data(), file.size(), img, &error));
    EXPECT_EQ(error, "png: unsupported dimensions");
}

// The filter bytes of an encoded file, found by zlib.
std::vector<uint8_t> filter_types(const std::vector<uint8_t>& file, uint32_t width, uint32_t height) {
    // The encoder writes one IDAT right after the 33 bytes of signature and IHDR.
    const uint32_t len = uint32_t(file[33]) << 24 | file[34] << 16 | file[35] << 8 | file[36];
    std::vector<uint8_t> z(file.begin() + 41, file.begin() + 41 + len);
    std::vector<uint8_t> raw(size_t(height) * (4 * width + 1));
    uLongf n = uLongf(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &n, z.data(), uLong(z.size())), Z_OK);
    std::vector<uint8_t> types;
    for (uint32_t y = 0; y < height; ++y) types.push_back(raw[size_t(y) * (4 * width + 1)]);
    return types;
}

uint8_t avg(uint8_t a, uint8_t b) { return uint8_t((a + b) >> 1); }

std::vector<uint32_t> pixels_of(const std::vector<std::vector<uint8_t>>& rows, uint32_t w) {
    std::vector<uint32_t> px;
    for (auto& r : rows)
        for (uint32_t x = 0; x < w; ++x)
            px.push_back(r[4 * x] | r[4 * x + 1] << 8 | r[4 * x + 2] << 16 | uint32_t(r[4 * x + 3]) << 24);
    return px;
}

TEST(PngEncode, ChoosesTheFilterWithTheSmallestResidues) {
    // Rows built so that one filter leaves the smallest residues: row 0 all
    // zero (every filter ties at 0: the lowest type), row 1 a ramp over the
    // zero row (Sub; Paeth predicts the same left neighbour and loses the
    // tie), row 2 random (any type), row 3 equal to row 2 (Up; Paeth also
    // gives zeros and loses the tie), row 4 the average of left and up (Avg).
    const uint32_t w = 24;
    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> rows(5, std::vector<uint8_t>(4 * w, 0));
    for (uint32_t i = 0; i < 4 * w; ++i) rows[1][i] = uint8_t(i * 9 + 1);
    for (auto& b : rows[2]) b = uint8_t(rng());
    rows[3] = rows[2];
    for (uint32_t i = 0; i < 4 * w; ++i) rows[4][i] = avg(i >= 4 ? rows[4][i - 4] : 0, rows[3][i]);
    std::vector<uint32_t> px = pixels_of(rows, w);
    auto file = quarl::png::encode(px.data(), w, 5);
    std::vector<uint8_t> types = filter_types(file, w, 5);
    ASSERT_EQ(types.size(), 5u);
    EXPECT_EQ(types[0], 0);
    EXPECT_EQ(types[1], 1);
    EXPECT_EQ(types[3], 2);
    EXPECT_EQ(types[4], 3);
    uint32_t rw, rh;
    std::vector<uint32_t> back;
    ASSERT_TRUE(pngref::libpng_decode(file, rw, rh, back));
    EXPECT_TRUE(back == px);

    // A diagonal ramp, value 100 + 2 (x - y): Paeth predicts the upper-left
    // neighbour exactly, leaving residues only in each row's first pixel.
    std::vector<std::vector<uint8_t>> diag(3, std::vector<uint8_t>(4 * w));
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t i = 0; i < 4 * w; ++i) diag[y][i] = uint8_t(100 + 2 * (int(i / 4) - int(y)));
    px = pixels_of(diag, w);
    file = quarl::png::encode(px.data(), w, 3);
    EXPECT_EQ(filter_types(file, w, 3), (std::vector<uint8_t>{1, 4, 4}));
}

TEST(PngPaeth, TiesPreferLeftThenUp) {
    struct {
        uint8_t a, b, c, want;
    } cases[] = {
        {10, 10, 10, 10},  // all distances 0: a
        {0, 3, 2, 0},      // p = 1: pa 1, pb 2, pc 1: a before c
        {8, 2, 6, 2},      // p = 4: pa 4, pb 2, pc 2: b before c
        {10, 20, 15, 15},  // p = 15: pc 0
        {20, 10, 0, 20},   // p = 30: pa 10, pb 20, pc 30
        {5, 9, 0, 9},      // p = 14: pa 9, pb 5, pc 14
        {255, 255, 0, 255}, {0, 0, 255, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(quarl::png::paeth(c.a, c.b, c.c), c.want) << int(c.a) << " " << int(c.b) << " " << int(c.c);
}

std::vector<std::vector<uint8_t>> deflate_inputs() {
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> v;
    v.push_back({});
    v.push_back({42});
    v.push_back({1, 2});
    v.push_back(std::vector<uint8_t>(1000, 0xAA));
    std::vector<uint8_t> r(100000);
    for (auto& b : r) b = uint8_t(rng());
    v.push_back(r);
    // Repeats exactly at 32767 and 32768 bytes back, and text-like data.
    std::vector<uint8_t> block(32767);
    for (auto& b : block) b = uint8_t(rng());
    std::vector<uint8_t> d1 = block;
    d1.insert(d1.end(), block.begin(), block.end());
    v.push_back(d1);
    std::vector<uint8_t> d2 = block;
    d2.push_back(7);
    d2.insert(d2.end(), block.begin(), block.end());
    v.push_back(d2);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "abcab" + std::to_string(i % 97) + (i % 3 ? " the " : " and ");
    v.push_back(std::vector<uint8_t>(text.begin(), text.end()));
    return v;
}

TEST(PngDeflate, ZlibInflatesOurStreamAndWeInflateZlibs) {
    for (const auto& in : deflate_inputs()) {
        SCOPED_TRACE(in.size());
        std::vector<uint8_t> ours;
        quarl::png::deflate(in.data(), in.size(), ours);
        std::vector<uint8_t> back;
        ASSERT_TRUE(pngref::zlib_raw_inflate(ours, back));
        EXPECT_TRUE(back == in);

        const struct {
            int level, strategy;
        } settings[] = {{0, Z_DEFAULT_STRATEGY},
                        {1, Z_DEFAULT_STRATEGY},
                        {9, Z_DEFAULT_STRATEGY},
                        {6, Z_FILTERED},
                        {6, Z_HUFFMAN_ONLY},
                        {6, Z_RLE},
                        {6, Z_FIXED}};
        for (auto s : settings) {
            SCOPED_TRACE(s.level * 10 + s.strategy);
            const auto z = pngref::zlib_raw_deflate(in, s.level, s.strategy);
            std::vector<uint8_t> out = {9, 9};  // appended after what is there
            std::string error;
            ASSERT_TRUE(quarl::png::inflate(z.data(), z.size(), out, 0, &error)) << error;
            ASSERT_EQ(out.size(), in.size() + 2);
            EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 2));
            // The exact size is allowed as the limit; one byte less is not.
            if (!in.empty()) {
                out.clear();
                EXPECT_TRUE(quarl::png::inflate(z.data(), z.size(), out, in.size(), &error)) << error;
            }
            if (in.size() > 1) {
                out.clear();
                EXPECT_FALSE(quarl::png::inflate(z.data(), z.size(), out, in.size() - 1, &error));
                EXPECT_EQ(error, "inflate: more data than the image needs");
            }
        }
    }
}

TEST(PngDeflate, RunsAreCompressedToAFractionOfTheirSize) {
    std::vector<uint8_t> in(1 << 20, 0x55);
    std::vector<uint8_t> out;
    quarl::png::deflate(in.data(), in.size(), out);
    EXPECT_LT(out.size(), in.size() / 100);
}

TEST(PngChecksums, AgreeWithZlib) {
    std::mt19937 rng(5);
    std::vector<uint8_t> buf(200000);
    for (auto& b : buf) b = uint8_t(rng());
    std::vector<uint8_t> ff(20000, 0xFF);  // largest sums: the reduction matters
    for (size_t n : {size_t(0), size_t(1), size_t(5551), size_t(5552), size_t(5553), size_t(11104), size_t(200000)}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(quarl::png::adler32(buf.data(), n), pngref::zlib_adler32(buf.data(), n));
        EXPECT_EQ(quarl::png::crc32(buf.data(), n), pngref::zlib_crc32(buf.data(), n));
        if (n <= ff.size()) {
            EXPECT_EQ(quarl::png::adler32(ff.data(), n), pngref::zlib_adler32(ff.data(), n));
        }
    }
    // Continuing a checksum equals one pass over the whole.
    EXPECT_EQ(quarl::png::adler32(buf.data() + 7000, 3000, quarl::png::adler32(buf.data(), 7000)),
              quarl::png::adler32(buf.data(), 10000));
    EXPECT_EQ(quarl::png::crc32(buf.data() + 7000, 3000, quarl::png::crc32(buf.data(), 7000)),
              quarl::png::crc32(buf.data(), 10000));
}

}  // namespace
