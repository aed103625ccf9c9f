#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cfenv>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "runtime/system/system.h"

namespace quarl {
namespace {

void expect_same_core(const CoreCheckpoint& a, const CoreCheckpoint& b) {
    EXPECT_EQ(a.owner, b.owner);
    EXPECT_EQ(std::memcmp(&a.cpu, &b.cpu, sizeof a.cpu), 0) << "CPU context differs";
    EXPECT_TRUE(a.memory == b.memory) << "memory differs";
    EXPECT_EQ(a.scheduler.now, b.scheduler.now);
    EXPECT_EQ(a.scheduler.deadlines, b.scheduler.deadlines);
    EXPECT_EQ(a.scheduler.names, b.scheduler.names);
    EXPECT_EQ(a.ipra, b.ipra);
    EXPECT_EQ(a.iprb, b.iprb);
    EXPECT_EQ(a.iprc, b.iprc);
    EXPECT_EQ(a.icr, b.icr);
    EXPECT_EQ(a.intc_pending, b.intc_pending);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.tmu.tcor[i], b.tmu.tcor[i]);
        EXPECT_EQ(a.tmu.tcr[i], b.tmu.tcr[i]);
        EXPECT_EQ(a.tmu.tpsc[i], b.tmu.tpsc[i]);
        EXPECT_EQ(a.tmu.base[i], b.tmu.base[i]);
        EXPECT_EQ(a.tmu.running[i], b.tmu.running[i]);
    }
    EXPECT_EQ(a.tmu.tstr, b.tmu.tstr);
    EXPECT_EQ(a.holly_intc, b.holly_intc);
    EXPECT_TRUE(a.spg == b.spg) << "video timing differs";
}

template <typename E>
void expect_refusal(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(typeid(e), typeid(E)) << text;
    }
}

class CoreCheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Timer 0 running at 16 cycles a tick with its interrupt enabled,
        // some RAM and register contents, the CPU a little ahead.
        sys.sh4_intc.IPRA = 0x5000;
        sys.memory.write32(0xFFD80008, 300);
        sys.memory.write32(0xFFD8000C, 300);
        sys.memory.write16(0xFFD80010, sh4::Tmu::kTcrUnie);
        sys.memory.write8(0xFFD80004, 1);
        sys.memory.write32(0xA05F6930, 1u << 3);
        sys.memory.write32(0x8C001000, 0x11223344);
        advance(20'000);
    }
    void TearDown() override {
        std::fesetround(FE_TONEAREST);
        _mm_setcsr(_mm_getcsr() & ~0x8040u);
    }

    // The guest spends cycles; due events run.
    void advance(u64 cycles) {
        sys.cpu.cycles += cycles;
        sys.scheduler.run_until(sys.cpu.cycles);
    }
    // Changes everything a core checkpoint covers.
    void disturb() {
        advance(123'457);
        sys.memory.write32(0x8C001000, 0xDEADBEEF);
        sys.memory.video_ram[0x400] = 9;
        sys.memory.write32(0xFFD80008, 77);
        sys.sh4_intc.IPRB = 0x0F00;
        sys.holly_intc.raise(12);
        sys.memory.write32(0xA05F80D8, 0x01060300);  // SPG_LOAD: another line period
        sys.cpu.r[5] = 0x5555;
        sh4::set_fpscr(sys.cpu, 0);
    }

    System sys;
};

