/*
 * Holds the fixed lookup arrays of the voice path, some written out as literals and two worked out
 * from formulas. Both accessor functions go through computed(), whose static object fills the two
 * formula tables on the first call, so they can be used from other static initialisers. After that
 * the tables are only read.
 */
#include "runtime/aica/mixer_tables.h"

#include <cmath>

namespace quarl::aica::tables {

namespace {

struct Computed {
    s32 attenuation[1024];
    s32 plfo[8][256];

    Computed() {
        // Index 16 gives 16384 and index 240 gives 1; from 241 on the value rounds down to 0.
        for (int i = 0; i < 1024; ++i) attenuation[i] = static_cast<s32>(std::floor(32768.0 * std::exp2(-i / 16.0)));
        // The formula below would still swing by about 1.8 cents at s = 0, so the flat row is
        // filled separately.
        for (int w = 0; w < 256; ++w) plfo[0][w] = 1024;
        for (int s = 1; s < 8; ++s) {
            // Peak swing in cents, halved for each lower s. At s = 7, w = 0 gives 2^(-231/1200),
            // stored as 896, and w = 128 gives exactly 1024.
            const double depth = 231.0 * std::exp2(s - 7);
            for (int w = 0; w < 256; ++w) {
                const double exponent = ((w - 128) / 128.0) * depth / 1200.0;
                plfo[s][w] = static_cast<s32>(std::floor(1024.0 * std::pow(2.0, exponent)));
            }
        }
        // The chip's table holds 1035 here, a hair above the formula's 1034.99999.
        plfo[4][210] = 1035;
    }
};

const Computed& computed() {
    static const Computed tables;
    return tables;
}

}  // namespace

const s32* attenuation() { return computed().attenuation; }

const s32* plfo(u32 depth) { return computed().plfo[depth & 7]; }

// Entries 1 to 15 are (15 - n) * 8. Entry 0 breaks the pattern: 255 steps already round to a gain
// of 0.
const u32 level[16] = {255, 112, 104, 96, 88, 80, 72, 64, 56, 48, 40, 32, 24, 16, 8, 0};

const u32 rate[64] = {
    0,     0,     13,     15,     17,     21,     26,     30,     34,     43,     51,     60,     69,
    86,    103,   120,    137,    171,    206,    242,    277,    346,    411,    476,    543,    692,
    845,   951,   1087,   1383,   1654,   1926,   2205,   2767,   3308,   3902,   4476,   5636,   6616,
    7609,  8951,  10870,  13834,  15528,  17903,  22379,  26697,  31056,  35389,  44757,  54348,  60870,
    69170, 84541, 108696, 126812, 138340, 179029, 214330, 249466, 281804, 353894, 422706, 490885,
};

const u32 attack[64] = {
    0x0,        0x0,        0xd7f399f2, 0xb7f58323, 0x9ff6f208, 0x7ff8db3a, 0x6aa4cc06, 0x5aa5c09e,
    0x4ffbb904, 0x3ffcad9d, 0x3552a603, 0x2d532050, 0x27fe1c83, 0x1ffe96cf, 0x1aa99302, 0x16ee1059,
    0x14438e73, 0xfff8b69,  0xd550982,  0xb77482e,  0xa22073b,  0x80005b6,  0x6aac4c4,  0x5de0432,
    0x51143a1,  0x40042df,  0x377c27f,  0x2ef421e,  0x288e1d7,  0x20734af,  0x1ae7ad9,  0x177e11a,
    0x141475c,  0x103da68,  0xd413e4,   0xb8c707,   0xa44d63,   0x822d53,   0x66e07e,   0x593a16,
    0x5266e3,   0x40a831,   0x366b6d,   0x2ee98d,   0x2973d6,   0x209498,   0x1a7041,   0x17b577,
    0x14fab3,   0x10e2a1,   0xe2800,    0xccabb,    0xb6d81,    0x961ca,    0x804c8,    0x6dc46,
    0x650d0,    0x4f47f,    0x423eb,    0x387de,    0x342af,    0x2ec6e,    0x10000,    0x10000,
};

const s32 resonance[32] = {
    2048,  1536,  1024,  512,   0,     -256,  -512,  -768,  -1024, -1280, -1536, -1792, -2048, -2176, -2304, -2432,
    -2560, -2688, -2816, -2944, -3072, -3136, -3200, -3264, -3328, -3392, -3456, -3520, -3584, -3648, -3712, -3776,
};

}  // namespace quarl::aica::tables
