// Independent references for the PNG codec tests: libpng and zlib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pngref {

// Decodes PNG bytes with libpng's low-level reader, expanded to RGBA8 words
// (red in bits 0-7). False when libpng rejects the file (`error` says why).
bool libpng_decode(const std::vector<uint8_t>& file, uint32_t& width, uint32_t& height, std::vector<uint32_t>& pixels,
                   std::string* error = nullptr);

// zlib's raw inflate (no header); false on any zlib error.
bool zlib_raw_inflate(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

// zlib's raw deflate at a level and strategy.
std::vector<uint8_t> zlib_raw_deflate(const std::vector<uint8_t>& in, int level, int strategy);

// A zlib stream (header, data, Adler-32) made by zlib.
std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& in, int level = 6);

uint32_t zlib_adler32(const uint8_t* data, size_t size);
uint32_t zlib_crc32(const uint8_t* data, size_t size);

}  // namespace pngref
