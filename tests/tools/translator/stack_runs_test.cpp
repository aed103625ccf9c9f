// Runs of stack pushes and pops (titles/sh4-tests/stack_runs.S): one test of
// the span a run covers, and where that fails every access of the run made
// in order through the Memory, with the Context as the instructions before
// it left it, so a device that changes a register during one access is
// seen by the accesses after it.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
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

// Calls on_write32 with each 32-bit store that reaches it.
class DeviceMemory : public test::TestMemory {
public:
    void write32(u32 a, u32 v) override {
        test::TestMemory::write32(a, v);
        if (on_write32) on_write32(a);
    }
    std::function<void(u32)> on_write32;
};

class StackRuns : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&c_, 0, sizeof c_);
        set_cycle_limit(c_, ~0ull);
        set_hooks(&hooks_);
    }
    void TearDown() override { set_hooks(nullptr); }
    // save_restore with R15 at sp; answers r0.
    u32 save_restore(u32 sp) {
        c_.r[8] = 0x11111111u;
        c_.r[9] = 0x22222222u;
        c_.r[10] = 0x33333333u;
        c_.r[15] = sp;
        call_guest(c_, mem_, kBase);
        return c_.r[0];
    }
    std::vector<test::TestMemory::Call> calls(Op op) const {
        std::vector<test::TestMemory::Call> out;
        for (const auto& e : mem_.log)
            if (e.op == op) out.push_back(e);
        return out;
    }
    Context c_;
    DeviceMemory mem_;
    test::DirectCallHooks hooks_;
};

TEST(StackRunForm, PushesAndPopsOfOneBlockAreOneRunEach) {
    xlat::TableSpec input;
    std::string error;
    ASSERT_TRUE(xlat::load_elf(QUARL_STACK_RUNS_ELF, input.view, error)) << error;
    for (const xlat::Symbol& s : input.view.functions) input.seeds.push_back(s.address);
    const xlat::TableResult t = xlat::discover(input);
    ASSERT_FALSE(t.functions.empty());
    const std::string body = xlat::emit_body(t, 0, t.functions.front());
    EXPECT_NE(body.find("push_run(c, m, 0xFA98ull, 4u)"), std::string::npos) << body;
    EXPECT_NE(body.find("pop_run(c, m, 0x89AFull, 4u)"), std::string::npos) << body;
    EXPECT_EQ(body.find("keyed_write32("), std::string::npos) << body;
    EXPECT_EQ(body.find("keyed_read32("), std::string::npos) << body;
}

TEST_F(StackRuns, RunsInRamAndThroughTheMemory) {
    const u32 pr = c_.pr;
    struct Case {
        const char* what;
        u32 sp;
        bool reads, writes;  // the fast path's state
    };
    // An access reaches the Memory when the fast path of its kind is off
    // or its word lies outside RAM.
    const Case cases[] = {
        {"in RAM", 0x8C800000u, true, true},
        {"fast path off", 0x8C800000u, false, false},
        {"stores observed", 0x8C800000u, true, false},
        // PR's word and r10's lie in RAM, the words of r8 and r9 past its end.
        {"span past the end of RAM", 0x10000008u, true, true},
    };
    for (const Case& k : cases) {
        mem_.set_fast(k.reads, k.writes);
        mem_.log.clear();
        const u32 r0 = save_restore(k.sp);
        EXPECT_EQ(c_.r[15], k.sp) << k.what;
        const std::vector<u32> values = {0x11111111u, 0x22222222u, 0x33333333u, pr};
        std::vector<test::TestMemory::Call> writes, reads;
        for (u32 i = 0; i < 4; ++i) {
            const u32 a = k.sp - 4 * (i + 1);
            if (!k.writes || !test::TestMemory::is_ram(a)) writes.push_back({Op::Write32, a, values[i]});
        }
        for (u32 i = 0; i < 4; ++i) {
            const u32 a = k.sp - 16 + 4 * i;
            if (!k.reads || !test::TestMemory::is_ram(a)) reads.push_back({Op::Read32, a, 0});
        }
        EXPECT_EQ(calls(Op::Write32), writes) << k.what;
        EXPECT_EQ(calls(Op::Read32), reads) << k.what;
        // What comes back is what each word's place keeps.
        u32 expect = 0;
        for (u32 i = 0; i < 3; ++i)
            expect += test::TestMemory::is_ram(k.sp - 4 * (i + 1)) ? values[i] : mem_.other_value;
        EXPECT_EQ(r0, expect) << k.what;
        for (u32 i = 0; i < 4; ++i) {
            if (test::TestMemory::is_ram(k.sp - 4 * (i + 1))) {
                EXPECT_EQ(mem_.peek32(k.sp - 4 * (i + 1)), values[i]) << k.what << " " << i;
            }
        }
    }
}

// During the first push a device changes two registers that are pushed
// later: the later pushes store the new values, and the pops bring them back.
TEST_F(StackRuns, DeviceChangesDuringARunAreSeenByTheRest) {
    mem_.set_fast(false);
    mem_.on_write32 = [&](u32 a) {
        if (a != 0x8C7FFFFCu) return;
        c_.r[9] = 0x01234567u;
        c_.r[10] = 0x00ABCDEFu;
    };
    EXPECT_EQ(save_restore(0x8C800000u), 0x11111111u + 0x01234567u + 0x00ABCDEFu);
    const std::vector<test::TestMemory::Call> writes = calls(Op::Write32);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1].value, 0x01234567u);
    EXPECT_EQ(writes[2].value, 0x00ABCDEFu);
    EXPECT_EQ(c_.r[9], 0x01234567u);
    EXPECT_EQ(c_.r[10], 0x00ABCDEFu);
}

}  // namespace
}  // namespace quarl::sh4
