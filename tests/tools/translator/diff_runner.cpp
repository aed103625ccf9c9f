// Runs one translated guest program on plain RAM with a test Hooks that
// serves the write and exit system calls, and compares its output with the
// same program's output under qemu-sh4.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "tests/tools/translator/syscall_hooks.h"
#include "tests/test_memory.h"
#include "tools/translator/image.h"

namespace quarl::test {
namespace {

#define QUARL_STR2(x) #x
#define QUARL_STR(x) QUARL_STR2(x)

TEST(Differential, QUARL_DIFF_NAME) {
    xlat::Image image;
    std::string error;
    ASSERT_TRUE(xlat::load_elf(QUARL_DIFF_ELF, image, error)) << error;
    TestMemory mem;
    for (const xlat::Segment& s : image.segments) mem.load(s.address, s.bytes.data(), s.bytes.size());
    sh4::Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.sr = 0x400000F0u;
    ctx.cycle_limit = 0;  // the first entry calls service once
    SyscallHooks hooks;
    sh4::set_hooks(&hooks);
    u32 status = ~0u;
    try {
        sh4::run_guest(ctx, mem, *image.entry);
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    sh4::set_hooks(nullptr);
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
    std::printf("%s: %llu cycles\n", QUARL_STR(QUARL_DIFF_NAME), static_cast<unsigned long long>(ctx.cycles));
}

}  // namespace
}  // namespace quarl::test
