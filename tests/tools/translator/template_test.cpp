// Translated functions with known shapes, run directly: the labels and
// cycle counts of a function of five blocks, the cycle checks of a loop,
// and a game file with a relocation and an extra start translated end to
// end.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "runtime/sh4/registry.h"
#include "tests/test_memory.h"
#include "tools/translator/image.h"

namespace quarl::test {
namespace {

// Records every service call; leaves cycle_limit as the test set it.
class RecordingHooks : public sh4::Hooks {
public:
    struct Call {
        u32 pc;
        u64 cycles;
    };
    void service(sh4::Context& c, Memory&) override { calls.push_back({c.pc, c.cycles}); }
    void trapa(sh4::Context&, Memory&, u32) override { throw std::runtime_error("trapa"); }
    void rte(sh4::Context&, Memory&) override { throw std::runtime_error("rte"); }
    void untranslated_call(sh4::Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "untranslated call target " + sh4::hex32(target));
    }
    void cannot_resume(sh4::Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "cannot resume at " + sh4::hex32(target));
    }
    bool in_exception() override { return false; }
    std::vector<Call> calls;
};

class Template : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(xlat::load_elf(QUARL_TEMPLATE_ELF, image_, error)) << error;
        for (const xlat::Segment& s : image_.segments) mem_.load(s.address, s.bytes.data(), s.bytes.size());
        std::memset(&ctx_, 0, sizeof ctx_);
        ctx_.r[15] = 0x0C800000u;
        sh4::set_cycle_limit(ctx_, ~0ull);
        sh4::set_hooks(&hooks_);
    }
    void TearDown() override { sh4::set_hooks(nullptr); }
    u32 symbol(const std::string& name) {
        for (const xlat::Symbol& s : image_.functions)
            if (s.name == name) return s.address;
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    const sh4::TranslatedFunction* record(u32 start) {
        for (const sh4::TranslatedFunction& f : sh4::translated_registry())
            if (f.start == start) return &f;
        return nullptr;
    }
    xlat::Image image_;
    TestMemory mem_;
    sh4::Context ctx_;
    RecordingHooks hooks_;
};

TEST_F(Template, WorkedExampleHasFiveLabels) {
    const u32 s = symbol("worked_example");
    const sh4::TranslatedFunction* f = record(s);
    ASSERT_NE(f, nullptr);
    const std::vector<u32> labels(f->resume_labels, f->resume_labels + f->resume_count);
    EXPECT_EQ(labels, (std::vector<u32>{s, s + 14, s + 20, s + 26, s + 30}));
    EXPECT_EQ(f->end, s + 40);
}

// Cycles of the function itself; the leaf it calls adds 2 more.
TEST_F(Template, WorkedExampleCyclesByPath) {
    struct Case {
        u32 r4;
        u32 r0;
        u64 cycles;
        const char* path;
    };
    const Case cases[] = {
        {2u, 2u, 19, "A B C(BF taken) E"},
        {9u, 1u, 20, "A B C D E"},
        {0xFFFFFFFFu, 1u, 18, "A B(BF taken) D E"},
    };
    const u32 s = symbol("worked_example");
    for (const Case& k : cases) {
        ctx_.r[4] = k.r4;
        ctx_.cycles = 100;
        ctx_.pr = 0x0C0F0000u;
        sh4::call_guest(ctx_, mem_, s);
        EXPECT_EQ(ctx_.cycles - 100, k.cycles + 2) << k.path;
        EXPECT_EQ(ctx_.r[0], k.r0) << k.path;
        EXPECT_EQ(ctx_.r[15], 0x0C800000u) << k.path;
        EXPECT_EQ(ctx_.pc, s + 10) << k.path;  // the JSR's address, written once
    }
}

TEST_F(Template, LoopChecksTheLimitOnEveryTakenBackwardBranch) {
    const u32 s = symbol("shift_loop");
    const u32 loop = s + 2;
    ctx_.r[4] = 4;
    ctx_.r[1] = 1;
    sh4::set_cycle_limit(ctx_, 0);  // every check calls service
    sh4::call_guest(ctx_, mem_, s);
    EXPECT_EQ(ctx_.r[1], 16u);
    EXPECT_EQ(ctx_.cycles, 1u + 4 * 3 + 2);
    ASSERT_EQ(hooks_.calls.size(), 4u);  // the entry, then three taken branches
    EXPECT_EQ(hooks_.calls[0].pc, s);
    EXPECT_EQ(hooks_.calls[0].cycles, 0u);
    for (size_t k = 1; k < 4; ++k) {
        EXPECT_EQ(hooks_.calls[k].pc, loop);
        EXPECT_EQ(hooks_.calls[k].cycles, 1u + 3 * k);
    }
    hooks_.calls.clear();
    ctx_.cycles = 0;
    sh4::set_cycle_limit(ctx_, ~0ull);
    ctx_.r[4] = 4;
    sh4::call_guest(ctx_, mem_, s);
    EXPECT_TRUE(hooks_.calls.empty());
    EXPECT_EQ(ctx_.cycles, 15u);
}

// A service call that changes registers is seen by the loop when it goes on.
TEST_F(Template, ServiceChangesReachTheRunningLoop) {
    class Stopper : public RecordingHooks {
    public:
        void service(sh4::Context& c, Memory& m) override {
            RecordingHooks::service(c, m);
            if (calls.size() == 2) c.r[7] = 1;  // the next DT ends the loop
            sh4::set_cycle_limit(c, 0);
        }
    } stopper;
    sh4::set_hooks(&stopper);
    ctx_.r[4] = 1000;
    ctx_.r[1] = 1;
    sh4::set_cycle_limit(ctx_, 0);
    sh4::call_guest(ctx_, mem_, symbol("shift_loop"));
    EXPECT_EQ(stopper.calls.size(), 2u);
    EXPECT_EQ(ctx_.r[7], 0u);
    EXPECT_EQ(ctx_.r[1], 4u);  // one pass before the change, one after
    EXPECT_EQ(ctx_.cycles, 1u + 2 * 3 + 2);
}

}  // namespace
}  // namespace quarl::test
