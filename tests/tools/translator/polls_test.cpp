// Polling loops (titles/sh4-tests/polls.S): which loops the translator
// advances to their next service, and that an advanced loop meets every
// service at the cycle count, pc and registers of a run that makes every
// pass, with a timer that changes the value it waits on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "tests/test_memory.h"
#include "tests/tools/translator/syscall_hooks.h"
#include "tools/translator/emitter.h"
#include "tools/translator/polls.h"

namespace quarl::sh4 {
namespace {

constexpr u32 kBase = 0x0C010000u;

xlat::TableResult translate_fixture(xlat::TableSpec& input) {
    std::string error;
    EXPECT_TRUE(xlat::load_elf(QUARL_POLLS_ELF, input.view, error)) << error;
    for (const xlat::Symbol& s : input.view.functions) {
        input.seeds.push_back(s.address);
        if (s.size) input.sized.push_back(s);
    }
    return xlat::discover(input);
}

TEST(PollLoops, SpinsAreFoundAndNearMissesAreNot) {
    xlat::TableSpec input;
    const xlat::TableResult t = translate_fixture(input);
    auto function = [&](u32 offset) -> const xlat::FunctionInfo* {
        for (const xlat::FunctionInfo& f : t.functions)
            if (f.start == kBase + offset) return &f;
        ADD_FAILURE() << "no function at " << std::hex << offset;
        return nullptr;
    };
    struct Case {
        u32 offset;
        u32 start, branch;  // the loop found, or branch 0: none
        u32 cycles;
        bool reads;
    };
    const Case cases[] = {
        {0x000, 0x002, 0x008, 5, true},   // read, compare, BF: a taken BF adds 1
        {0x100, 0x100, 0x104, 4, true},   // BT/S, its slot rewriting a register each pass
        {0x200, 0x200, 0x200, 2, false},  // BRA to itself
        {0x300, 0x300, 0x306, 5, true},   // the address from a folded literal
        {0x400, 0, 0, 0, false},          // a store
        {0x500, 0, 0, 0, false},          // a counter
        {0x600, 0, 0, 0, false},          // a call
        {0x700, 0, 0, 0, false},          // two paths, 5 or 6 cycles a pass
        {0x800, 0, 0, 0, false},          // a register carried from the pass before
        {0x900, 0, 0, 0, false},          // T carried from the pass before
        {0xA00, 0, 0, 0, false},          // a moving pointer
        {0xB00, 0, 0, 0, false},          // a counter DT decrements
    };
    for (const Case& k : cases) {
        const xlat::FunctionInfo* f = function(k.offset);
        if (f == nullptr) continue;
        const auto polls = xlat::find_polls(input, *f);
        if (k.branch == 0) {
            EXPECT_TRUE(polls.empty()) << std::hex << k.offset;
            continue;
        }
        ASSERT_EQ(polls.size(), 1u) << std::hex << k.offset;
        const xlat::PollLoop& p = polls.begin()->second;
        EXPECT_EQ(p.start, kBase + k.start) << std::hex << k.offset;
        EXPECT_EQ(p.branch, kBase + k.branch) << std::hex << k.offset;
        EXPECT_EQ(p.cycles, k.cycles) << std::hex << k.offset;
        EXPECT_EQ(p.reads, k.reads) << std::hex << k.offset;
    }
    // A loop that reads is advanced only in its copy proven to read RAM;
    // one that reads nothing, wherever it stands.
    const std::string wait = xlat::emit_body(t, 0, *function(0x000));
    const size_t copy = wait.find("\nLF_");
    ASSERT_NE(copy, std::string::npos);
    EXPECT_EQ(wait.find("poll_ahead("), wait.find("poll_ahead(", copy));
    EXPECT_NE(wait.find("poll_ahead(CY, 5u)"), std::string::npos);
    EXPECT_NE(xlat::emit_body(t, 0, *function(0x200)).find("poll_ahead(CY, 2u)"), std::string::npos);
    EXPECT_EQ(xlat::emit_body(t, 0, *function(0x500)).find("poll_ahead("), std::string::npos);
}

// A device register that reads 0 until it has been read `after` times.
class DeviceMemory : public test::TestMemory {
public:
    static constexpr u32 kRegister = 0x1F000000u;
    u32 read32(u32 a) override {
        if (a != kRegister) return test::TestMemory::read32(a);
        return ++reads > after ? ready : 0u;
    }
    unsigned reads = 0, after = 0;
    u32 ready = 0;
};

class Polls : public ::testing::Test {
protected:
    static constexpr u32 kFlag = 0x8C700000u;  // polls.S's literal
    // A timer that adds 1 to the flag every `period` cycles from `first`.
    // Stepping, service runs at every check (the limit stays 0), so every
    // pass runs; else the limit is the next tick.
    struct TimerHooks : test::DirectCallHooks {
        void service(Context& c, Memory&) override {
            if (c.cycles >= next) {
                mem->poke32(kFlag, mem->peek32(kFlag) + 1);
                ticks.push_back({c.pc, c.cycles});
                next += period;
            }
            set_cycle_limit(c, stepping ? 0 : next);
        }
        struct Tick {
            u32 pc;
            u64 cycles;
            bool operator==(const Tick&) const = default;
        };
        test::TestMemory* mem = nullptr;
        bool stepping = false;
        u64 next = 0, period = 0;
        std::vector<Tick> ticks;
    };
    void SetUp() override {
        std::memset(&c_, 0, sizeof c_);
        c_.r[15] = 0x0C800000u;
        c_.fpscr = 0x00040001u;
        set_hooks(&hooks_);
    }
    void TearDown() override {
        set_hooks(nullptr);
        apply_fpscr_host_mode(0);
    }
    Context c_;
    DeviceMemory mem_;
    TimerHooks hooks_;
};

TEST_F(Polls, ServiceComesWhereEveryPassWouldBring) {
    struct Case {
        u32 offset;
        u32 r4, r5;
        u64 cycles, first, period;
    };
    const Case cases[] = {
        {0x000, kFlag, 3, 1000, 1003, 997},  // three ticks, a period no multiple of the pass
        {0x000, kFlag, 2, 1000, 1000, 5},    // a tick every pass
        {0x000, kFlag, 1, 0xFFFFFFF000ull, 0xFFFFFFF000ull + 123457, 1},  // far along, one tick
        {0x100, kFlag, 0, 5, 9, 1000},                                    // a word, the slot's register
        {0x300, 0, 0, 0, 0x10000, 3},                                     // the flag at a literal address
    };
    for (const Case& k : cases) {
        struct Run {
            std::vector<TimerHooks::Tick> ticks;
            u32 r[16];
            u32 t;
            u64 cycles;
        } runs[2];
        for (int stepping = 0; stepping < 2; ++stepping) {
            std::memset(c_.r, 0, sizeof c_.r);
            c_.r[4] = k.r4;
            c_.r[5] = k.r5;
            c_.r[15] = 0x0C800000u;
            c_.cycles = k.cycles;
            mem_.poke32(kFlag, 0);
            hooks_ = TimerHooks{};
            hooks_.mem = &mem_;
            hooks_.stepping = stepping != 0;
            hooks_.next = k.first;
            hooks_.period = k.period;
            set_cycle_limit(c_, stepping ? 0 : k.first);
            call_guest(c_, mem_, kBase + k.offset);
            runs[stepping].ticks = hooks_.ticks;
            std::memcpy(runs[stepping].r, c_.r, sizeof c_.r);
            runs[stepping].t = c_.t;
            runs[stepping].cycles = c_.cycles;
        }
        EXPECT_FALSE(runs[0].ticks.empty()) << std::hex << k.offset;
        EXPECT_EQ(runs[0].ticks, runs[1].ticks) << std::hex << k.offset;
        EXPECT_EQ(std::memcmp(runs[0].r, runs[1].r, sizeof runs[0].r), 0) << std::hex << k.offset;
        EXPECT_EQ(runs[0].t, runs[1].t) << std::hex << k.offset;
        EXPECT_EQ(runs[0].cycles, runs[1].cycles) << std::hex << k.offset;
    }
}

// A read that leaves RAM may change at every pass: the loop makes every
// pass, each reading the Memory, and adds exactly their cycles.
TEST_F(Polls, DeviceReadsRunEveryPass) {
    hooks_.mem = &mem_;
    hooks_.next = ~0ull;
    set_cycle_limit(c_, ~0ull);
    for (unsigned after : {0u, 1u, 40u}) {
        mem_.reads = 0;
        mem_.after = after;
        mem_.ready = 7;
        c_.cycles = 0;
        c_.r[4] = DeviceMemory::kRegister;
        c_.r[5] = 5;
        call_guest(c_, mem_, kBase);
        EXPECT_EQ(mem_.reads, after + 1) << after;
        // mov; (read, sub, cmp/pz, bf taken) per pass; the last pass; rts and slot
        EXPECT_EQ(c_.cycles, 1 + 5 * u64{after} + 4 + 2) << after;
        EXPECT_EQ(c_.r[0], 2u) << after;
    }
}

}  // namespace
}  // namespace quarl::sh4
