// The frame of a body (titles/sh4-tests/frame.S): accesses through R15 and
// the registers formed from it, checked once at the start and again when
// a call returns, go straight to RAM while the check holds; where it fails
// (a path off, the frame past the end of RAM, a callee that moved R14) each
// access takes its own test and reaches the Memory as it would without the
// check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "tests/tools/translator/syscall_hooks.h"
#include "tests/test_memory.h"
#include "tools/translator/emitter.h"

namespace quarl::sh4 {
namespace {

using Op = test::TestMemory::Op;
constexpr u32 kBase = 0x0C010000u;
constexpr u32 kLeaf = kBase + 0x100;
constexpr u32 kMovesR14 = kBase + 0x200;

TEST(FrameForm, AccessesThroughTheFrameAreCheckedOnce) {
    xlat::TableSpec input;
    std::string error;
    ASSERT_TRUE(xlat::load_elf(QUARL_FRAME_ELF, input.view, error)) << error;
    for (const xlat::Symbol& s : input.view.functions) input.seeds.push_back(s.address);
    const xlat::TableResult t = xlat::discover(input);
    ASSERT_FALSE(t.functions.empty());
    const std::string body = xlat::emit_body(t, 0, t.functions.front());
    // At the start (R15 is E), and after the call (R14 must be R15 again).
    EXPECT_NE(body.find("FB = frame_base(MB, KR, KW, static_cast<s64>(R15) + -20ll, static_cast<s64>(R15) + 0ll);"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("FB = (R14 == R15 + 0x00000000u) ? frame_base(MB, KR, KW, static_cast<s64>(R15) + 0ll, "
                        "static_cast<s64>(R15) + 20ll) : 0u;"),
              std::string::npos)
        << body;
    // The three stores and the three loads, the one through R1 included,
    // and the two pops that make no run (the second stands in a slot).
    size_t frame = 0;
    for (size_t at = 0; (at = body.find("if (FB != 0u)", at)) != std::string::npos; ++at) ++frame;
    EXPECT_EQ(frame, 8u) << body;
}

// With a memory to switch: serves the body's entry check and the callee's,
// and turns the fast path off in the second.
class SwitchingHooks : public test::DirectCallHooks {
public:
    void service(Context& c, Memory& m) override {
        test::DirectCallHooks::service(c, m);
        if (memory == nullptr) return;
        if (++services == 2) memory->set_fast(false);
        set_cycle_limit(c, services < 2 ? 0 : ~0ull);
    }
    test::TestMemory* memory = nullptr;
    int services = 0;
};

class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&c_, 0, sizeof c_);
        set_cycle_limit(c_, ~0ull);
        set_hooks(&hooks_);
    }
    void TearDown() override { set_hooks(nullptr); }
    u32 frame_sum(u32 sp, u32 callee) {
        c_.r[4] = 0x100u;
        c_.r[5] = 0x20u;
        c_.r[6] = 0x3u;
        c_.r[7] = callee;
        c_.r[14] = 0x0E0E0E0Eu;
        c_.r[15] = sp;
        call_guest(c_, mem_, kBase);
        return c_.r[0];
    }
    std::vector<u32> reads() const {
        std::vector<u32> out;
        for (const auto& e : mem_.log)
            if (e.op == Op::Read32) out.push_back(e.addr);
        return out;
    }
    Context c_;
    test::TestMemory mem_;
    SwitchingHooks hooks_;
};

TEST_F(Frame, AccessesReachTheMemoryWhereTheCheckFails) {
    constexpr u32 sp = 0x8C800000u;
    const u32 e = sp - 20;  // R14 in the body
    struct Case {
        const char* what;
        u32 sp;
        bool reads, writes;
        bool switch_off;         // the call's service turns the fast path off
        std::vector<u32> loads;  // the loads after the call that reach the Memory
    };
    const Case cases[] = {
        {"in RAM", sp, true, true, false, {}},
        {"fast path off", sp, false, false, false, {e, e + 4, e + 8, sp - 8, sp - 4}},
        // The frame needs both paths; the reads still take their own.
        {"stores observed", sp, true, false, false, {}},
        {"off after the call", sp, true, true, true, {e, e + 4, e + 8, sp - 8, sp - 4}},
        // R14's word lies past the end of RAM, the rest in it.
        {"frame past the end of RAM", 0x10000004u, true, true, false, {0x10000000u}},
    };
    for (const Case& k : cases) {
        mem_.set_fast(k.reads, k.writes);
        mem_.log.clear();
        hooks_.memory = k.switch_off ? &mem_ : nullptr;
        hooks_.services = 0;
        set_cycle_limit(c_, k.switch_off ? 0 : ~0ull);
        const u32 pr = c_.pr;
        const u32 r0 = frame_sum(k.sp, kLeaf);
        EXPECT_EQ(r0, 0x123u) << k.what;
        EXPECT_EQ(c_.r[15], k.sp) << k.what;
        EXPECT_EQ(c_.pr, pr) << k.what;
        EXPECT_EQ(c_.r[14], k.sp == sp ? 0x0E0E0E0Eu : mem_.other_value) << k.what;
        std::vector<u32> loads = reads();
        EXPECT_EQ(loads, k.loads) << k.what;
    }
}

// A callee that moves R14 fails the check after the call: the loads go
// where R14 now points, one word up.
TEST_F(Frame, ACalleeThatMovesR14IsFollowed) {
    mem_.set_fast(true);
    const u32 pr = c_.pr;
    EXPECT_EQ(frame_sum(0x8C800000u, kMovesR14), 0x20u + 0x3u + pr);
    EXPECT_EQ(c_.r[15], 0x8C800000u);
    EXPECT_EQ(c_.r[14], 0x0E0E0E0Eu);
}

}  // namespace
}  // namespace quarl::sh4
