// Malformed input for the PNG reader and the inflater: every error text on a
// hand-made file or stream, truncation at every byte, oversized claims and
// decompression bombs, mutated files checked against libpng, file errors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "render/png.h"
#include "tests/render/png_test_ref.h"

namespace {

using quarl::render::Rgba8Image;
using Bytes = std::vector<uint8_t>;

// DEFLATE bits by hand: put() least significant bit first, huff() a Huffman
// code most significant bit first.
struct Bits {
    // Finished bytes only; the byte still being filled lives in acc and is not visible here until
    // its eighth bit arrives.
    Bytes out;
    uint64_t acc = 0;
    // Number of bits already in acc, 0 to 7 between calls, and so also the position the next bit
    // takes.
    int n = 0;
    // For header fields, extra bits and raw bytes: put(2, 2) emits 0 and then 1.
    Bits& put(uint32_t v, int count) {
        for (int i = 0; i < count; ++i) bit((v >> i) & 1);
        return *this;
    }
    // Huffman codes go in from their top bit, so huff(2, 2) emits 1 and then 0, the reverse of
    // put(2, 2).
    Bits& huff(uint32_t code, int len) {
        for (int i = len - 1; i >= 0; --i) bit((code >> i) & 1);
        return *this;
    }
    // Pads with zero bits and adds nothing when already on a byte boundary. Stored blocks need it,
    // because their length fields start on a fresh byte.
    Bits& align() {
        while (n != 0) bit(0);
        return *this;
    }
    Bits& byte(uint8_t b) {
        put(b, 8);
        return *this;
    }
    // All the other writers end up here. The eighth bit moves acc to out and clears it, so a field
    // may straddle bytes without special handling.
    void bit(uint32_t b) {
        acc |= uint64_t(b) << n;
        if (++n == 8) {
            out.push_back(uint8_t(acc));
            acc = 0;
            n = 0;
        }
    }
    // Works on a copy, so the builder is unchanged and can take more bits afterwards. A partly
    // filled last byte is included with its unused high bits zero.
    Bytes bytes() {
        Bytes b = out;
        if (n) b.push_back(uint8_t(acc));
        return b;
    }
};

// The order in which DEFLATE transmits the lengths of the code-length code. Entry i names the
// symbol whose length is sent in place i.
constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block header whose code-length code gives every symbol s the
// 5-bit code s (all 19 lengths 5), unless `cl` overrides the lengths.
Bits dyn_header(unsigned hlit, unsigned hdist, std::vector<int> cl = std::vector<int>(19, 5)) {
    // The counts are stored with offsets: hlit 29 means 286 literal/length codes, hdist 29 means
    // 30 distance codes, and the 15 means all 19 code-length entries follow. The header takes 17 +
    // 19 * 3 = 74 bits.
    Bits b;
    b.put(1, 1).put(2, 2).put(hlit, 5).put(hdist, 5).put(15, 4);
    // Canonical codes of equal length are numbered in symbol order, so nineteen lengths of 5 give
    // symbol s the code s. Callers rely on this when they write huff(9, 5) to say "length 9".
    for (int i = 0; i < 19; ++i) b.put(uint32_t(cl[size_t(kOrder[i])]), 3);
    return b;
}

// Good tables: 286 literal/length codes of 9 bits (symbol s has code s) and
// 30 distance codes of 5 bits (code d).
Bits good_dynamic() {
    Bits b = dyn_header(29, 29);
    // Each table is incomplete but never over-subscribed: 286 of 512 possible 9-bit codes here and
    // 30 of 32 possible 5-bit codes below. The spare codes serve the tests that need a code
    // without a symbol.
    for (int i = 0; i < 286; ++i) b.huff(9, 5);
    for (int i = 0; i < 30; ++i) b.huff(5, 5);
    return b;
}

// Sets the final-block bit and block type 1. The fixed tables are built into the format, so
// symbols can follow at once.
Bits fixed_block() {
    Bits b;
    b.put(1, 1).put(1, 2);
    return b;
}
// Literals 0 to 143 have 8-bit codes from 0x30 and 144 to 255 have 9-bit codes from 0x190. 'a'
// (97) becomes 0x91 in 8 bits, and 200 becomes 0x1C8 in 9 bits.
void fixed_literal(Bits& b, uint8_t c) {
    if (c < 144)
        b.huff(0x30u + c, 8);
    else
        b.huff(0x190u + (c - 144u), 9);
}

// One bad stream and the exact text it must give. expected is handed to inflate as the output
// limit, with 0 meaning no limit.
struct InflateCase {
    const char* name;
    Bytes stream;
    uint64_t expected;
    const char* error;
};

// Each stream is sound up to the one defect it tests, so that an earlier check cannot fail first
// and give another text.
std::vector<InflateCase> inflate_cases() {
    std::vector<InflateCase> v;
    {
        Bits b;
        // LEN is 5, so its complement would be 0xFFFA; the zero sent instead must be refused
        // before any data is copied.
        b.put(1, 1).put(0, 2).align().byte(5).byte(0).byte(0).byte(0);
        v.push_back({"stored NLEN not the complement", b.bytes(), 0, "inflate: stored block length check failed"});
    }
    {
        Bits b;
        // LEN 10 and its complement 0xFFF5 agree, but only three data bytes follow.
        b.put(1, 1).put(0, 2).align().byte(10).byte(0).byte(0xF5).byte(0xFF).byte(1).byte(2).byte(3);
        v.push_back({"stored block cut short", b.bytes(), 0, "inflate: truncated stored block"});
    }
    {
        Bits b;
        // The block itself is sound, with LEN 3, NLEN 0xFFFC and three bytes. Only the limit of 2
        // makes it fail.
        b.put(1, 1).put(0, 2).align().byte(3).byte(0).byte(0xFC).byte(0xFF).byte(1).byte(2).byte(3);
        v.push_back({"stored block beyond the limit", b.bytes(), 2, "inflate: more data than the image needs"});
    }
    {
        Bits b;
        b.put(1, 1).put(3, 2);
        v.push_back({"reserved block type", b.bytes(), 0, "inflate: reserved block type"});
    }
    v.push_back({"HLIT 30", dyn_header(30, 0).bytes(), 0, "inflate: too many codes in a dynamic block"});
    v.push_back({"HDIST 30", dyn_header(0, 30).bytes(), 0, "inflate: too many codes in a dynamic block"});
    {
        std::vector<int> cl(19, 0);
        // Three codes of length 1 cannot exist, since one bit tells only two apart.
        cl[0] = cl[1] = cl[2] = 1;
        v.push_back(
            {"code-length code over-subscribed", dyn_header(29, 29, cl).bytes(), 0, "inflate: bad code-length code"});
    }
    {
        Bits b = dyn_header(29, 29);
        // Symbol 16 copies the previous length, here at least three times, but nothing precedes
        // the first position.
        b.huff(16, 5).put(0, 2);
        v.push_back({"repeat at the first position", b.bytes(), 0, "inflate: repeat with no previous length"});
    }
    {
        Bits b = dyn_header(29, 29);
        // After these 286 lengths only 30 remain to be filled. Symbol 18 with extra bits 127 asks
        // for 11 + 127 = 138 zeros.
        for (int i = 0; i < 286; ++i) b.huff(9, 5);
        b.huff(18, 5).put(127, 7);
        v.push_back({"zeros past the total", b.bytes(), 0, "inflate: code lengths overrun"});
    }
    {
        std::vector<int> cl(19, 0);
        cl[9] = 1;  // one code, "0"; "1" names nothing
        Bits b = dyn_header(29, 29, cl);
        // Sends the bit pattern that the one-code table leaves unassigned.
        b.put(1, 1);
        v.push_back({"code-length symbol without a code", b.bytes(), 0, "inflate: bad code length"});
    }
    {
        Bits b = dyn_header(29, 29);
        // The 74 header bits and these 5 make 79, so one padding bit is left, too few for another
        // 5-bit code.
        b.huff(9, 5);  // then the input ends
        v.push_back({"code lengths cut short", b.bytes(), 0, "inflate: bad code length"});
    }
    {
        Bits b = dyn_header(29, 29);
        // Only symbol 256 gets length 0. Without it the block could never end, so the table is
        // refused although its other codes are usable.
        for (int i = 0; i < 286; ++i) b.huff(i == 256 ? 0 : 9, 5);
        for (int i = 0; i < 30; ++i) b.huff(5, 5);
        v.push_back({"no end-of-block code", b.bytes(), 0, "inflate: no end-of-block code"});
    }
    {
        Bits b = dyn_header(29, 29);
        // 8 bits give 256 codes and 286 are asked for. The distance lengths that follow are good,
        // so only this table can be at fault.
        for (int i = 0; i < 286; ++i) b.huff(8, 5);
        for (int i = 0; i < 30; ++i) b.huff(5, 5);
        v.push_back({"literal/length code over-subscribed", b.bytes(), 0, "inflate: over-subscribed Huffman code"});
    }
    {
        Bits b = dyn_header(29, 29);
        for (int i = 0; i < 286; ++i) b.huff(9, 5);
        // The mirror case: the literal/length table is good, but thirty distance codes of one bit
        // compete for two places.
        for (int i = 0; i < 30; ++i) b.huff(1, 5);
        v.push_back({"distance code over-subscribed", b.bytes(), 0, "inflate: over-subscribed Huffman code"});
    }
    {
        Bits b = good_dynamic();
        // Codes 0 to 285 are taken, so the 9-bit value 300 matches no symbol.
        b.huff(300, 9);
        v.push_back(
            {"literal/length without a code", b.bytes(), 0, "inflate: bad literal/length code or truncated data"});
    }
    {
        Bits b = good_dynamic();
        // The literal ends at bit 1663, leaving one padding bit where a 9-bit code should follow.
        // Running out of input and meeting an unassigned code share one error text.
        b.huff('a', 9);
        v.push_back({"dynamic block cut short", b.bytes(), 0, "inflate: bad literal/length code or truncated data"});
    }
    {
        Bits b = good_dynamic();
        // Symbol 257 means length 3 and distance code 1 means distance 2, but only one byte has
        // been written to copy from.
        b.huff('a', 9).huff(257, 9).huff(1, 5).huff(256, 9);
        v.push_back(
            {"distance before the start", b.bytes(), 0, "inflate: distance reaches before the start of the data"});
    }
    {
        Bits b = fixed_block();
        // The fixed codes 0xC0 to 0xC7 stand for symbols 280 to 287, so 0xC6 is 286. It has a code
        // in the fixed table but no length is defined for it.
        b.huff(0xC6, 8);
        v.push_back({"length symbol 286", b.bytes(), 0, "inflate: invalid length symbol"});
    }
    {
        Bits b = fixed_block();
        fixed_literal(b, 'a');
        // Length symbol 257 is valid and output exists to copy from. The fault is distance symbol
        // 30, which fits in the fixed 5-bit code but has no distance defined.
        b.huff(1, 7).huff(30, 5);
        v.push_back({"distance symbol 30", b.bytes(), 0, "inflate: bad distance code"});
    }
    {
        Bits b = fixed_block();
        // 'a' and 'b' fill the limit of 2 and 'c' is the byte that must be refused.
        for (uint8_t c : {'a', 'b', 'c'}) fixed_literal(b, c);
        b.huff(0, 7);
        v.push_back({"literals beyond the limit", b.bytes(), 2, "inflate: more data than the image needs"});
    }
    {
        Bits b = fixed_block();
        fixed_literal(b, 'a');
        // The copy would bring the output to 259 bytes against a limit of 10, so the limit has to
        // hold inside a single match as well as between symbols.
        b.huff(0xC5, 8).put(0, 0).huff(0, 5).huff(0, 7);  // 258 bytes at distance 1
        v.push_back({"copy beyond the limit", b.bytes(), 10, "inflate: more data than the image needs"});
    }
    {
        Bits b;
        b.put(0, 1).put(1, 2);  // a non-final fixed block of 64 bits ...
        // The bit count is 3 for the header, 6 * 9 for the literals and 7 for the end code, 64 in
        // all. With no padding left over, the reader finds nothing at all where the next block
        // header belongs.
        for (int i = 0; i < 6; ++i) fixed_literal(b, 200);
        b.huff(0, 7);  // ... ending on a byte boundary, with no block after it
        v.push_back({"no final block", b.bytes(), 0, "inflate: truncated data"});
    }
    v.push_back({"empty input", {}, 0, "inflate: truncated data"});
    return v;
}

TEST(PngInflate, EveryMalformedStreamFailsWithItsText) {
    for (const auto& c : inflate_cases()) {
        SCOPED_TRACE(c.name);
        Bytes out;
        std::string error;
        // The stream goes in with its own limit, and out and error are fresh for each case so that
        // nothing carries over from the one before.
        EXPECT_FALSE(quarl::png::inflate(c.stream.data(), c.stream.size(), out, c.expected, &error));
        EXPECT_EQ(error, c.error);
        // The limit is never passed, not even transiently.
        if (c.expected) {
            EXPECT_LE(out.size(), c.expected);
        }
    }
}

TEST(PngInflate, HandMadeStreamsThatAreValid) {
    {
        // Overlapping copy: "ab" then length 7 at distance 2.
        Bits b = good_dynamic();
        // Symbol 261 means length 7 and distance code 1 means distance 2. The source runs into
        // bytes the same copy has just written, so "ab" grows by "abababa" to nine characters. A
        // block copy that assumes separate ranges would break this.
        b.huff('a', 9).huff('b', 9).huff(261, 9).huff(1, 5).huff(256, 9);
        Bytes s = b.bytes(), out;
        std::string error;
        ASSERT_TRUE(quarl::png::inflate(s.data(), s.size(), out, 0, &error)) << error;
        EXPECT_EQ(std::string(out.begin(), out.end()), "ababababa");
    }
    {
        // A distance tree with a single code of length 1, and codes of length 15.
        Bits b = dyn_header(1, 0);
        // literal/length: 'x' (120) length 1, 256 length 2, 257 length 15
        // (incomplete trees are accepted); one distance code of length 1.
        b.huff(18, 5).put(120 - 11, 7);  // zeros 0-119
        b.huff(1, 5);                    // 120: 1
        // Symbol 18 stores its run length minus 11 in seven bits, so these 135 zeros are sent as
        // 124. The lengths must total 258 + 1 = 259: 120 + 1 + 135 + 2 + 1.
        b.huff(18, 5).put(135 - 11, 7);  // zeros 121-255
        b.huff(2, 5).huff(15, 5);        // 256: 2, 257: 15
        b.huff(1, 5);                    // distance 0: 1
        // Codes: 'x' = 0, 256 = 10, 257 = 110000000000000.
        b.huff(0, 1).huff(0x6000, 15).huff(0, 1).huff(2, 2);
        // The stream holds one 'x', a length of 3 at distance 1, and the end code. Copying the
        // byte just written three times gives four characters.
        Bytes s = b.bytes(), out;
        std::string error;
        ASSERT_TRUE(quarl::png::inflate(s.data(), s.size(), out, 0, &error)) << error;
        EXPECT_EQ(std::string(out.begin(), out.end()), "xxxx");  // 257: length 3
    }
}

TEST(PngInflate, EveryTruncationOfADynamicStreamFailsEvenWithoutALimit) {
    // A fixed seed keeps the stream, and so any failing length n, the same from run to run.
    std::mt19937 rng(1);
    Bytes text;
    for (int i = 0; i < 4000; ++i) text.push_back(uint8_t("etaoin shrdlu"[rng() % 13]));
    const Bytes z = pngref::zlib_raw_deflate(text, 9, 0);
    // Stops one short of the full size, because the complete stream is valid.
    for (size_t n = 0; n < z.size(); ++n) {
        Bytes out;
        std::string error;
        // With limit 0 a failure can come only from the missing input, not from a size check.
        // Output decoded before the cut may remain, but never more than the original text.
        EXPECT_FALSE(quarl::png::inflate(z.data(), n, out, 0, &error)) << n;
        EXPECT_LE(out.size(), text.size());
    }
}

// PNG files from chunks.
struct Chunk {
    std::string type;
    Bytes data;
};

// Adds the signature and lets write_chunk frame the chunks in the order given. Nothing is checked
// or supplied, so a test can leave out IHDR or IEND or put bad values in them and still have
// matching CRCs.
Bytes file_of(const std::vector<Chunk>& chunks) {
    Bytes f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const auto& c : chunks) quarl::png::write_chunk(f, c.type.c_str(), c.data);
    return f;
}

