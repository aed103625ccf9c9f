// Loops checked once at entry: which loops the translator plans, and that
// the translated loops (titles/sh4-tests/loops.S) make every access a
// device, a store queue or an observed store needs, whatever the entry
// check decided, also when the fast path changes in the middle of a loop.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "tests/test_memory.h"
#include "tools/translator/emitter.h"
#include "tools/translator/loops.h"
#include "translated/ops_fp.h"

namespace quarl::sh4 {
namespace {

using Op = test::TestMemory::Op;
constexpr u32 kBase = 0x0C010000u;

TEST(LoopPlans, CountedAndFixedLoopsArePlannedOthersAreNot) {
    xlat::TableSpec input;
    std::string error;
    ASSERT_TRUE(xlat::load_elf(QUARL_LOOPS_ELF, input.view, error)) << error;
    for (const xlat::Symbol& s : input.view.functions) {
        input.seeds.push_back(s.address);
        if (s.size) input.sized.push_back(s);
    }
    const xlat::TableResult t = xlat::discover(input);
    auto plans = [&](u32 offset) {
        for (const xlat::FunctionInfo& f : t.functions)
            if (f.start == kBase + offset) return xlat::plan_loops(input, f, [](u32) { return 4u; });
        ADD_FAILURE() << "no function at " << std::hex << offset;
        return std::map<u32, xlat::LoopPlan>{};
    };
    struct Group {
        int reg;
        char kind;
        xlat::s64 lo, hi, stride;
    };
    struct Case {
        u32 offset;
        u32 head;  // 0: no plan
        int counter;
        std::vector<Group> groups;
    };
    const Case cases[] = {
        {0x000, 0x002, 5, {{4, 'R', 0, 4, 4}}},                     // post-increment loads, BF/S
        {0x100, 0x100, 5, {{4, 'W', -4, 0, -4}}},                   // pre-decrement stores, head = start
        {0x200, 0x200, 6, {{4, 'R', 0, 4, 4}, {5, 'W', 0, 4, 4}}},  // the slot moves the store pointer
        {0x300, 0x300, -1, {{4, 'R', 0, 4, 0}}},                    // no counter, a fixed address
        {0x400, 0, -1, {}},                                         // a call inside
        {0x500, 0x508, 5, {{4, 'R', 0, 4, 4}}},                     // rotated: entered at its test
        {0x600, 0x602 + 2, 5, {{4, 'R', 0, 4, 4}}},                 // the inner loop only
        {0x700, 0, -1, {}},                                         // a moving pointer, no counter
        {0x800, 0x802, 6, {{4, 'R', 0, 16, 16}}},                   // four inner iterations per row
    };
    for (const Case& k : cases) {
        const auto p = plans(k.offset);
        if (k.head == 0) {
            EXPECT_TRUE(p.empty()) << std::hex << k.offset;
            continue;
        }
        ASSERT_TRUE(p.count(kBase + k.head)) << std::hex << k.offset;
        const xlat::LoopPlan& l = p.at(kBase + k.head);
        EXPECT_EQ(l.counter, k.counter) << std::hex << k.offset;
        ASSERT_EQ(l.groups.size(), k.groups.size()) << std::hex << k.offset;
        for (size_t g = 0; g < k.groups.size(); ++g) {
            EXPECT_EQ(l.groups[g].reg, k.groups[g].reg) << std::hex << k.offset;
            EXPECT_EQ(l.groups[g].kind, k.groups[g].kind) << std::hex << k.offset;
            EXPECT_EQ(l.groups[g].root_a, k.groups[g].reg) << std::hex << k.offset;
            EXPECT_EQ(l.groups[g].lo, k.groups[g].lo) << std::hex << k.offset;
            EXPECT_EQ(l.groups[g].hi, k.groups[g].hi) << std::hex << k.offset;
            EXPECT_EQ(l.groups[g].stride, k.groups[g].stride) << std::hex << k.offset;
        }
    }
}

// How each access of a body reaches RAM: outside loops the full test alone,
// inside a loop the page guess first, and in the copy of a checked loop
// straight to the checked page, never before the copy.
TEST(LoopPlans, AccessesTakeTheFormOfWhereTheyStand) {
    xlat::TableSpec input;
    std::string error;
    ASSERT_TRUE(xlat::load_elf(QUARL_LOOPS_ELF, input.view, error)) << error;
    for (const xlat::Symbol& s : input.view.functions) {
        input.seeds.push_back(s.address);
        if (s.size) input.sized.push_back(s);
    }
    const xlat::TableResult t = xlat::discover(input);
    auto body = [&](u32 offset) {
        for (const xlat::FunctionInfo& f : t.functions)
            if (f.start == kBase + offset) return xlat::emit_body(t, 0, f);
        ADD_FAILURE() << "no function at " << std::hex << offset;
        return std::string{};
    };
    struct Case {
        u32 offset;
        bool keyed, guessed, proven;
    };
    const Case cases[] = {
        {0x000, false, true, true},   // a checked loop and its copy
        {0x400, true, true, false},   // PR pushed and popped outside a loop left unchecked
        {0x700, false, true, false},  // a loop left to the checked code
    };
    for (const Case& k : cases) {
        const std::string text = body(k.offset);
        const bool keyed =
            text.find("keyed_read32(") != std::string::npos || text.find("keyed_write32(") != std::string::npos;
        EXPECT_EQ(keyed, k.keyed) << std::hex << k.offset;
        EXPECT_EQ(text.find("guessed_read32(MB, KR, GR, ") != std::string::npos, k.guessed) << std::hex << k.offset;
        const size_t proven = text.find("proven_read32(LP, ");
        EXPECT_EQ(proven != std::string::npos, k.proven) << std::hex << k.offset;
        if (proven != std::string::npos) {
            const size_t copy = text.find("\nLF_");  // the copy's first label
            ASSERT_NE(copy, std::string::npos) << std::hex << k.offset;
            EXPECT_GT(proven, copy) << std::hex << k.offset;
            EXPECT_EQ(text.find("guessed_", copy), std::string::npos) << std::hex << k.offset;
        }
    }
}

class Loops : public ::testing::Test {
protected:
    // Service: counts, and may change the fast path as a device would.
    struct TestHooks : Hooks {
        void service(Context& c, Memory&) override {
            ++services;
            if (on_service) on_service();
            set_cycle_limit(c, ~0ull);
        }
        void trapa(Context&, Memory&, u32) override { throw std::runtime_error("trapa"); }
        void rte(Context&, Memory&) override { throw std::runtime_error("rte"); }
        void untranslated_call(Context& c, Memory&, u32 t) override {
            throw UntranslatedCall(t, c.pc, "untranslated call target " + hex32(t));
        }
        void cannot_resume(Context& c, Memory&, u32 t) override {
            throw UntranslatedCall(t, c.pc, "cannot resume at " + hex32(t));
        }
        bool in_exception() override { return false; }
        unsigned services = 0;
        std::function<void()> on_service;
    };
    void SetUp() override {
        std::memset(&c_, 0, sizeof c_);
        c_.r[15] = 0x0C800000u;
        set_cycle_limit(c_, ~0ull);
        c_.fpscr = 0x00040001u;
        set_hooks(&hooks_);
    }
    void TearDown() override {
        set_hooks(nullptr);
        apply_fpscr_host_mode(0);
    }
    u32 call(u32 offset) {
        call_guest(c_, mem_, kBase + offset);
        return c_.r[0];
    }
    std::vector<u32> addresses(Op op) const {
        std::vector<u32> a;
        for (const auto& e : mem_.log)
            if (e.op == op) a.push_back(e.addr);
        return a;
    }
    Context c_;
    test::TestMemory mem_;
    TestHooks hooks_;
};

// sum_words over spans in RAM, across a mirror, off the end of RAM and in a
// device area: the loads the fast path cannot serve reach the Memory.
TEST_F(Loops, CountedLoadsReachTheMemoryWhereverRamEnds) {
    struct Case {
        const char* what;
        u32 from;
        u32 count;
        std::vector<u32> logged;  // the reads that reach Memory::read32
    };
    const Case cases[] = {
        {"in RAM", 0x8C100000u, 8, {}},
        {"across a mirror", 0x0CFFFFF8u, 4, {}},
        {"off the end of RAM", 0x0FFFFFF8u, 4, {0x10000000u, 0x10000004u}},
        {"device area", 0x1F000000u, 3, {0x1F000000u, 0x1F000004u, 0x1F000008u}},
    };
    for (const Case& k : cases) {
        mem_.log.clear();
        u32 expect = 0;
        for (u32 i = 0; i < k.count; ++i) {
            const u32 a = k.from + 4 * i;
            if (test::TestMemory::is_ram(a)) {
                mem_.poke32(a, 0x100u + i);
                expect += 0x100u + i;
            } else {
                expect += mem_.other_value;
            }
        }
        c_.r[4] = k.from;
        c_.r[5] = k.count;
        EXPECT_EQ(call(0x000), expect) << k.what;
        EXPECT_EQ(c_.r[4], k.from + 4 * k.count) << k.what;
        EXPECT_EQ(addresses(Op::Read32), k.logged) << k.what;
    }
    // With the fast path off every load reaches the Memory.
    mem_.set_fast(false);
    mem_.log.clear();
    c_.r[4] = 0x8C100000u;
    c_.r[5] = 3;
    EXPECT_EQ(call(0x000), 0x100u + 0x101u + 0x102u);
    EXPECT_EQ(addresses(Op::Read32), (std::vector<u32>{0x8C100000u, 0x8C100004u, 0x8C100008u}));
}

// fill_down stores: straight into RAM, each to the Memory while stores are
// observed, and into the store queue words in the queue area.
TEST_F(Loops, CountedStoresGoWhereTheFastPathSends) {
    c_.r[4] = 0x8C200010u;
    c_.r[5] = 4;
    c_.r[6] = 0x5A5A0001u;
    call(0x100);
    EXPECT_TRUE(mem_.log.empty());
    for (u32 a = 0x8C200000u; a < 0x8C200010u; a += 4) EXPECT_EQ(mem_.peek32(a), 0x5A5A0001u);

    mem_.set_fast(true, false);  // reads inline, stores observed
    c_.r[4] = 0x8C300010u;
    c_.r[5] = 4;
    call(0x100);
    EXPECT_EQ(addresses(Op::Write32), (std::vector<u32>{0x8C30000Cu, 0x8C300008u, 0x8C300004u, 0x8C300000u}));
    EXPECT_EQ(mem_.peek32(0x8C300000u), 0x5A5A0001u);

    mem_.set_fast(true);
    mem_.log.clear();
    c_.r[4] = 0xE0000040u;  // down through queue 1 and into queue 0
    c_.r[5] = 12;
    c_.r[6] = 7;
    call(0x100);
    EXPECT_TRUE(mem_.log.empty());
    for (u32 w = 4; w < 16; ++w) EXPECT_EQ(mem_.sq[w], 7u) << w;
    EXPECT_EQ(mem_.sq[3], 0u);
}

// rows: the outer loop's check covers the inner loop's loads; rows that
// run off the end of RAM go to the Memory, and only those.
TEST_F(Loops, NestedLoopCheckedOnceForBoth) {
    struct Case {
        u32 from, rows;
        unsigned logged;
    };
    const Case cases[] = {{0x8C700000u, 3, 0}, {0x0FFFFFE0u, 3, 4}, {0x1F000000u, 2, 8}};
    for (const Case& k : cases) {
        mem_.log.clear();
        u32 expect = 0;
        for (u32 i = 0; i < 4 * k.rows; ++i) {
            const u32 a = k.from + 4 * i;
            if (test::TestMemory::is_ram(a)) mem_.poke32(a, 3 * i + 1);
            expect += test::TestMemory::is_ram(a) ? 3 * i + 1 : mem_.other_value;
        }
        c_.r[4] = k.from;
        c_.r[6] = k.rows;
        EXPECT_EQ(call(0x800), expect) << std::hex << k.from;
        EXPECT_EQ(c_.r[4], k.from + 16 * k.rows) << std::hex << k.from;
        EXPECT_EQ(addresses(Op::Read32).size(), k.logged) << std::hex << k.from;
    }
}

// The service of a cycle check in the middle of a loop turns stores to
// observed: the rest of the loop's stores reach the Memory.
TEST_F(Loops, FastPathTurnedOffInsideTheLoopIsSeenAtTheNextIteration) {
    hooks_.on_service = [&] { mem_.set_fast(true, false); };
    set_cycle_limit(c_, 6);  // 4 cycles per taken iteration: the check fires on the second back edge
    c_.r[4] = 0x8C400020u;
    c_.r[5] = 8;
    c_.r[6] = 9;
    call(0x100);
    EXPECT_EQ(hooks_.services, 1u);
    const std::vector<u32> logged = addresses(Op::Write32);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), 0x8C400000u);
    EXPECT_EQ(logged.size(), 6u);  // the two stores before the service were inline
    for (u32 a = 0x8C400000u; a < 0x8C400020u; a += 4) EXPECT_EQ(mem_.peek32(a), 9u);
}

