// Runs a CPU-heavy guest program on the interpreter in slices of 512 cycles
// and reports ARM cycles per host second as a multiple of the real rate
// (512 cycles per sample at 44,100 Hz). Then times, interleaved round by
// round, the interpreter's run, the same slices executed by single steps
// (each word decoded afresh, as the reference), and qemu-arm on the same
// program (process start included), and prints their medians and ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/runtime/aica/arm7_test_bus.h"

namespace {

using quarl::s32;
using quarl::u64;
using quarl::u8;

constexpr double kRealRate = 512.0 * 44100.0;  // 22,579,200 cycles per second
constexpr int kRounds = 5;
const std::string kDir = ARM7_BENCH_DIR;

std::vector<u8> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Run {
    double seconds = 0;
    u64 slices = 0;
    u64 instructions = 0;
    bool faulted = false;
};

// One run of the program from a fresh core; the clock covers only the slices.
template <bool kStepping>
Run run_program() {
    static const std::vector<u8> monitor = read_file(kDir + "/bench_monitor.bin");
    static const std::vector<u8> program = read_file(kDir + "/bench_algo.bin");
    quarl::aica::test::FakeArmBus bus;
    quarl::aica::Arm7 cpu(&bus);
    cpu.reset();
    bus.load(0, monitor);
    bus.load(0x10000, program);
    cpu.set_running(true);
    Run r;
    const auto start = std::chrono::steady_clock::now();
    while (!bus.done) {
        if constexpr (kStepping)
            quarl::aica::test::run_by_steps(cpu, 512);
        else
            cpu.run(512);
        ++r.slices;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.instructions = cpu.instruction_count;
    r.faulted = bus.faulted;
    return r;
}

void BM_Arm7Program(benchmark::State& state) {
    u64 cycles = 0, instructions = 0;
    double seconds = 0;
    for (auto _ : state) {
        const Run r = run_program<false>();
        if (r.faulted) state.SkipWithError("guest program faulted");
        seconds += r.seconds;
        cycles += r.slices * 512;
        instructions += r.instructions;
    }
    state.counters["arm_cycles_per_s"] = static_cast<double>(cycles) / seconds;
    state.counters["x_real_rate"] = static_cast<double>(cycles) / seconds / kRealRate;
    state.counters["instructions"] = static_cast<double>(instructions / state.iterations());
}
BENCHMARK(BM_Arm7Program)->Unit(benchmark::kMillisecond)->MinTime(1.0);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const std::string qemu = ARM7_BENCH_QEMU;
    const bool have_qemu = !qemu.empty() && access(qemu.c_str(), X_OK) == 0;
    const std::string qemu_command = qemu + " -cpu sa1110 " + kDir + "/bench_algo.elf > /dev/null";
    std::printf("load before: %s\n", load_average().c_str());
    std::vector<double> interpreter, stepping, reference;
    Run last;
    for (int round = 0; round < kRounds; ++round) {
        last = run_program<false>();
        interpreter.push_back(last.seconds);
        stepping.push_back(run_program<true>().seconds);
        if (have_qemu) {
            const auto start = std::chrono::steady_clock::now();
            if (std::system(qemu_command.c_str()) != 0) std::printf("qemu-arm failed\n");
            reference.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::printf("load after: %s\n", load_average().c_str());
    const double run_s = median(interpreter), step_s = median(stepping);
    const double rate = static_cast<double>(last.slices) * 512 / run_s / kRealRate;
    std::printf("interpreter: %.1f x the real rate (target 20 x), median %.3f s of %d runs, %llu instructions\n", rate,
                run_s, kRounds, static_cast<unsigned long long>(last.instructions));
    std::printf("single steps (reference): median %.3f s; stepping/run %.2f\n", step_s, step_s / run_s);
    if (have_qemu) {
        const double q = median(reference);
        std::printf("qemu-arm (process start included): median %.3f s; interpreter/qemu time %.2f (target 1.2)\n", q,
                    run_s / q);
    }
    return 0;
}
