// The program's own PNG reader and writer, with its own zlib wrapper,
// inflater and deflater: no compression library is linked.
//
// The reader takes 8-bit, non-interlaced images of colour types 0 (grey),
// 2 (RGB), 3 (palette), 4 (grey and alpha) and 6 (RGBA), at most 16384 pixels
// a side, with PLTE and tRNS honoured and unknown ancillary chunks skipped.
// Every chunk CRC, the zlib header, the Adler-32 and the exact data size are
// checked. Every reading function reports failure as false with a text that
// starts with "png: ", "zlib: " or "inflate: " in `error` (when not null).
//
// The writer makes 8-bit RGBA files: per-row filter choice by the smallest
// sum of absolute values, one fixed-code DEFLATE block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "render/rgba8_image.h"
#include "runtime/types.h"

namespace quarl::png {

using render::Rgba8Image;

// Largest width or height the reader accepts.
inline constexpr u32 kMaxDimension = 16384;

// Bounds a caller puts on an image, checked from its header before any
// data is inflated, so that a small file cannot claim gigabytes.
struct DecodeLimits {
    u32 max_side = kMaxDimension;  // the GPU's largest 2D image side
    u64 max_bytes = 0;             // largest decoded size (4 bytes a pixel); 0: no bound
};

// PNG bytes to an image. `out` is emptied first and stays empty on failure.
// With `limits`, an image beyond them fails with a text naming the limit.
bool decode(const u8* data, u64 size, Rgba8Image& out, std::string* error, const DecodeLimits* limits = nullptr);

// Reads the whole file and decodes it; "png: cannot open the file" when it
// cannot be opened, "png: cannot read the file" when reading it fails.
bool read_file(const std::filesystem::path& file, Rgba8Image& out, std::string* error,
               const DecodeLimits* limits = nullptr);

// An 8-bit RGBA PNG of `pixels` (row-major, width x height).
std::vector<uint8_t> encode(const u32* pixels, u32 width, u32 height);

// Encodes and writes the file (created or truncated). True only when it
// opened, every byte was written and it closed cleanly. Prints nothing.
bool write_file(const std::filesystem::path& file, const u32* pixels, u32 width, u32 height);

// A raw DEFLATE stream (no zlib header or trailer) appended to `out`. When
// `expected` is not 0, appending more than `expected` bytes in this call is
// an error.
bool inflate(const u8* data, u64 size, std::vector<uint8_t>& out, u64 expected, std::string* error);

// A raw DEFLATE stream of one final block with the fixed codes, appended to
// `out`.
void deflate(const u8* data, u64 size, std::vector<uint8_t>& out);

// Adler-32 update; a fresh checksum starts from 1.
u32 adler32(const u8* data, u64 size, u32 adler = 1);

// CRC-32 of PNG chunks (reflected 0xEDB88320, ones in and out); `crc` is a
// previous result to continue from, 0 for a fresh one.
u32 crc32(const u8* data, u64 size, u32 crc = 0);

// The PNG Paeth predictor: a left, b up, c upper left; ties prefer a, then b.
u8 paeth(u8 a, u8 b, u8 c);

// Appends `value` big-endian.
void put_be32(std::vector<uint8_t>& out, u32 value);

// Appends a chunk: length, four-character type, data, CRC of type and data.
void write_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data);

// Stores `text` in `*error` when `error` is not null.
void set_error(std::string* error, const char* text);

}  // namespace quarl::png