// Builds the 13 data bytes of IHDR: two big-endian sizes and five single bytes. The defaults
// describe a plain 8-bit RGBA image, so a case names only the field it spoils.
Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth = 8, uint8_t type = 6, uint8_t comp = 0, uint8_t filter = 0,
           uint8_t interlace = 0) {
    Bytes d;
    quarl::png::put_be32(d, w);
    quarl::png::put_be32(d, h);
    d.insert(d.end(), {depth, type, comp, filter, interlace});
    return d;
}

// A 2 x 2 image's scanlines for a colour type (filter 0, increasing bytes).
Bytes scanlines(uint32_t w, uint32_t h, unsigned bpp, uint8_t filter = 0) {
    // A row is one filter byte and w * bpp samples. For 2 x 2 RGBA that makes 18 bytes, with row 0
    // counting up from 0 and row 1 from 40.
    Bytes raw;
    for (uint32_t y = 0; y < h; ++y) {
        raw.push_back(filter);
        for (uint32_t i = 0; i < w * bpp; ++i) raw.push_back(uint8_t(y * 40 + i));
    }
    return raw;
}

// The sound file that several bad cases are cut or altered from.
Bytes valid_rgba() {
    return file_of({{"IHDR", ihdr(2, 2)}, {"IDAT", pngref::zlib_compress(scanlines(2, 2, 4))}, {"IEND", {}}});
}

