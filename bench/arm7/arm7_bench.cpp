// Runs a CPU-heavy guest program on the interpreter in slices of 512 cycles
// and reports ARM cycles per host second as a multiple of the real rate
// (512 cycles per sample at 44,100 Hz), then times qemu-arm on the same program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "tests/runtime/aica/arm7_test_bus.h"

namespace {

using quarl::u64;
using quarl::u8;

constexpr double kRealRate = 512.0 * 44100.0;  // 22,579,200 cycles per second
const std::string kDir = ARM7_BENCH_DIR;

std::vector<u8> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double g_ratio = 0;
double g_seconds = 0;
u64 g_instructions = 0;

void BM_Arm7Program(benchmark::State& state) {
    const std::vector<u8> monitor = read_file(kDir + "/bench_monitor.bin");
    const std::vector<u8> program = read_file(kDir + "/bench_algo.bin");
    u64 cycles = 0, instructions = 0;
    double seconds = 0;
    for (auto _ : state) {
        quarl::aica::test::FakeArmBus bus;
        quarl::aica::Arm7 cpu(&bus);
        cpu.reset();
        bus.load(0, monitor);
        bus.load(0x10000, program);
        cpu.set_running(true);
        const auto start = std::chrono::steady_clock::now();
        u64 slices = 0;
        while (!bus.done) {
            cpu.run(512);
            ++slices;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cycles += slices * 512;
        instructions += cpu.instruction_count;
        if (bus.faulted) state.SkipWithError("guest program faulted");
    }
    g_seconds = seconds / static_cast<double>(state.iterations());
    g_ratio = static_cast<double>(cycles) / seconds / kRealRate;
    g_instructions = instructions / state.iterations();
    state.counters["arm_cycles_per_s"] = static_cast<double>(cycles) / seconds;
    state.counters["x_real_rate"] = g_ratio;
    state.counters["instructions"] = static_cast<double>(g_instructions);
}
BENCHMARK(BM_Arm7Program)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "interpreter: %.1f x the real rate (%.0f ARM cycles per host second; target 20 x), "
        "%.3f s per run, %llu instructions\n",
        g_ratio, g_ratio * kRealRate, g_seconds, static_cast<unsigned long long>(g_instructions));
    const std::string qemu = ARM7_BENCH_QEMU;
    if (!qemu.empty() && access(qemu.c_str(), X_OK) == 0) {
        const std::string cmd = qemu + " -cpu sa1110 " + kDir + "/bench_algo.elf > /dev/null";
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(cmd.c_str());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("qemu-arm (one run, process start included): %.3f s, status %d; interpreter/qemu time %.2f\n", s,
                    rc, g_seconds / s);
    }
    return 0;
}
