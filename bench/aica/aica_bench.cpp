// Cost of one emulated second of the whole sound chip: 44,101 sample events,
// each with the ARM7's 512-cycle slice, the timers, the interrupt updates and
// the mix, driven by the scheduler as in a run. "x_realtime" is emulated
// seconds per host second: how many times faster than real time the chip runs.
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/clock.h"
#include "tests/runtime/aica/aica_rig.h"

namespace {

using quarl::u32;
using quarl::aica::test::ChipRig;

enum Load { kTypical, kFull };

// A driver's idle loop: load, add, store, branch.
//   0x00 mov r2, #0x1000
//   0x04 ldr r3, [r2, #8]
//   0x08 add r3, r3, #1
//   0x0c str r3, [r2, #8]
//   0x10 b 0x04
constexpr u32 kArmLoop[] = {0xE3A02A01, 0xE5923008, 0xE2833001, 0xE5823008, 0xEAFFFFFB};

void BM_ChipOneSecond(benchmark::State& state) {
    const auto load = static_cast<Load>(state.range(0));
    const u32 channels = load == kFull ? 64 : 4;
    ChipRig rig;
    rig.busy_load(channels, load == kFull);
    std::memcpy(rig.ram(), kArmLoop, sizeof kArmLoop);
    rig.sh4_write(0x2890, 0x0200);  // a timer with its interrupt, as drivers use
    rig.sh4_write(0x289C, 0x0040);
    rig.sh4_write(0x28B4, 0x0400);  // and the SH-4 sample interrupt
    rig.sh4_write(0x2C00, 0);       // ARM7 running
    quarl::s16 last = 0;
    rig.a().sample_sink = [&](quarl::s16 l, quarl::s16) { last = l; };
    const quarl::u64 seconds_cycles = quarl::kCpuHz;
    for (auto _ : state) {
        rig.run_to_cycle(rig.scheduler.now + seconds_cycles);
        benchmark::DoNotOptimize(last);
        if (rig.a().mixer.active_channels() < static_cast<int>(channels)) {
            for (u32 c = 0; c < channels; ++c) rig.sh4_write(0x80 * c, rig.a().reg16(0x80 * c) | 0xC000);
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["active"] = rig.a().mixer.active_channels();
    state.counters["arm_ips"] =
        benchmark::Counter(static_cast<double>(rig.a().arm.instruction_count), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ChipOneSecond)->Arg(kTypical)->Arg(kFull)->ArgNames({"full"})->Unit(benchmark::kMillisecond);

}  // namespace
