// Writes small CHD version 5 files with a Huffman-coded map for tests that
// need what chdman never writes: broken maps, self references that point
// forward, impossible sizes, looping metadata.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/gdrom/chd_codec.h"
#include "runtime/types.h"

namespace gdrom_test {

using quarl::u16;
using quarl::u32;
using quarl::u64;
using quarl::u8;

// A stored hunk uses data and a copy uses ref, of which the low 16 bits reach the file. Nothing
// checks ref here, so a test can name a later hunk or one that does not exist.
struct SynthHunk {
    u8 type = 4;  // 4 stored as is, 5 copy of an earlier hunk
    u32 ref = 0;  // hunk a type-5 entry names
    // Should hold exactly hunkbytes bytes: the CRC is taken over this vector as it stands, before
    // the zero padding that build_chd adds to a short one.
    std::vector<u8> data;
};

struct SynthChd {
    u32 hunkbytes = 2448;
    std::vector<SynthHunk> hunks;
    std::vector<std::pair<u32, std::string>> metadata;  // tag, text
    bool metadata_loops = false;                        // the last entry points at itself

    // Filled by build: where things landed.
    u64 map_offset = 0;
    u64 map_crc_offset = 0;
    // Has one entry per hunk, 0 for a copy, since a copy has no data of its own in the file.
    std::vector<u64> hunk_offsets;
    // Stays 0 when there is no metadata, and the header then carries that 0 too.
    u64 meta_offset = 0;
};

class BitWriter {
public:
    // Packs the highest bit first and opens a new zero byte when the last one is full. Putting 5
    // in three bits and then 1 in one bit gives 1011 0000, or 0xB0.
    void put(u32 value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<u8>(0x80 >> (count_ % 8));
            ++count_;
        }
    }
    const std::vector<u8>& bytes() const { return bytes_; }

private:
    std::vector<u8> bytes_;
    u64 count_ = 0;
};

// Overwrites in place, so v must already reach at + bytes. 0x1234 in four bytes is stored as 00 00
// 12 34.
inline void put_be(std::vector<u8>& v, std::size_t at, u64 value, int bytes) {
    for (int i = 0; i < bytes; ++i) v[at + i] = static_cast<u8>(value >> (8 * (bytes - 1 - i)));
}

// Lays out header, map header, packed map, stored hunks and metadata in that order, and records
// the offsets in c so that a test can damage a chosen spot afterwards.
inline std::vector<u8> build_chd(SynthChd& c) {
    using quarl::gdrom::chd::crc16;
    const u32 n = static_cast<u32>(c.hunks.size());
    std::vector<u8> out(124, 0);
    std::memcpy(out.data(), "MComprHD", 8);
    put_be(out, 8, 124, 4);
    put_be(out, 12, 5, 4);
    put_be(out, 16, quarl::gdrom::chd::make_tag('z', 'l', 'i', 'b'), 4);
    put_be(out, 32, u64{n} * c.hunkbytes, 8);
    c.map_offset = 124;
    put_be(out, 40, c.map_offset, 8);
    put_be(out, 56, c.hunkbytes, 4);
    put_be(out, 60, c.hunkbytes, 4);

    // Sixteen 4-bit codes (symbol i has code i), then per-hunk fields.
    BitWriter bits;
    // Sixteen code lengths of 4 make each symbol its own code, which is why a type can be put as
    // four plain bits.
    for (int i = 0; i < 16; ++i) bits.put(4, 4);
    // The types of all hunks come first in the stream and their CRCs or references follow, so this
    // cannot be merged with the loop below.
    for (const SynthHunk& h : c.hunks) bits.put(h.type, 4);
    std::vector<u8> expanded;
    u64 data_offset = 0;  // relative to the first hunk, fixed up below
    std::vector<u64> relative;
    for (const SynthHunk& h : c.hunks) {
        u8 e[12] = {};
        e[0] = h.type;
        if (h.type == 4) {
            u16 crc = crc16(h.data.data(), h.data.size());
            bits.put(crc, 16);
            relative.push_back(data_offset);
            data_offset += c.hunkbytes;
            e[10] = static_cast<u8>(crc >> 8);
            e[11] = static_cast<u8>(crc);
        } else {
            bits.put(h.ref, 16);
            relative.push_back(0);
        }
        expanded.insert(expanded.end(), e, e + 12);
    }
    const std::vector<u8>& packed = bits.bytes();
    // The size of the packed map is known only now, so the relative offsets are shifted here. Four
    // hunks take 64 + 16 + 64 bits, or 18 bytes, which puts the first hunk at 124 + 16 + 18 = 158.
    const u64 first = c.map_offset + 16 + packed.size();
    for (u32 i = 0; i < n; ++i) {
        u8* e = expanded.data() + 12 * i;
        // For a copy the offset field holds the number of the hunk it names.
        u64 offset = c.hunks[i].type == 4 ? first + relative[i] : c.hunks[i].ref;
        if (c.hunks[i].type == 4) {
            e[1] = static_cast<u8>(c.hunkbytes >> 16);
            e[2] = static_cast<u8>(c.hunkbytes >> 8);
            e[3] = static_cast<u8>(c.hunkbytes);
        }
        for (int b = 0; b < 6; ++b) e[4 + b] = static_cast<u8>(offset >> (40 - 8 * b));
    }
    std::vector<u8> map_header(16, 0);
    put_be(map_header, 0, packed.size(), 4);
    put_be(map_header, 4, first, 6);
    // This CRC covers the expanded 12-byte entries and not the packed bits, so a reader can check
    // it only after decoding the map.
    put_be(map_header, 10, crc16(expanded.data(), expanded.size()), 2);
    map_header[12] = 24;
    // The width of a reference in the packed map, which must match the 16 bits put for h.ref.
    map_header[13] = 16;
    map_header[14] = 0;
    c.map_crc_offset = c.map_offset + 10;
    out.insert(out.end(), map_header.begin(), map_header.end());
    out.insert(out.end(), packed.begin(), packed.end());
    c.hunk_offsets.clear();
    for (const SynthHunk& h : c.hunks) {
        c.hunk_offsets.push_back(h.type == 4 ? out.size() : 0);
        if (h.type == 4) {
            std::vector<u8> d = h.data;
            d.resize(c.hunkbytes, 0);
            out.insert(out.end(), d.begin(), d.end());
        }
    }
    c.meta_offset = c.metadata.empty() ? 0 : out.size();
    put_be(out, 48, c.meta_offset, 8);
    for (std::size_t i = 0; i < c.metadata.size(); ++i) {
        const std::string& text = c.metadata[i].second;
        const u64 here = out.size();
        const bool last = i + 1 == c.metadata.size();
        // An entry takes a 16-byte head, its text and a NUL, so one with 6 characters at 1000 is
        // followed by one at 1023. A next of 0 ends the chain.
        const u64 next = last ? (c.metadata_loops ? here : 0) : here + 16 + text.size() + 1;
        std::vector<u8> h(16, 0);
        put_be(h, 0, c.metadata[i].first, 4);
        // The top byte holds the flags and the low 24 bits the length, NUL included.
        put_be(h, 4, (u64{1} << 24) | (text.size() + 1), 4);
        put_be(h, 8, next, 8);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    }
    return out;
}

}  // namespace gdrom_test