// Capture, play on, restore: the core is as captured, and the same stretch
// played again ends where the first play ended.
TEST_F(CoreCheckpointTest, RestoreBringsTheCoreBackAndReplays) {
    const CoreCheckpoint cp = sys.checkpoint();
    EXPECT_EQ(cp.owner, &sys);
    EXPECT_EQ(cp.cpu.cycles, 20'000u);
    const u32 tcnt = sys.memory.read32(0xFFD8000C);

    disturb();
    const CoreCheckpoint first = sys.checkpoint();
    sys.restore(cp);
    expect_same_core(sys.checkpoint(), cp);
    EXPECT_EQ(sys.memory.read32(0xFFD8000C), tcnt);
    for (u64 word : sys.memory.vram_dirty) EXPECT_EQ(word, ~u64{0});

    disturb();
    expect_same_core(sys.checkpoint(), first);
    EXPECT_GT(sys.interrupts + sys.sh4_intc.pending, 0u);
}

// Each condition that makes the CPU boundary not quiescent refuses both ways
// and leaves the core alone.
TEST_F(CoreCheckpointTest, OutsideAQuiescentBoundaryIsRefused) {
    const CoreCheckpoint cp = sys.checkpoint();
    disturb();
    const CoreCheckpoint before = sys.checkpoint();
    struct Case {
        const char* what;
        std::function<void()> enter, leave;
    };
    const Case cases[] = {
        {"a delivered interrupt", [&] { sys.nesting = 1; }, [&] { sys.nesting = 0; }},
        {"a saved SPC", [&] { sys.frame_pcs.push_back(0x8C010000); }, [&] { sys.frame_pcs.clear(); }},
        {"a saved r15", [&] { sys.frame_sps.push_back(0x8C00F000); }, [&] { sys.frame_sps.clear(); }},
        {"a register-access catch-up", [&] { sys.catching_up = true; }, [&] { sys.catching_up = false; }},
        {"a device callback", [&] { ++sys.scheduler.depth; }, [&] { --sys.scheduler.depth; }},
    };
    const std::string text = "core checkpoint requires a quiescent CPU boundary";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.enter();
        expect_refusal<std::logic_error>([&] { sys.check_quiescent(); }, text);
        expect_refusal<std::logic_error>([&] { (void)sys.checkpoint(); }, text);
        expect_refusal<std::logic_error>([&] { sys.restore(cp); }, text);
        c.leave();
        expect_same_core(sys.checkpoint(), before);
    }
    EXPECT_NO_THROW(sys.check_quiescent());
}

TEST_F(CoreCheckpointTest, ForeignOrInconsistentRecordsAreRefused) {
    const CoreCheckpoint cp = sys.checkpoint();
    disturb();
    const CoreCheckpoint before = sys.checkpoint();

    System other;
    const std::string mismatch = "core checkpoint owner or clock mismatch";
    expect_refusal<std::invalid_argument>([&] { sys.restore(other.checkpoint()); }, mismatch);
    expect_refusal<std::invalid_argument>([&] { other.restore(cp); }, mismatch);
    CoreCheckpoint lagging = cp;
    lagging.cpu.cycles = lagging.scheduler.now - 1;
    expect_refusal<std::invalid_argument>([&] { sys.restore(lagging); }, mismatch);
    expect_same_core(sys.checkpoint(), before);

    // A CPU behind its scheduler cannot be captured.
    sys.cpu.cycles = sys.scheduler.now - 1;
    expect_refusal<std::logic_error>([&] { (void)sys.checkpoint(); }, "CPU clock is behind the checkpoint scheduler");
    sys.cpu.cycles = sys.scheduler.now;
    EXPECT_NO_THROW((void)sys.checkpoint());
}

// The SH-4 controller's pending sources come back exactly as captured, not
// as the restored Holly words would drive them.
TEST_F(CoreCheckpointTest, PendingSourcesAreNotRecomputed) {
    sys.holly_intc.raise(3);  // level 6 line up: source 0
    sys.sh4_intc.set_pending(sh4::Intc::kScifReceive, true);
    sys.sh4_intc.set_pending(sh4::Intc::kHollyLevel6, false);  // disagrees with the Holly words
    const CoreCheckpoint cp = sys.checkpoint();
    const u32 captured = sys.sh4_intc.pending;

    sys.holly_intc.reset();
    sys.memory.write32(0xA05F6920, ~0u);  // level 4 masks
    sys.holly_intc.raise(4);
    sys.restore(cp);
    EXPECT_EQ(sys.sh4_intc.pending, captured);
    EXPECT_TRUE(sys.holly_intc.pending(3));
    EXPECT_FALSE(sys.holly_intc.pending(4));
}

// The host's floating-point mode follows the restored FPSCR: RM = 1 rounds
// toward zero, DN = 1 flushes denormals; RM = 0, DN = 0 is plain IEEE.
TEST_F(CoreCheckpointTest, HostFloatingPointModeFollowsTheRestoredFpscr) {
    sh4::set_fpscr(sys.cpu, sh4::FPSCR_DN | 1);
    const CoreCheckpoint flushing = sys.checkpoint();
    sh4::set_fpscr(sys.cpu, 0);
    const CoreCheckpoint plain = sys.checkpoint();
    volatile float tiny = 1e-20f;
    volatile float third = 1.0f;

    sys.restore(flushing);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);  // FTZ and DAZ
    EXPECT_EQ(tiny * tiny, 0.0f);
    const float down = third / 3.0f;

    sys.restore(plain);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
    EXPECT_NE(tiny * tiny, 0.0f);
    EXPECT_GT(third / 3.0f, down);  // 1/3 rounds up to nearest, down toward zero
}

}  // namespace
}  // namespace quarl
