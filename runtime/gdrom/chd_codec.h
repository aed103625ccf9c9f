// Building blocks of the CHD reader: the bit reader and Huffman decoder of
// the compressed map and the huff codec, CRC-16, CD sector error-correction
// codes and the hunk codecs.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/gdrom/chd_file.h"
#include "runtime/types.h"

namespace quarl::gdrom::chd {

// CRC-16/CCITT (polynomial 0x1021, initial 0xFFFF), as the format stores it.
u16 crc16(const u8* data, std::size_t length);

// Writes the Mode-1 P and Q parity bytes (0x81C-0x92F) of a raw 2352-byte
// sector from its header, user data and EDC.
void ecc_generate(u8* sector);

// Most-significant-bit-first reader; bits past the end read as zero and
// mark the reader as overflowed.
class BitReader {
public:
    BitReader(const u8* data, std::size_t length) : data_(data), length_(length) {}
    u32 peek(int bits) const;
    void skip(int bits) { position_ += static_cast<u64>(bits); }
    u32 read(int bits) {
        u32 v = peek(bits);
        skip(bits);
        return v;
    }
    bool overflowed() const { return position_ > static_cast<u64>(length_) * 8; }

private:
    const u8* data_;
    std::size_t length_;
    u64 position_ = 0;
};

// Canonical Huffman decoder with the format's code assignment (codes given
// from the longest length down).
class HuffmanDecoder {
public:
    HuffmanDecoder(int numcodes, int maxbits);
    // Code lengths in the map's run-length form.
    bool import_tree_rle(BitReader& bits);
    // Code lengths themselves Huffman coded (the huff codec).
    bool import_tree_huffman(BitReader& bits);
    u32 decode_one(BitReader& bits) const {
        u32 entry = lookup_[bits.peek(maxbits_)];
        bits.skip(static_cast<int>(entry & 0x1F));
        return entry >> 5;
    }

private:
    bool assign_canonical_codes();
    void build_lookup_table();

    int numcodes_;
    int maxbits_;
    std::vector<u8> numbits_;
    std::vector<u32> codes_;
    std::vector<u32> lookup_;
};

// Decompresses one hunk of hunkbytes bytes.
class Codec {
public:
    virtual ~Codec() = default;
    virtual bool decompress(const u8* src, u32 srclen, u8* dest, u32 destlen) = 0;
    // Frames whose sync and ECC bytes were regenerated (CD codecs only).
    u64 ecc_frames = 0;
};

// Makes the codec for a compressor tag: CHDERR_UNSUPPORTED_FORMAT for an
// unknown tag, CHDERR_CODEC_ERROR when the hunk size does not suit it.
chd_error make_codec(u32 tag, u32 hunkbytes, std::unique_ptr<Codec>& out);

inline constexpr u32 kCdFrameBytes = 2448;
inline constexpr u32 kCdSectorBytes = 2352;
inline constexpr u32 kCdSubcodeBytes = 96;

}  // namespace quarl::gdrom::chd