struct DecodeCase {
    const char* name;
    Bytes file;
    const char* error;
};

// The cases also fix which check comes first: a file with one defect must report that one and not
// a later consequence of it.
std::vector<DecodeCase> decode_cases() {
    std::vector<DecodeCase> v;
    const Bytes good = valid_rgba();
    const Bytes idat = pngref::zlib_compress(scanlines(2, 2, 4));
    // One byte short of the signature.
    v.push_back({"seven bytes", Bytes(good.begin(), good.begin() + 7), "png: not a PNG file"});
    {
        Bytes f = good;
        f[1] = 'Q';
        v.push_back({"wrong signature", f, "png: not a PNG file"});
    }
    // The signature is whole, but the 11 bytes after it are fewer than the 12 that the smallest
    // chunk takes, so no chunk is read at all.
    v.push_back({"nineteen bytes", Bytes(good.begin(), good.begin() + 19), "png: missing IHDR or IEND"});
    v.push_back({"no IEND", file_of({{"IHDR", ihdr(2, 2)}, {"IDAT", idat}}), "png: missing IHDR or IEND"});
    v.push_back({"no IHDR", file_of({{"IDAT", idat}, {"IEND", {}}}), "png: missing IHDR or IEND"});
    {
        // A length that wraps to 0 when 12 is added in 32 bits.
        Bytes f = file_of({{"IHDR", ihdr(2, 2)}, {"tEXt", Bytes(20, 'a')}, {"IEND", {}}});
        // The signature takes 8 bytes and the IHDR chunk 25, so offset 33 is the length of the
        // tEXt chunk. 0xFFFFFFF4 + 12 is exactly 2^32.
        f[33] = 0xFF, f[34] = 0xFF, f[35] = 0xFF, f[36] = 0xF4;
        v.push_back({"chunk length near 2^32", f, "png: chunk runs past the end of the file"});
        // The same field set to 1000, which wraps nowhere but is far more than the 77-byte file
        // holds.
        f[33] = 0, f[34] = 0, f[35] = 0x03, f[36] = 0xE8;
        v.push_back({"chunk length past the end", f, "png: chunk runs past the end of the file"});
    }
    {
        Bytes f = file_of({{"IHDR", ihdr(2, 2)}, {"IDAT", idat}, {"IEND", {}}});
        // Counting from the end, 12 bytes are IEND and 4 are the IDAT CRC. The byte hit is part of
        // the Adler-32 value, but the chunk CRC must be what reports it.
        f[f.size() - 12 - 5] ^= 1;  // the last IDAT byte
        v.push_back({"last IDAT byte altered", f, "png: chunk CRC mismatch"});
    }
    {
        Bytes h = ihdr(2, 2);
        // Shortened before file_of runs, so the CRC matches and only the length is wrong.
        h.pop_back();
        v.push_back({"IHDR of 12 bytes", file_of({{"IHDR", h}, {"IDAT", idat}, {"IEND", {}}}), "png: bad IHDR"});
    }
    v.push_back({"compression method 1", file_of({{"IHDR", ihdr(2, 2, 8, 6, 1)}, {"IDAT", idat}, {"IEND", {}}}),
                 "png: unknown compression or filter method"});
    v.push_back({"filter method 1", file_of({{"IHDR", ihdr(2, 2, 8, 6, 0, 1)}, {"IDAT", idat}, {"IEND", {}}}),
                 "png: unknown compression or filter method"});
    // The upper-case first letter marks a chunk as critical, which a reader may not skip when it
    // does not know it.
    v.push_back({"unknown critical chunk", file_of({{"IHDR", ihdr(2, 2)}, {"QUUX", {1}}, {"IDAT", idat}, {"IEND", {}}}),
                 "png: unknown critical chunk"});
    // One step outside the range on each side, where 16384 is the largest size accepted, and a
    // pair whose product would overflow 32 bits.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 0}, {16385, 1}, {1, 16385}, {0xFFFFFFFF, 0xFFFFFFFF}})
        v.push_back({"dimensions", file_of({{"IHDR", ihdr(w, h)}, {"IDAT", idat}, {"IEND", {}}}),
                     "png: unsupported dimensions"});
    v.push_back({"16-bit", file_of({{"IHDR", ihdr(2, 2, 16)}, {"IDAT", idat}, {"IEND", {}}}),
                 "png: only 8-bit channels are supported"});
    v.push_back({"Adam7", file_of({{"IHDR", ihdr(2, 2, 8, 6, 0, 0, 1)}, {"IDAT", idat}, {"IEND", {}}}),
                 "png: interlaced images are not supported"});
    // PNG defines colour types 0, 2, 3, 4 and 6; these values lie between and beyond them.
    for (uint8_t t : {1, 5, 7})
        v.push_back({"colour type", file_of({{"IHDR", ihdr(2, 2, 8, t)}, {"IDAT", idat}, {"IEND", {}}}),
                     "png: unknown colour type"});
    v.push_back({"palette without PLTE", file_of({{"IHDR", ihdr(2, 2, 8, 3)}, {"IDAT", idat}, {"IEND", {}}}),
                 "png: palette image without PLTE"});
    // A zlib stream needs two header bytes and four of Adler-32, so five bytes are refused before
    // any inflating.
    v.push_back({"five IDAT bytes", file_of({{"IHDR", ihdr(2, 2)}, {"IDAT", {0x78, 1, 3, 0, 0}}, {"IEND", {}}}),
                 "zlib: stream too short"});
    // Replaces the two zlib header bytes before the chunk is written, so the CRC matches and the
    // zlib check itself is reached.
    auto with_header = [&](uint8_t cmf, uint8_t flg) {
        Bytes z = idat;
        z[0] = cmf;
        z[1] = flg;
        return file_of({{"IHDR", ihdr(2, 2)}, {"IDAT", z}, {"IEND", {}}});
    };
    // Raises flg until the two bytes, read as one big-endian number, divide by 31 as zlib
    // requires. 0x7800 leaves 30, so flg becomes 1. 0x7820 already divides, and the outer % 31
    // then turns the 31 into 0.
    auto fcheck = [](uint8_t cmf, uint8_t flg) { return uint8_t(flg + (31 - ((cmf << 8) | flg) % 31) % 31); };
    // The check bits are right in this case and the next, so only the field under test can fail:
    // method 7 instead of 8, then a window code of 8 where 7 is the largest.
    v.push_back({"zlib method 7", with_header(0x77, fcheck(0x77, 0)), "zlib: bad header"});
    v.push_back({"zlib window 8", with_header(0x88, fcheck(0x88, 0)), "zlib: bad header"});
    // 0x7802 leaves 1 when divided by 31; method and window are fine.
    v.push_back({"zlib check bits", with_header(0x78, 0x02), "zlib: bad header"});
    v.push_back(
        {"zlib dictionary", with_header(0x78, fcheck(0x78, 0x20)), "zlib: preset dictionaries are not supported"});
    {
        Bytes z = idat;
        // Changes the stored checksum and not the data, so inflating succeeds and only the final
        // comparison fails.
        z.back() ^= 0x10;
        v.push_back(
            {"Adler-32", file_of({{"IHDR", ihdr(2, 2)}, {"IDAT", z}, {"IEND", {}}}), "zlib: Adler-32 mismatch"});
    }
    {
        // Deflate data altered with the chunk CRC recomputed: the inflater's
        // text comes through.
        Bytes z = {0x78, 0x01};
        Bits b;
        b.put(1, 1).put(0, 2).align().byte(5).byte(0).byte(0).byte(0);
        Bytes s = b.bytes();
        z.insert(z.end(), s.begin(), s.end());
        // Fills the place of the Adler-32, so the stream is not turned away as too short before
        // the inflater sees it.
        z.insert(z.end(), {0, 0, 0, 1});
        v.push_back({"inflate error", file_of({{"IHDR", ihdr(2, 2)}, {"IDAT", z}, {"IEND", {}}}),
                     "inflate: stored block length check failed"});
    }
    // Three rows need 27 bytes and the data holds 18. With one row in the next case only 9 are
    // needed, and there the inflater's limit stops the excess.
    v.push_back({"too little data", file_of({{"IHDR", ihdr(2, 3)}, {"IDAT", idat}, {"IEND", {}}}),
                 "png: image data is the wrong size"});
    v.push_back({"too much data", file_of({{"IHDR", ihdr(2, 1)}, {"IDAT", idat}, {"IEND", {}}}),
                 "inflate: more data than the image needs"});
    // Filter types run from 0 to 4. The size is right, so the filter byte is the only fault.
    v.push_back({"filter type 5",
                 file_of({{"IHDR", ihdr(2, 2)}, {"IDAT", pngref::zlib_compress(scanlines(2, 2, 4, 5))}, {"IEND", {}}}),
                 "png: unknown filter type"});
    {
        Bytes raw = {0, 0, 1, 0, 0, 2, 3, 4};  // 3 x 2, index 4 last
        // Twelve PLTE bytes make four entries, so index 3 is the last valid one. The bad index
        // sits in the last pixel, which a check that stops early would miss.
        v.push_back({"palette index 4 of 4",
                     file_of({{"IHDR", ihdr(3, 2, 8, 3)},
                              {"PLTE", Bytes(12, 7)},
                              {"IDAT", pngref::zlib_compress(raw)},
                              {"IEND", {}}}),
                     "png: palette index out of range"});
    }
    return v;
}

