// Runs one translated guest program on plain RAM with a test Hooks that
// serves the write and exit system calls, and compares its output with the
// same program's output under qemu-sh4. The program is loaded from its ELF,
// or from the raw binary its game file names (QUARL_DIFF_GAME); either way
// the run counts its non-local returns, and QUARL_DIFF_RECORDS names a file
// that gets the start of every translated function, one per line.
// QUARL_DIFF_EXACT asks for the functions of the ELF's symbol table and no
// others, and for a run without non-local returns; QUARL_DIFF_STEPPED for
// the same cycle count when every check calls service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "runtime/sh4/registry.h"
#include "tests/tools/translator/syscall_hooks.h"
#include "tests/test_memory.h"
#include "tools/translator/game_file.h"
#include "tools/translator/image.h"

namespace quarl::test {
namespace {

#define QUARL_STR2(x) #x
#define QUARL_STR(x) QUARL_STR2(x)

// Lines of the non-local return trace in what the run wrote to standard error.
size_t nonlocal_returns(const std::string& trace) {
    size_t count = 0;
    for (size_t at = trace.find("nonlocal: "); at != std::string::npos; at = trace.find("nonlocal: ", at + 1))
        count += at == 0 || trace[at - 1] == '\n';
    return count;
}

TEST(Differential, QUARL_DIFF_NAME) {
    xlat::Image image;
    std::string error;
    ASSERT_TRUE(xlat::load_elf(QUARL_DIFF_ELF, image, error)) << error;
    TestMemory mem;
    u32 entry = 0;
#ifdef QUARL_DIFF_GAME
    xlat::GameInputs game;
    ASSERT_TRUE(xlat::load_game_file(QUARL_DIFF_GAME, game, error)) << error;
    std::vector<u8> binary;
    ASSERT_TRUE(xlat::read_file(game.binary_path, binary, error)) << error;
    mem.load(game.load_address, binary.data(), binary.size());
    entry = game.entry;
#else
    for (const xlat::Segment& s : image.segments) mem.load(s.address, s.bytes.data(), s.bytes.size());
    entry = *image.entry;
#endif
    std::set<u32> starts;
    for (const sh4::TranslatedFunction& f : sh4::translated_registry()) starts.insert(f.start);
#ifdef QUARL_DIFF_RECORDS
    {
        std::ofstream records(QUARL_DIFF_RECORDS, std::ios::trunc);
        for (u32 s : starts) records << sh4::hex32(s) << "\n";
        EXPECT_TRUE(records.good()) << QUARL_DIFF_RECORDS;
    }
#endif
    // The trace is looked up once per process, before the first return.
    setenv("QUARL_TRACE_NONLOCAL", "1", 1);
    sh4::Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.sr = 0x400000F0u;
    sh4::set_cycle_limit(ctx, 0);  // the first entry calls service once
    SyscallHooks hooks;
    sh4::set_hooks(&hooks);
    u32 status = ~0u;
    std::string stopped;
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    try {
        sh4::run_guest(ctx, mem, entry);
    } catch (const ProgramExit& e) {
        status = e.status;
    } catch (const std::exception& e) {
        stopped = e.what();
    }
    const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t nonlocal = nonlocal_returns(testing::internal::GetCapturedStderr());
    sh4::set_hooks(nullptr);
    std::printf("%s: %zu records, %zu non-local returns\n", QUARL_STR(QUARL_DIFF_NAME), starts.size(), nonlocal);
    ASSERT_TRUE(stopped.empty()) << "the run stopped: " << stopped;
#ifdef QUARL_DIFF_EXACT
    std::set<u32> symbols;
    for (const xlat::Symbol& s : image.functions) symbols.insert(s.address);
    std::vector<u32> missing, extra;
    std::set_difference(symbols.begin(), symbols.end(), starts.begin(), starts.end(), std::back_inserter(missing));
    std::set_difference(starts.begin(), starts.end(), symbols.begin(), symbols.end(), std::back_inserter(extra));
    auto list = [](const std::vector<u32>& v) {
        std::string s;
        for (u32 a : v) s += " " + sh4::hex32(a);
        return s;
    };
    EXPECT_TRUE(missing.empty()) << "functions not found:" << list(missing);
    EXPECT_TRUE(extra.empty()) << "starts that begin no function:" << list(extra);
    EXPECT_EQ(nonlocal, 0u);
#endif
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(mem.misses, 0u);
    EXPECT_GE(hooks.services, 1u);
    std::ifstream f(QUARL_DIFF_EXPECTED, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(hooks.output, expected);
#ifdef QUARL_DIFF_CYCLES
    // One cycle per executed instruction plus one per taken BT/BF, counted
    // from qemu's per-instruction trace of the same program.
    std::ifstream cf(QUARL_DIFF_CYCLES);
    unsigned long long expected_cycles = 0;
    ASSERT_TRUE(cf >> expected_cycles);
    EXPECT_EQ(ctx.cycles, expected_cycles);
#endif
    // The run alone, without loading and comparing: what the corpus
    // benchmark takes as the program's work.
    std::printf("%s: %llu cycles, run %.6f s\n", QUARL_STR(QUARL_DIFF_NAME),
                static_cast<unsigned long long>(ctx.cycles), run);
}

#ifdef QUARL_DIFF_STEPPED
// The program from its ELF to its exit: output and cycle count.
struct Outcome {
    std::string output;
    u64 cycles = 0;
    u32 status = ~0u;
};
Outcome run_elf(bool stepping) {
    xlat::Image image;
    std::string error;
    EXPECT_TRUE(xlat::load_elf(QUARL_DIFF_ELF, image, error)) << error;
    TestMemory mem;
    for (const xlat::Segment& s : image.segments) mem.load(s.address, s.bytes.data(), s.bytes.size());
    sh4::Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.sr = 0x400000F0u;
    SyscallHooks hooks;
    hooks.stepping = stepping;
    sh4::set_hooks(&hooks);
    Outcome o;
    try {
        sh4::run_guest(ctx, mem, *image.entry);
    } catch (const ProgramExit& e) {
        o.status = e.status;
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    sh4::set_hooks(nullptr);
    o.output = hooks.output;
    o.cycles = ctx.cycles;
    return o;
}

// Run again with service at every check, so that every pass of every loop
// runs: the same output and cycle count as the run that passes over what
// it may.
TEST(Stepped, QUARL_DIFF_NAME) {
    const Outcome plain = run_elf(false);
    const Outcome stepped = run_elf(true);
    EXPECT_EQ(plain.status, 0u);
    EXPECT_EQ(stepped.status, 0u);
    EXPECT_EQ(plain.output, stepped.output);
    EXPECT_EQ(plain.cycles, stepped.cycles);
}
#endif

}  // namespace
}  // namespace quarl::test
