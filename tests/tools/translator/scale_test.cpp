// The title-sized guest program translated: two images linked at one base
// and told apart by their guard words, code copied into the vector area and
// RAM, gcc's switch tables, far jumps and tail calls, calls through pointer
// tables, large functions and an interpreter loop, floating point in both
// precisions. Its output must be qemu-sh4's byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "runtime/sh4/registry.h"
#include "tests/tools/translator/syscall_hooks.h"
#include "tests/test_memory.h"

namespace quarl::test {
namespace {

std::string read(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(ScaleTitle, RunsAsUnderQemu) {
    const std::string bin = read(QUARL_SCALE_BINARY);
    ASSERT_GT(bin.size(), 0x1000u);
    TestMemory mem;
    mem.load(0x0C010000u, reinterpret_cast<const u8*>(bin.data()), bin.size());
    sh4::Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.sr = 0x400000F0u;
    SyscallHooks hooks;
    sh4::set_hooks(&hooks);
    u32 status = ~0u;
    try {
        sh4::run_guest(ctx, mem, 0x0C010000u);
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    sh4::set_hooks(nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(mem.misses, 0u);
    const std::string expected = read(QUARL_SCALE_EXPECTED);
    ASSERT_NE(expected.find("checksum"), std::string::npos);
    EXPECT_EQ(hooks.output, expected);
}

TEST(ScaleTitle, ImagesShareTheirBaseUnderTwoGuards) {
    // Every record in the overlay is conditioned on the guard word at its
    // base; the images' main functions share one start, one record each.
    std::vector<u32> main_guards;
    for (const sh4::TranslatedFunction& f : sh4::translated_registry()) {
        if (f.start < 0x0C400000u || f.start >= 0x0C700000u) continue;
        EXPECT_EQ(f.guard_address, 0x0C400000u) << sh4::hex32(f.start);
        if (f.start == 0x0C400008u) main_guards.push_back(f.guard_value);
    }
    std::sort(main_guards.begin(), main_guards.end());
    EXPECT_EQ(main_guards, (std::vector<u32>{0x1A2B0001u, 0x1A2B0002u}));
}

TEST(ScaleTitle, ImagesHoldTheirPlannedFunctions) {
    // Each image holds as many functions as it was generated with, some
    // reached only by BSRF, a constant chain or a tail jump: discovery must
    // find those, and make no start of a far jump's or a table's target.
    size_t first = 0, second = 0;
    for (const sh4::TranslatedFunction& f : sh4::translated_registry()) {
        first += f.guard_value == 0x1A2B0001u;
        second += f.guard_value == 0x1A2B0002u;
    }
    EXPECT_EQ(first, QUARL_SCALE_FIRST);
    EXPECT_EQ(second, QUARL_SCALE_SECOND);
}

}  // namespace
}  // namespace quarl::test
