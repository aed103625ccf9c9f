/*
 * Computes a SHA-1 digest in one call: whole 64-byte blocks are hashed straight from the input,
 * the remainder is padded in a local buffer, and block folds each into h in place.
 */
#include "host/run/sha1.h"

#include <cstdio>
#include <cstring>

namespace quarl::host {
namespace {

inline u32 rol(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

void block(u32 h[5], const u8* p) {
    // The 16 big-endian input words are stretched to 80, one for each round.
    u32 w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (u32{p[4 * i]} << 24) | (u32{p[4 * i + 1]} << 16) | (u32{p[4 * i + 2]} << 8) | u32{p[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        u32 f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const u32 t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

std::string sha1_hex(const u8* data, std::size_t size) {
    u32 h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::size_t whole = size / 64 * 64;
    for (std::size_t i = 0; i < whole; i += 64) block(h, data + i);
    u8 tail[128] = {};
    const std::size_t rest = size - whole;
    // Skipping the copy when nothing remains also avoids passing memcpy a null pointer for empty
    // input.
    if (rest) std::memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // Padding needs nine bytes, the 0x80 marker and a 64-bit length: 55 remaining bytes fit one
    // block, 56 need two.
    const std::size_t len = rest + 9 <= 64 ? 64 : 128;
    const u64 bits = static_cast<u64>(size) * 8;
    // Stores the bit count big-endian in the last eight bytes.
    for (int i = 0; i < 8; ++i) tail[len - 1 - i] = static_cast<u8>(bits >> (8 * i));
    block(h, tail);
    if (len == 128) block(h, tail + 64);
    char out[41];
    // Each terminator is overwritten by the next group; the last lands in out[40].
    for (int i = 0; i < 5; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
    return std::string(out, 40);
}

}  // namespace quarl::host
