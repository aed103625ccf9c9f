// Cost of one emulated second of mixing (44,100 samples) with all 64
// channels playing. "x_realtime" is emulated seconds per host second: how
// many times faster than real time the mixer runs.
#include <benchmark/benchmark.h>

#include <random>

#include "tests/runtime/aica/mixer_rig.h"

namespace {

using quarl::u32;
using quarl::aica::test::MixerRig;

enum Load { kPlain, kFull };

void setup(MixerRig& rig, Load load) {
    std::mt19937 gen(1);
    for (u32 i = 0; i < 0x40000; ++i) rig.ram[i] = static_cast<quarl::u8>(gen());
    for (u32 c = 0; c < 64; ++c) {
        const u32 format = c % 4;
        rig.neutral(c, 0x1000 * c, format, true, 100, 4000);
        rig.write_ch(c, 0x18, 0x0800 | (c * 11));  // about 2x pitch
        if (load == kFull) {
            rig.write_ch(c, 0x1C, (14u << 10) | (2 << 8) | (4 << 5) | (2 << 3) | 3);
            rig.write_ch(c, 0x20, 0x0080 | (c & 15));
            for (u32 off = 0x2C; off <= 0x3C; off += 4) rig.write_ch(c, off, 0x0C00 + 16 * c);
            rig.write_ch(c, 0x40, 0x0808);
            rig.write_ch(c, 0x44, 0x0808);
            rig.write_ch(c, 0x10, 0x001F);
            rig.write_ch(c, 0x14, 0x3C00 | (8 << 5));
            rig.write_ch(c, 0x28, 0x2008);  // envelope and filter on
        }
        rig.key_on(c);
    }
    if (load == kFull) {
        // 128 busy steps with ring-buffer traffic at odd steps.
        for (u32 i = 0; i < 128; ++i) {
            rig.write(0x3400 + 16 * i + 0, 0x0100 | ((i & 0x3F) << 9) | ((i * 3 & 0x7F) << 1));
            rig.write(0x3400 + 16 * i + 4, 0x8000 | (1 << 13) | ((32 + (i & 15)) << 7) | 0x40);
            rig.write(0x3400 + 16 * i + 8, (i & 1 ? 0x6000 : 0x1000) | ((i & 15) << 8) | 0x41);
            rig.write(0x3400 + 16 * i + 12, ((i & 63) << 9) | 0x80);
            rig.write(0x3000 + 4 * i, 0x1000 + 37 * i);
        }
        for (u32 k = 0; k < 16; ++k) rig.write(0x2000 + 4 * k, 0x0A00 | k);
    }
}

void BM_MixOneSecond(benchmark::State& state) {
    MixerRig rig;
    setup(rig, static_cast<Load>(state.range(0)));
    quarl::s16 l = 0, r = 0;
    for (auto _ : state) {
        for (int i = 0; i < 44100; ++i) {
            rig.m().mix_sample(l, r);
            benchmark::DoNotOptimize(l);
            benchmark::DoNotOptimize(r);
        }
        // Keep every channel playing: key on any that ended.
        if (rig.m().active_channels() < 64)
            for (u32 c = 0; c < 64; ++c) rig.key_on(c);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["active"] = rig.m().active_channels();
}

BENCHMARK(BM_MixOneSecond)->Arg(kPlain)->Arg(kFull)->ArgNames({"full"})->Unit(benchmark::kMillisecond);

}  // namespace
