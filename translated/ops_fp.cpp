#include "translated/ops_fp.h"

#include <cmath>

namespace quarl::sh4 {

namespace {

// Entries whose bits are fixed; every other entry is the exact sine
// rounded to the nearest multiple of 2^-26 that is a binary32 value.
struct Fixed {
    u32 index;
    u32 bits;
};
constexpr Fixed kFixed[] = {
    {0x0000, 0x00000000u}, {0x0001, 0x38C91000u}, {0x0002, 0x39491000u}, {0x0003, 0x3996CA00u},
    {0x1000, 0x3EC3EF15u}, {0x2000, 0x3F3504F3u}, {0x3000, 0x3F6C835Eu}, {0x3FFE, 0x3F800000u},
    {0x3FFF, 0x3F800000u}, {0x4000, 0x3F800000u}, {0x4001, 0x3F800000u}, {0x4002, 0x3F800000u},
    {0x5000, 0x3F6C835Eu}, {0x7000, 0x3EC3EF15u}, {0x7FFE, 0x39490C00u}, {0x7FFF, 0x38C90800u},
};

u32 rounded_sine(u32 i) {
    const long double pi = 3.141592653589793238462643383279502884L;
    const long double s = sinl(2.0L * pi * static_cast<long double>(i) / 65536.0L);
    // Below 1/8 binary32 is finer than 2^-26, so round on the 2^-26 grid
    // there; above it every binary32 value is already on the grid.
    float f;
    if (s < 0.125L) {
        f = static_cast<float>(std::nearbyintl(s * 67108864.0L) / 67108864.0L);
    } else {
        f = static_cast<float>(s);
    }
    return float_bits(f);
}

}  // namespace

u32 fsca_stored_sine(u32 index) {
    index &= 0x7FFFu;
    for (const Fixed& f : kFixed)
        if (f.index == index) return f.bits;
    return rounded_sine(index);
}

void build_fsca_table(SinCos* table) {
    for (u32 k = 0; k < 65536; ++k) {
        u32 bits = fsca_stored_sine(k & 0x7FFFu);
        if (k >= 0x8000u) bits ^= 0x80000000u;
        table[k].sin = bits_float(bits);
    }
    for (u32 k = 0; k < 65536; ++k) table[k].cos = table[(k + 0x4000u) & 0xFFFFu].sin;
}

const SinCos* fsca_table() {
    static const struct Table {
        SinCos pairs[65536];
        Table() { build_fsca_table(pairs); }
    } table;
    return table.pairs;
}

void op_ftrv(Context& c, u32 n) { ftrv_values(c.xf, c.fr[n], c.fr[n + 1], c.fr[n + 2], c.fr[n + 3]); }

}  // namespace quarl::sh4