// scale_floats in the single-precision variant: results in RAM, and the
// stores to a device area as Memory writes of the float bits.
TEST_F(Loops, FloatLoopInTheVariant) {
    for (u32 i = 0; i < 4; ++i) mem_.poke32(0x8C500000u + 4 * i, float_bits(1.5f + static_cast<float>(i)));
    c_.fr[1] = 2.0f;
    c_.r[4] = 0x8C500000u;
    c_.r[5] = 0x8C500100u;
    c_.r[6] = 4;
    call(0x200);
    EXPECT_TRUE(mem_.log.empty());
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(mem_.peek32(0x8C500100u + 4 * i), float_bits(3.0f + 2.0f * i)) << i;

    c_.r[4] = 0x8C500000u;
    c_.r[5] = 0x1F000100u;
    c_.r[6] = 2;
    call(0x200);
    ASSERT_EQ(mem_.log.size(), 2u);
    EXPECT_EQ(mem_.log[0], (test::TestMemory::Call{Op::Write32, 0x1F000100u, float_bits(3.0f)}));
    EXPECT_EQ(mem_.log[1], (test::TestMemory::Call{Op::Write32, 0x1F000104u, float_bits(5.0f)}));
}

// Loops left to the checked code, and the fixed-address loop, give the
// plain results; their device reads reach the Memory.
TEST_F(Loops, OtherLoopShapes) {
    for (u32 i = 0; i < 6; ++i) mem_.poke32(0x8C600000u + 4 * i, i + 1);
    c_.r[4] = 0x1F000000u;  // a device register that is non-zero at once
    EXPECT_EQ(call(0x300), mem_.other_value);
    EXPECT_EQ(addresses(Op::Read32), std::vector<u32>{0x1F000000u});
    mem_.log.clear();
    struct Case {
        u32 offset;
        u32 r5, r6, r7;
        u32 sum;
    };
    const Case cases[] = {
        {0x400, 6, 0, 0, 21},  // call_in_loop
        {0x500, 7, 0, 0, 21},  // entered_inside: the first DT counts the entry
        {0x600, 0, 3, 2, 21},  // nested: 3 rows of 2
        {0x700, 0x8C600018u, 0, 0, 21},
    };
    for (const Case& k : cases) {
        c_.r[0] = 0;
        c_.r[4] = 0x8C600000u;
        c_.r[5] = k.r5;
        c_.r[6] = k.r6;
        c_.r[7] = k.r7;
        EXPECT_EQ(call(k.offset), k.sum) << std::hex << k.offset;
        EXPECT_EQ(c_.r[4], 0x8C600018u) << std::hex << k.offset;
    }
    EXPECT_TRUE(mem_.log.empty());
}

