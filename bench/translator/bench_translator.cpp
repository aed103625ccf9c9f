// Times three guest programs (integer work, gcc-built floating-point work
// and hand-written single-precision vector work) translated, under
// qemu-sh4 and natively compiled, in one run, and prints the medians of
// several runs and their ratios. qemu-sh4 cannot run the vector program
// (FTRV, FIPR and FSCA under PR = 0), so it is compared with its native
// C++ equivalent only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sh4/context.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "tests/translated/fp_env_guard.h"
#include "tests/tools/translator/syscall_hooks.h"
#include "tests/test_memory.h"
#include "tools/translator/image.h"

extern "C" int test_main(void);
extern "C" int fp_test_main(void);
int vector_native_main();

static std::string native_output;
extern "C" void out(const void* data, int size) {
    native_output.append(static_cast<const char*>(data), static_cast<size_t>(size));
}

namespace {

using namespace quarl;

double seconds(auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Workload {
    const char* title;
    const char* elf;
    int (*native_main)();
    bool qemu;       // also run under qemu-sh4, whose output is then the reference
    u32 host_fpscr;  // the native build runs under this FPSCR's host mode
};

struct Translated {
    double time;
    u64 cycles;
    std::string output;
};

// One run on fresh memory; the guest's host mode does not outlive it.
Translated run_translated(const xlat::Image& image) {
    test::TestMemory mem;
    for (const xlat::Segment& s : image.segments) mem.load(s.address, s.bytes.data(), s.bytes.size());
    sh4::Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    sh4::set_cycle_limit(ctx, ~0ull);
    test::SyscallHooks hooks;
    sh4::set_hooks(&hooks);
    const test::FpEnvGuard env;
    const double t = seconds([&] {
        try {
            sh4::run_guest(ctx, mem, *image.entry);
        } catch (const test::ProgramExit&) {}
    });
    sh4::set_hooks(nullptr);
    return {t, ctx.cycles, hooks.output};
}

std::string read_file(const std::string& path) {
    std::string s;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    for (int ch; f != nullptr && (ch = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(ch));
    if (f != nullptr) std::fclose(f);
    return s;
}

// Runs one program `runs` times each way, checks every translated output
// against the reference (qemu's where qemu runs, since host and guest
// library code may differ in the last bit; else the native build's first
// output) and prints the medians.
int run_program(const Workload& w, int runs) {
    xlat::Image image;
    std::string error;
    if (!xlat::load_elf(w.elf, image, error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    std::vector<double> translated, qemu, native;
    std::vector<std::string> outputs;
    u64 cycles = 0;
    std::string reference, qemu_reference;
    const std::string qemu_out = std::string(w.elf) + ".qemu.out";
    const std::string cmd = std::string(QUARL_BENCH_QEMU) + " " + w.elf + " > " + qemu_out;
    for (int r = 0; r < runs; ++r) {
        Translated t = run_translated(image);
        translated.push_back(t.time);
        cycles = t.cycles;
        outputs.push_back(std::move(t.output));
        if (w.qemu) {
            qemu.push_back(seconds([&] {
                if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench: qemu-sh4 failed\n");
            }));
            if (r == 0) qemu_reference = read_file(qemu_out);
        }
        native_output.clear();
        {
            const test::FpEnvGuard env;
            sh4::apply_fpscr_host_mode(sh4::fpscr_host_flags(w.host_fpscr));
            native.push_back(seconds([&] { w.native_main(); }));
        }
        if (r == 0) reference = native_output;
    }
    if (w.qemu) reference = qemu_reference;
    for (const std::string& o : outputs) {
        if (o != reference) {
            std::fprintf(stderr, "bench: %s: translated output %s differs from %s\n", w.title, o.c_str(),
                         reference.c_str());
            return 1;
        }
    }
    const double tt = median(translated), nt = median(native);
    std::printf("%s (medians of %d runs)\n", w.title, runs);
    std::printf("guest cycles      %llu\n", static_cast<unsigned long long>(cycles));
    std::printf("translated        %.3f s\n", tt);
    if (w.qemu) std::printf("qemu-sh4          %.3f s\n", median(qemu));
    std::printf("native            %.3f s\n", nt);
    if (w.qemu) std::printf("translated/qemu   %.2f\n", tt / median(qemu));
    std::printf("translated/native %.2f\n", tt / nt);
    if (w.qemu) std::printf("qemu/native       %.2f\n", median(qemu) / nt);
    std::fflush(stdout);
    return 0;
}

}  // namespace

// bench_translator [runs [word]]: 5 runs of each side by default; with a
// word, only the workloads whose title contains it (for profiling one).
int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const char* only = argc > 2 ? argv[2] : "";
    if (runs < 1) {
        std::fprintf(stderr, "usage: bench_translator [runs [word]]  (runs >= 1)\n");
        return 2;
    }
    const Workload workloads[] = {
        {"integer workload", QUARL_BENCH_ELF, test_main, true, 0x00080000u},
        {"floating-point workload", QUARL_BENCH_FP_ELF, fp_test_main, true, 0x00080000u},
        {"vector workload (FTRV, FIPR, FSCA; PR = 0)", QUARL_BENCH_VECTOR_ELF, vector_native_main, false, 0x00040001u},
    };
    for (const Workload& w : workloads)
        if (std::strstr(w.title, only) != nullptr && run_program(w, runs) != 0) return 1;
    return 0;
}