TEST(PngDecode, EveryMalformedFileFailsWithItsText) {
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        Rgba8Image img;
        // Stale contents on purpose: a failed decode must reset the image to its default state,
        // not leave old or half-written values in it.
        img.width = 5;
        img.pixels.assign(3, 1);
        std::string error;
        EXPECT_FALSE(quarl::png::decode(c.file.data(), c.file.size(), img, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(img, Rgba8Image{});
        // A null error pointer is allowed.
        EXPECT_FALSE(quarl::png::decode(c.file.data(), c.file.size(), img, nullptr));
    }
}

TEST(PngDecode, ChunksAndTransparency) {
    const Bytes idat = pngref::zlib_compress(scanlines(2, 2, 4));
    Rgba8Image img;
    std::string error;
    {
        // An unknown ancillary chunk is skipped; data may trail after IEND.
        Bytes f = file_of({{"IHDR", ihdr(2, 2)}, {"quUx", {1, 2}}, {"IDAT", idat}, {"IEND", {}}});
        f.insert(f.end(), {1, 2, 3});
        ASSERT_TRUE(quarl::png::decode(f.data(), f.size(), img, &error)) << error;
        // A pixel holds red in its lowest byte and alpha in its highest, so sample bytes 0, 1, 2,
        // 3 read as 0x03020100. The last pixel starts at 40 + 4 = 0x2C.
        EXPECT_EQ(img.pixels[0], 0x03020100u);
        EXPECT_EQ(img.pixels[3], 0x2F2E2D2Cu);
    }
    {
        // RGB with a transparent blue: only exact blue pixels lose alpha.
        Bytes raw = {0, 0, 0, 255, 0, 0, 254, 0, 0, 0, 255, 255, 0, 0};
        // tRNS gives each channel two bytes, high byte first, so this is red 0, green 0, blue 255.
        Bytes trns = {0, 0, 0, 0, 0, 255};
        Bytes f =
            file_of({{"IHDR", ihdr(2, 2, 8, 2)}, {"tRNS", trns}, {"IDAT", pngref::zlib_compress(raw)}, {"IEND", {}}});
        ASSERT_TRUE(quarl::png::decode(f.data(), f.size(), img, &error)) << error;
        // A matching pixel keeps its colour and only its alpha becomes 0. Blue 254 is one off and
        // stays opaque.
        EXPECT_EQ(img.pixels, (std::vector<uint32_t>{0x00FF0000u, 0xFFFE0000u, 0x00FF0000u, 0xFF0000FFu}));
    }
    {
        // Grey with a transparent grey, and grey with alpha.
        Bytes raw = {0, 7, 8, 0, 8, 7};
        Bytes f =
            file_of({{"IHDR", ihdr(2, 2, 8, 0)}, {"tRNS", {0, 7}}, {"IDAT", pngref::zlib_compress(raw)}, {"IEND", {}}});
        ASSERT_TRUE(quarl::png::decode(f.data(), f.size(), img, &error)) << error;
        EXPECT_EQ(img.pixels, (std::vector<uint32_t>{0x00070707u, 0xFF080808u, 0xFF080808u, 0x00070707u}));
        // Two rows of one pixel each: filter byte, grey, alpha. Grey is copied to all three colour
        // channels.
        Bytes ga = {0, 9, 0x80, 0, 0, 0xFF};
        Bytes g = file_of({{"IHDR", ihdr(1, 2, 8, 4)}, {"IDAT", pngref::zlib_compress(ga)}, {"IEND", {}}});
        ASSERT_TRUE(quarl::png::decode(g.data(), g.size(), img, &error)) << error;
        EXPECT_EQ(img.pixels, (std::vector<uint32_t>{0x80090909u, 0xFF000000u}));
    }
    {
        // Palette with a tRNS shorter than the PLTE.
        Bytes plte = {10, 20, 30, 40, 50, 60, 70, 80, 90};
        Bytes raw = {0, 0, 1, 2};
        Bytes f = file_of({{"IHDR", ihdr(3, 1, 8, 3)},
                           {"PLTE", plte},
                           {"tRNS", {0x11, 0x22}},
                           {"IDAT", pngref::zlib_compress(raw)},
                           {"IEND", {}}});
        ASSERT_TRUE(quarl::png::decode(f.data(), f.size(), img, &error)) << error;
        // Entries 0 and 1 take alpha 0x11 and 0x22 from tRNS; entry 2 has none there and is
        // opaque.
        EXPECT_EQ(img.pixels, (std::vector<uint32_t>{0x111E140Au, 0x223C3228u, 0xFF5A5046u}));
    }
}

TEST(PngDecode, EveryTruncationOfAValidFileFails) {
    std::mt19937 rng(9);
    std::vector<uint32_t> px(5 * 4);
    for (auto& p : px) p = uint32_t(rng());
    const Bytes f = quarl::png::encode(px.data(), 5, 4);
    // Even losing only the last CRC byte of IEND has to count as failure, and no partial pixels
    // may come back.
    for (size_t n = 0; n < f.size(); ++n) {
        Bytes cut(f.begin(), f.begin() + long(n));  // its own buffer, so ASan sees any over-read
        Rgba8Image img;
        std::string error;
        EXPECT_FALSE(quarl::png::decode(cut.data(), cut.size(), img, &error)) << n;
        EXPECT_TRUE(img.pixels.empty());
        EXPECT_FALSE(error.empty());
    }
}

TEST(PngDecode, BombsAndOversizedClaimsFailQuickly) {
    const auto start = std::chrono::steady_clock::now();
    Rgba8Image img;
    std::string error;
    // 10 MB of zeros behind a 1 x 1 header: stopped at the image's size.
    const Bytes zeros(10 << 20, 0);
    // Decoding must stop after the 5 bytes a 1 x 1 RGBA image needs, a filter byte and four
    // samples, and not expand all 10,485,760.
    const Bytes bomb = pngref::zlib_compress(zeros, 9);
    Bytes f = file_of({{"IHDR", ihdr(1, 1)}, {"IDAT", bomb}, {"IEND", {}}});
    EXPECT_FALSE(quarl::png::decode(f.data(), f.size(), img, &error));
    EXPECT_EQ(error, "inflate: more data than the image needs");
    // The largest allowed image with far too little data.
    Bytes g = file_of({{"IHDR", ihdr(16384, 16384)}, {"IDAT", bomb}, {"IEND", {}}});
    // The header claims 16384 rows of 65537 bytes, about 1 GB, while the data expands to 10 MB and
    // runs out.
    EXPECT_FALSE(quarl::png::decode(g.data(), g.size(), img, &error));
    EXPECT_EQ(error, "png: image data is the wrong size");
    // The IDAT holds a complete zlib stream of one empty stored block and the Adler-32 of no data.
    // Nothing is wrong with the stream, so only the size check can object.
    Bytes h =
        file_of({{"IHDR", ihdr(16384, 16384)}, {"IDAT", {0x78, 1, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 1}}, {"IEND", {}}});
    EXPECT_FALSE(quarl::png::decode(h.data(), h.size(), img, &error));
    EXPECT_EQ(error, "png: image data is the wrong size");
    EXPECT_TRUE(img.pixels.empty());
    // Generous bound, only against runaway work (sanitizer builds are slow).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Walks the chunks of a file and recomputes every CRC, so that mutations
// reach the parts behind the CRC check.
void fix_crcs(Bytes& f) {
    // Skips the signature, so f must have at least eight bytes.
    size_t pos = 8;
    while (f.size() - pos >= 12) {
        const uint32_t len = uint32_t(f[pos]) << 24 | f[pos + 1] << 16 | f[pos + 2] << 8 | f[pos + 3];
        // The sum is taken in 64 bits, because a mutated length near 2^32 would wrap to a small
        // number. A chunk that does not fit ends the walk and leaves the rest as it is. It also
        // keeps pos within the file, so the subtraction in the loop test cannot go below zero.
        if (uint64_t(len) + 12 > f.size() - pos) return;
        // The CRC covers the four type bytes and the data but not the length field. It is stored
        // big-endian straight after the data.
        const uint32_t crc = quarl::png::crc32(f.data() + pos + 4, len + 4);
        for (int i = 0; i < 4; ++i) f[pos + 8 + len + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
        pos += 12 + len;
    }
}

TEST(PngDecode, MutatedFilesNeverCrashAndAgreeWithLibpngWhereBothAccept) {
    std::mt19937 rng(2024);
    std::vector<Bytes> seeds;
    std::vector<uint32_t> px(9 * 7);
    // Keeps the alpha byte random and limits each colour channel to 0 to 15.
    for (auto& p : px) p = uint32_t(rng()) & 0xFF0F0F0Fu;
    seeds.push_back(quarl::png::encode(px.data(), 9, 7));
    for (const char* name : {"pal_trns50.png", "g_fpaeth.png", "rgb_trns.png", "ga_split_extras.png", "rgb_l0.png"}) {
        std::ifstream in(std::string(PNG_FIXTURES) + "/" + name, std::ios::binary);
        // A fixture that cannot be opened gives an empty vector, which the next line reports by
        // name. More than 8 bytes are also needed for the modulus that picks a position below.
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_GT(seeds.back().size(), 8u) << name;
    }
    int both = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        // Takes the six seeds in turn, 500 rounds each, and always edits a fresh copy.
        Bytes f = seeds[size_t(iter) % seeds.size()];
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // Positions start after the signature, since damage there would end the decode at its
            // first check.
            const size_t at = 8 + rng() % (f.size() - 8);
            // Either a random byte, which may happen to equal the old one, or a single flipped
            // bit.
            f[at] = rng() % 2 ? uint8_t(rng()) : uint8_t(f[at] ^ (1u << (rng() % 8)));
        }
        fix_crcs(f);
        Rgba8Image img;
        std::string error;
        const bool ours = quarl::png::decode(f.data(), f.size(), img, &error);
        if (!ours) {
            EXPECT_TRUE(img.pixels.empty());
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_EQ(img.pixels.size(), size_t(img.width) * img.height);
        uint32_t w, h;
        std::vector<uint32_t> ref;
        // Pixels are compared only when both readers accept the file. One accepting what the other
        // refuses is not counted as an error.
        if (pngref::libpng_decode(f, w, h, ref)) {
            ++both;
            ASSERT_EQ(w, img.width) << iter;
            ASSERT_EQ(h, img.height) << iter;
            ASSERT_TRUE(ref == img.pixels) << iter;
        }
    }
    // Guards against an empty success: if nearly all mutants were refused, the comparisons above
    // would hardly run.
    EXPECT_GT(both, 50);
}

TEST(PngFiles, ReadAndWriteErrorsAndARoundTrip) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("png_files_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Rgba8Image img;
    std::string error;
    EXPECT_FALSE(quarl::png::read_file(dir / "missing.png", img, &error));
    EXPECT_EQ(error, "png: cannot open the file");
    // A directory can be opened but not read, so it reaches the second error text.
    EXPECT_FALSE(quarl::png::read_file(dir, img, &error));
    EXPECT_EQ(error, "png: cannot read the file");

    std::vector<uint32_t> px(300 * 200);
    // Multiplying by an odd number modulo 2^32 gives all 60000 pixels different values, so a
    // misplaced pixel shows up in the comparison.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint32_t(i * 2654435761u);
    EXPECT_FALSE(quarl::png::write_file(dir / "no" / "such" / "folder.png", px.data(), 300, 200));
    // Writes to this device fail as if the disk were full, which tests errors after a successful
    // open. Systems without it skip the check.
    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(quarl::png::write_file("/dev/full", px.data(), 300, 200));
    }
    ASSERT_TRUE(quarl::png::write_file(dir / "a.png", px.data(), 300, 200));
    ASSERT_TRUE(quarl::png::read_file(dir / "a.png", img, &error)) << error;
    EXPECT_EQ(img.width, 300u);
    EXPECT_EQ(img.height, 200u);
    EXPECT_TRUE(img.pixels == px);
    // Rewriting truncates.
    ASSERT_TRUE(quarl::png::write_file(dir / "a.png", px.data(), 1, 1));
    ASSERT_TRUE(quarl::png::read_file(dir / "a.png", img, &error)) << error;
    EXPECT_EQ(img.pixels.size(), 1u);
    fs::remove_all(dir);
}

}  // namespace
