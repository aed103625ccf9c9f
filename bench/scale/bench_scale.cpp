// Runs the title-sized program translated and prints, from one run: the
// start-up registration of its records, the cost of a lookup by address
// over all of them, the translated run against qemu-sh4 and the output
// check. scale_bench.sh runs it on the full-size program and on a small one
// of about the sample's size, and prints the ratios.
//
//   bench_scale BINARY EXPECTED QEMU ELF
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "runtime/sh4/registry.h"
#include "tests/tools/translator/syscall_hooks.h"
#include "tests/test_memory.h"

namespace {

using namespace quarl;
using Clock = std::chrono::steady_clock;

// Taken before every other static initialiser, the registrations included.
Clock::time_point first_initialiser;
struct Stamp {
    Stamp() { first_initialiser = Clock::now(); }
};
__attribute__((init_priority(101))) Stamp stamp;

std::string read(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

double seconds(auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double registration = std::chrono::duration<double>(Clock::now() - first_initialiser).count();
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_scale BINARY EXPECTED QEMU ELF\n");
        return 2;
    }
    const std::string bin = read(argv[1]);
    const std::string expected = read(argv[2]);
    const size_t records = sh4::translated_registry().size();
    std::printf("records                 %zu\n", records);
    std::printf("registration            %.2f ms (all static initialisers)\n", registration * 1e3);

    // Runs: the translated program a few times (the first one warms up), and
    // qemu-sh4 once.
    test::TestMemory mem;
    test::SyscallHooks hooks;
    sh4::set_hooks(&hooks);
    std::vector<double> runs;
    for (int k = 0; k < 4; ++k) {
        mem.load(0x0C010000u, reinterpret_cast<const u8*>(bin.data()), bin.size());
        hooks.output.clear();
        sh4::Context ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.sr = 0x400000F0u;
        runs.push_back(seconds([&] {
            try {
                sh4::run_guest(ctx, mem, 0x0C010000u);
            } catch (const test::ProgramExit&) {}
        }));
        if (hooks.output != expected) {
            std::fprintf(stderr, "translated output differs from qemu-sh4's:\n%s", hooks.output.c_str());
            return 1;
        }
    }
    std::sort(runs.begin() + 1, runs.end());
    const double translated = runs[2];
    const std::string command = std::string(argv[3]) + " " + argv[4] + " > /dev/null";
    const double qemu = seconds([&] {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("qemu-sh4 failed");
    });
    std::printf("run translated          %.2f ms (median of 3)\n", translated * 1e3);
    std::printf("run qemu-sh4            %.2f ms (process, start-up included)\n", qemu * 1e3);
    std::string checksum = expected.substr(expected.rfind("checksum"));
    while (!checksum.empty() && checksum.back() == '\n') checksum.pop_back();
    std::printf("output                  matches qemu-sh4 (%s)\n", checksum.c_str());

    // Lookups of every record's start in a fixed random order, with the
    // second image in place as the run leaves it: the first image's records
    // are looked at and refused by their guard, as the title's are.
    std::vector<u32> starts;
    for (const sh4::TranslatedFunction& f : sh4::translated_registry()) starts.push_back(f.start);
    std::mt19937 rng(7);
    std::shuffle(starts.begin(), starts.end(), rng);
    const size_t calls = 2000000;
    size_t found = 0;
    const double t = seconds([&] {
        for (size_t k = 0; k < calls; ++k) found += sh4::find_entry(starts[k % starts.size()], &mem) != nullptr;
    });
    std::printf("lookup                  %.1f ns per call over %zu records (%zu of %zu found)\n", t / calls * 1e9,
                records, found, calls);
    sh4::set_hooks(nullptr);
    return 0;
}
