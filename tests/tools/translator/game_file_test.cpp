// A game file translated end to end: the boot binary with an extra start,
// and a relocation whose code the guest copies into RAM before calling it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "runtime/sh4/registry.h"
#include "tests/test_memory.h"

namespace quarl::test {
namespace {

class CountingHooks : public sh4::Hooks {
public:
    void service(sh4::Context& c, Memory&) override { sh4::set_cycle_limit(c, ~0ull); }
    void trapa(sh4::Context&, Memory&, u32) override { throw std::runtime_error("trapa"); }
    void rte(sh4::Context&, Memory&) override { throw std::runtime_error("rte"); }
    void untranslated_call(sh4::Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "untranslated call target " + sh4::hex32(target));
    }
    void cannot_resume(sh4::Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "cannot resume at " + sh4::hex32(target));
    }
    bool in_exception() override { return false; }
};

const sh4::TranslatedFunction* record(u32 start) {
    for (const sh4::TranslatedFunction& f : sh4::translated_registry())
        if (f.start == start) return &f;
    return nullptr;
}

TEST(GameFile, RelocationAndExtraStartRunTranslated) {
    std::ifstream f(QUARL_GAME_BINARY, std::ios::binary);
    const std::vector<u8> bin((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(bin.size(), 0x200u);
    // The boot binary's table, the copied routine's conditional record with
    // its code copy, and the start named only by functions.extra.
    ASSERT_NE(record(0x0C010000u), nullptr);
    const sh4::TranslatedFunction* copied = record(0x0C100000u);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied->code, nullptr);
    EXPECT_EQ(copied->code_halfwords, std::min<u32>(32, (copied->end - copied->start) / 2));
    EXPECT_EQ(copied->code[0], static_cast<u16>(bin[0x100] | (bin[0x101] << 8)));
    ASSERT_NE(record(0x0C010200u), nullptr);

    TestMemory mem;
    mem.load(0x0C010000u, bin.data(), bin.size());
    sh4::Context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.r[15] = 0x0C800000u;
    CountingHooks hooks;
    sh4::set_hooks(&hooks);
    // Before the copy the conditional record does not apply.
    EXPECT_EQ(sh4::find_entry(0x0C100000u, &mem), nullptr);
    sh4::run_guest(ctx, mem, 0x0C010000u);
    sh4::set_hooks(nullptr);
    EXPECT_EQ(ctx.r[0], 115u);
    EXPECT_NE(sh4::find_entry(0x0C100000u, &mem), nullptr);
    EXPECT_EQ(mem.misses, 0u);
}

}  // namespace
}  // namespace quarl::test