// A leaf with a loop called from a body that holds R8 across the call: a
// service inside the leaf sees the caller's R8 in the Context, and every
// cycle limit gives the same registers and count.
TEST_F(Loops, AServiceInsideACalledLeafSeesTheCallersRegisters) {
    const u32 leaf = kBase + 0x910;
    unsigned inside = 0;
    hooks_.on_service = [&] {
        if (c_.pc < leaf) return;
        ++inside;
        EXPECT_EQ(c_.r[8], 7u) << std::hex << c_.pc;
    };
    u64 cycles = 0;
    for (const u64 limit : {~0ull, 0ull, 3ull, 4ull, 5ull, 6ull, 8ull, 12ull, 20ull, 40ull}) {
        c_.cycles = 0;
        set_cycle_limit(c_, limit);
        c_.r[5] = 10;
        c_.r[8] = 0;
        EXPECT_EQ(call(0x900), 55u + 7u) << limit;
        EXPECT_EQ(c_.r[4], 0u) << limit;
        EXPECT_EQ(c_.r[8], 7u) << limit;
        if (limit == ~0ull) cycles = c_.cycles;
        EXPECT_EQ(c_.cycles, cycles) << limit;
    }
    EXPECT_GT(inside, 2u);
}

}  // namespace
}  // namespace quarl::sh4
