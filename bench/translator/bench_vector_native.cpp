// The work of titles/sh4-tests/bench_vector.S written in C++ for the host:
// the same operations in the same order, FTRV and FIPR as binary64
// accumulation rounded once, FSCA from the same sine and cosine table. Run
// under the host mode of the guest's FPSCR it prints the guest's line.
#include <bit>
#include <cmath>

#include "translated/ops_fp.h"

extern "C" void out(const void* data, int size);
int vector_native_main();

namespace {

using quarl::u32;

constexpr int kCount = 256;
constexpr int kRounds = 3000;

alignas(16) float verts[kCount][4];
alignas(16) float normals[kCount][4];
// Overwritten in every round, so the hash taken at the end sees the last round's values only.
alignas(16) float positions[kCount][4];
alignas(16) float matrix[16];

// Column-major: row i, column j at m[4 j + i].
inline void transform(const float* m, float* v) {
    // The results wait in r because v is input and output at once: storing v[0] early would spoil
    // the later rows. A product of two floats is exact in binary64 (24 + 24 of 53 bits), so only
    // the additions and the final narrowing round.
    double r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = ((static_cast<double>(m[4 + i]) * v[1] + static_cast<double>(m[i]) * v[0]) +
                static_cast<double>(m[8 + i]) * v[2]) +
               static_cast<double>(m[12 + i]) * v[3];
    for (int i = 0; i < 4; ++i) v[i] = static_cast<float>(r[i]);
}

inline float inner(const float* a, const float* b) {
    return static_cast<float>(
        ((static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1]) + static_cast<double>(a[2]) * b[2]) +
        static_cast<double>(a[3]) * b[3]);
}

// Depends on order, so values must be fed in the guest's order: from 0, 5 then 1 gives 5, then 165
// ^ 1 = 164.
inline u32 mix(u32 h, u32 v) { return (h * 33u) ^ v; }

// Highest digit first, the shift going from 28 down to 0. Writes exactly eight characters and no
// terminator.
void hex8(char* at, u32 v) {
    for (int i = 0; i < 8; ++i) at[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15u];
}

}  // namespace

int vector_native_main() {
    const quarl::sh4::SinCos* table = quarl::sh4::fsca_table();
    for (int i = 0; i < kCount; ++i) {
        // A 16 by 16 grid in x and y: i = 37 gives x = 5 - 8 = -3, y = 2 * 0.5 = 1 and z = 5 *
        // 0.25 - 1 = 0.25. The fourth component is 1 here and 0 in the normals, so the matrix's
        // translation moves only the vertices.
        verts[i][0] = static_cast<float>(i & 15) - 8.0f;
        verts[i][1] = static_cast<float>((i >> 4) & 15) * 0.5f;
        verts[i][2] = static_cast<float>(i & 7) * 0.25f - 1.0f;
        verts[i][3] = 1.0f;
        const quarl::sh4::SinCos& e = table[(static_cast<u32>(i) * 0xA0u) & 0xFFFFu];
        normals[i][0] = e.sin;
        normals[i][1] = e.cos;
        normals[i][2] = 0.5f;
        normals[i][3] = 0.0f;
    }
    const float light[4] = {0.375f, 0.5f, 0.75f, 0.0f};
    u32 hash = 0;
    for (u32 round = 0; round < kRounds; ++round) {
        // The mask wraps the angle to one turn: round 241 gives 65,793, which becomes index 257.
        const quarl::sh4::SinCos a = table[(round * 0x111u) & 0xFFFFu];
        const quarl::sh4::SinCos b = table[(round * 0x77u + 0x1000u) & 0xFFFFu];
        // Each group of four is a column: three of rotation, then the translation.
        const float m[16] = {a.cos, a.sin * b.cos, a.sin * b.sin, 0.0f, -a.sin, a.cos * b.cos, a.cos * b.sin, 0.0f,
                             0.0f,  -b.sin,        b.cos,         0.0f, a.sin,  0.25f,         4.0f,          1.0f};
        for (int k = 0; k < 16; ++k) matrix[k] = m[k];
        float lengths = 0.0f, lit = 0.0f;
        u32 phase = round << 8;
        for (int i = 0; i < kCount; ++i) {
            float v[4] = {verts[i][0], verts[i][1], verts[i][2], verts[i][3]};
            transform(matrix, v);
            float n[4] = {normals[i][0], normals[i][1], normals[i][2], normals[i][3]};
            transform(matrix, n);
            const quarl::sh4::SinCos& w = table[phase & 0xFFFFu];
            phase += 0x300u;
            v[1] = v[1] + w.sin * w.cos;
            for (int k = 0; k < 4; ++k) positions[i][k] = v[k];
            // The position is already stored. Clearing the 1 left in the fourth component keeps it
            // out of the length below.
            v[3] = 0.0f;
            lengths = lengths + std::sqrt(inner(v, v));
            const float d = inner(light, n);
            if (d > 0.0f) lit = lit + d;
        }
        // Hashes the bit patterns, so a difference in the last bit of either sum shows in the
        // output.
        hash = mix(hash, std::bit_cast<u32>(lengths));
        hash = mix(hash, std::bit_cast<u32>(lit));
    }
    u32 h2 = 0;
    for (int i = 0; i < kCount; ++i)
        for (int k = 0; k < 4; ++k) h2 = mix(h2, std::bit_cast<u32>(positions[i][k]));
    // Eight digits, a space, eight digits and a newline, with no terminator, hence the explicit
    // length.
    char text[18];
    hex8(text, hash);
    text[8] = ' ';
    hex8(text + 9, h2);
    text[17] = '\n';
    out(text, 18);
    return 0;
}
