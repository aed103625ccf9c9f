// Rewind history and the rewind machine test. The ring is driven with
// hand-made records of a chosen time and size; the recorder and the machine
// test run on a whole machine with translated guest code (the machine
// checkpoint tests' rig), with the machine test's frames brought close.
#include "host/rewind/rewind.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/rewind/stream_text.h"
#include "tests/runtime/machine/machine_rig.h"
#include "translated/sh4_helpers.h"

namespace quarl {
namespace {

using host::RewindMachineTest;
using machine_test::Rig;

// A compressed record taken at time t whose memory_bytes() is base + extra.
MachineCheckpoint fake(u64 t, std::size_t extra = 0) {
    // Time and size are the two things the ring judges a record by, so nothing else is filled in.
    // Marking the record compressed beforehand keeps the ring from compressing it on a push, which
    // would change its size.
    auto d = std::make_shared<MachineCheckpoint::Data>();
    d->core.cpu.cycles = t;
    d->compressed = true;
    // reserve() raises the capacity without adding contents, and memory_bytes() counts that
    // capacity, so a record of any cost can be made without data.
    if (extra) d->compressed_memory[0].reserve(extra);
    return MachineCheckpoint(std::move(d));
}
// What used_bytes must grow by for one such record. The time of 1 is arbitrary, as it has no
// effect on the size.
u64 fake_cost(std::size_t extra = 0) { return fake(1, extra).memory_bytes() + RewindRing::kEntryOverhead; }

// Entry times in ring order, oldest first, so one comparison checks both which entries are left
// and their order.
std::vector<u64> times(const RewindRing& ring) {
    std::vector<u64> out;
    for (const auto& e : ring.entries()) out.push_back(e.checkpoint->time());
    return out;
}

// A refused push must be decided before anything is evicted: the record above the budget would
// otherwise cost the ring its two good entries and still not fit.
TEST(RewindRing, RefusalsLeaveTheRingAsItWas) {
    RewindRing ring;
    EXPECT_FALSE(ring.push(fake(10))) << "no budget yet";
    ring.set_budget(0x10000000, 61);
    EXPECT_FALSE(ring.push(MachineCheckpoint{})) << "empty checkpoint";
    ASSERT_TRUE(ring.push(fake(100)));
    ASSERT_TRUE(ring.push(fake(200)));
    const u64 used = ring.used_bytes;
    EXPECT_EQ(used, 2 * fake_cost());
    struct Case {
        const char* what;
        MachineCheckpoint cp;
    } cases[] = {
        {"time equal to the newest", fake(200)},
        {"older than the newest", fake(150)},
        {"cost above 256 MiB", fake(300, 0x10000000)},
    };
    // The last record's extra bytes alone equal the budget of 0x10000000, so its base size and the
    // entry overhead put it over.
    for (const Case& c : cases) {
        EXPECT_FALSE(ring.push(c.cp)) << c.what;
        EXPECT_EQ(times(ring), (std::vector<u64>{100, 200})) << c.what;
        EXPECT_EQ(ring.used_bytes, used) << c.what;
    }
    // Exactly the budget fits, alone.
    RewindRing tight;
    // The budget equals the cost of the second record. The first one fits by itself, then has to
    // go, since the second leaves no byte free; the limit is therefore inclusive.
    tight.set_budget(fake_cost(4096), 61);
    EXPECT_TRUE(tight.push(fake(1)));
    EXPECT_TRUE(tight.push(fake(2, 4096)));
    EXPECT_EQ(times(tight), (std::vector<u64>{2}));
    EXPECT_EQ(tight.used_bytes, tight.byte_budget);
}

TEST(RewindRing, EvictsTheOldestByCountAndBytes) {
    RewindRing ring;
    ring.set_budget(0x10000000, 61);
    for (u64 i = 1; i <= 61; ++i) ASSERT_TRUE(ring.push(fake(i * 10)));
    EXPECT_EQ(ring.size(), 61u);
    // Times 10 to 610 fill the 61 places. Pushing 620 drops 10, so the front becomes 20 and the
    // byte total is again that of 61 records.
    ASSERT_TRUE(ring.push(fake(620))) << "the 62nd push";
    EXPECT_EQ(ring.size(), 61u);
    EXPECT_EQ(ring.entries().front().checkpoint->time(), 20u);
    EXPECT_EQ(ring.used_bytes, 61 * fake_cost());

    // Room for three small entries: a big one pushes out as many as it needs.
    RewindRing bytes;
    bytes.set_budget(3 * fake_cost(), 61);
    for (u64 t : {1, 2, 3}) ASSERT_TRUE(bytes.push(fake(t)));
    // With B for a small record's size and O for the overhead, this one costs 3B + O against a
    // budget of 3B + 3O. Keeping two small entries beside it would need 5B + 3O, so at least two
    // must go. Whether the third may stay depends on how B compares with O, hence a bound on the
    // size below and no exact count.
    ASSERT_TRUE(bytes.push(fake(4, 2 * (fake_cost(0) - RewindRing::kEntryOverhead))));
    EXPECT_LE(bytes.used_bytes, bytes.byte_budget);
    EXPECT_EQ(times(bytes).back(), 4u);
    EXPECT_LT(bytes.size(), 3u);
    // used_bytes is a running total, so it is checked against a fresh sum after evictions of
    // entries with different costs.
    u64 sum = 0;
    for (const auto& e : bytes.entries()) sum += e.cost;
    EXPECT_EQ(sum, bytes.used_bytes);
}

TEST(RewindRing, BoundariesOfTheTimeQueries) {
    RewindRing ring;
    ring.set_budget(0x10000000, 61);
    for (u64 t : {100, 200, 300}) ASSERT_TRUE(ring.push(fake(t)));
    // latest_before() is strict: a query at 200 skips the entry taken at 200 and gives 100, while
    // 201 gives 200. At or before the oldest entry there is nothing to give, and the largest u64
    // gives the newest.
    struct {
        u64 t;
        u64 expect;  // 0: nothing
    } queries[] = {{100, 0}, {101, 100}, {200, 100}, {201, 200}, {300, 200}, {301, 300}, {~u64{0}, 300}};
    for (const auto& q : queries) {
        auto c = ring.latest_before(q.t);
        EXPECT_EQ(c ? c->time() : 0, q.expect) << "latest_before(" << q.t << ")";
    }
    EXPECT_EQ(ring.size(), 3u) << "queries keep the entries";

    // The cuts work on copies, so each group starts from the same three entries and the original
    // stays whole for the next.
    RewindRing a = ring;
    // drop_from() includes its argument: 300 removes the entry taken at 300. The later call with
    // 201 finds nothing that late, as the newest is then 200.
    a.drop_from(300);
    EXPECT_EQ(times(a), (std::vector<u64>{100, 200}));
    a.drop_from(201);
    EXPECT_EQ(times(a), (std::vector<u64>{100, 200}));
    RewindRing b = ring;
    // drop_before() excludes its argument, so the entry at 200 stays and a second call with the
    // same time changes nothing.
    b.drop_before(200);
    EXPECT_EQ(times(b), (std::vector<u64>{200, 300}));
    b.drop_before(200);
    EXPECT_EQ(times(b), (std::vector<u64>{200, 300}));
    EXPECT_EQ(b.used_bytes, 2 * fake_cost());
    b.pop_oldest();
    b.pop_oldest();
    b.pop_oldest();  // on an empty ring: nothing
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.used_bytes, 0u);

    RewindRing c = ring;
    c.set_budget(0x10000000, 61);
    EXPECT_EQ(c.size(), 3u) << "the same budgets keep the history";
    // Any change of budget starts the history afresh: the three entries would fit within 60
    // places, yet they are dropped and the byte total returns to zero.
    c.set_budget(0x10000000, 60);
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.used_bytes, 0u);
    EXPECT_EQ(c.entry_budget, 60u);
}

TEST(RewindRecorder, ZeroIntervalOrSpanIsRefused) {
    Rig m;
    // The budget arguments are valid in each row, so the refusal can only come from the timing.
    // Either value being zero is enough for the constructor to throw.
    for (auto [interval, span] : {std::pair<u64, u64>{0, 100}, {100, 0}, {0, 0}}) {
        machine_test::expect_refusal<std::invalid_argument>(
            [&] { RewindRecorder r(m.ctx, 0x10000000, 61, interval, span); }, "invalid rewind timing");
    }
}

// Runs the rig's guest, calling f at each quiescent point until it returns
// false.
void run_while(Rig& m, const std::function<bool(System&)>& f) {
    // StopRun, thrown out of the hook, is what ends the run once f returns false; the machine then
    // stays at that quiescent point for the caller to inspect.
    m.setup_guest();
    m.sys.sync_hook = [&f](System& s) {
        if (!f(s)) throw machine_test::StopRun{};
    };
    m.run();
    // The hook holds a reference to f, which may be a temporary of the caller, so it must not
    // outlive this call.
    m.sys.sync_hook = nullptr;
}

// Collects until the compression in flight has been taken.
void settle(RewindRecorder& r) {
    // The wait is bounded at 2000 rounds of 5 ms, about ten seconds, so a stuck worker fails the
    // test and does not hang it. The assertion leaves only this function; the caller goes on.
    for (int i = 0; i < 2000 && r.compression_pending(); ++i) {
        r.collect();
        if (r.compression_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(r.compression_pending());
}

// Four entries at 400000 cycles apart span less than the 2000000 allowed, so on an even cadence
// the count limit is met first. The checks on age, spacing and cost run against whichever limit
// applied.
TEST(RewindRecorder, CadenceSpanAndBudgetOnARunningMachine) {
    Rig m;
    constexpr u64 kInterval = 400000, kSpan = 2000000;
    RewindRecorder r(m.ctx, 0x10000000, 4, kInterval, kSpan);
    u64 captures = 0, calls_while_pending = 0;
    run_while(m, [&](System& s) {
        // A new capture shows as pending turning from false to true across record(), so the state
        // has to be read before the call.
        const bool was = r.compression_pending();
        r.record(s.cpu.cycles);
        if (!was && r.compression_pending()) {
            ++captures;
            EXPECT_EQ(r.next_due, s.cpu.cycles + kInterval);
            // Most compressions are let finish at once, so the next capture
            // is due by time; the second one runs on while the guest plays,
            // and no capture is taken until it has been collected.
            if (captures != 2) settle(r);
        } else if (was && captures == 2 && r.compression_pending() && ++calls_while_pending == 50) {
            // Fifty calls with the second compression outstanding are enough. Collecting it here
            // keeps a slow worker from holding back the later captures that the count after the
            // run relies on.
            settle(r);
        }
        // Cycles are unsigned, so the subtraction is guarded during the first 2000000 of them. At
        // cycle 2500000, for instance, nothing older than 500000 may remain. This is checked after
        // every record() call, not just after a capture.
        const u64 oldest_allowed = s.cpu.cycles > kSpan ? s.cpu.cycles - kSpan : 0;
        if (!r.ring.empty()) {
            EXPECT_GE(r.ring.entries().front().checkpoint->time(), oldest_allowed);
        }
        return s.cpu.cycles < 6000000;
    });
    // The run may stop with a compression still in flight, and the ring is examined only once that
    // is in.
    settle(r);
    EXPECT_GE(captures, 4u);
    ASSERT_FALSE(r.ring.empty());
    EXPECT_LE(r.ring.size(), 4u);
    // Zero marks that no entry has been seen yet, so the spacing check starts with the second.
    // Spacing is a minimum, because a capture waits for the first quiescent point at or after its
    // due time.
    u64 previous = 0, sum = 0;
    for (const auto& e : r.ring.entries()) {
        EXPECT_TRUE(e.checkpoint->is_compressed());
        if (previous) {
            EXPECT_GE(e.checkpoint->time(), previous + kInterval);
        }
        previous = e.checkpoint->time();
        EXPECT_EQ(e.cost, e.checkpoint->memory_bytes() + RewindRing::kEntryOverhead);
        sum += e.cost;
    }
    EXPECT_EQ(sum, r.ring.used_bytes);
}

// collect() compares change counters with the values it last saw, so raising a counter by hand
// stands for the real event. The 61 places and the long span keep age and count from emptying the
// ring in so short a run.
TEST(RewindRecorder, ConfigurationChangesClearTheHistory) {
    struct Change {
        const char* what;
        std::function<void(Rig&)> make;
    } changes[] = {
        {"memory-card write", [](Rig& m) { ++m.card->write_generation; }},
        {"controller plugged", [](Rig& m) { ++m.machine->maple().topology_generation; }},
        {"disc handed to the BIOS", [](Rig& m) { ++m.machine->bios().media_generation; }},
    };
    for (const Change& c : changes) {
        Rig m;
        RewindRecorder r(m.ctx, 0x10000000, 61, 300000, 3000000000ull);
        run_while(m, [&](System& s) {
            r.record(s.cpu.cycles);
            return s.cpu.cycles < 1000000;
        });
        settle(r);
        ASSERT_FALSE(r.ring.empty()) << c.what;
        r.collect();
        EXPECT_FALSE(r.ring.empty()) << c.what << ": nothing changed yet";
        // The generation tells users of the history that it was thrown away. It must rise by
        // exactly one for a change, and next_due returns to 0 so that the next record() may
        // capture at once.
        const u64 generation = r.generation;
        c.make(m);
        r.collect();
        EXPECT_TRUE(r.ring.empty()) << c.what;
        EXPECT_EQ(r.generation, generation + 1) << c.what;
        EXPECT_EQ(r.next_due, 0u) << c.what;
        r.collect();
        EXPECT_EQ(r.generation, generation + 1) << c.what << ": seen once";
    }
}

// The interval is far longer than the run, so exactly one capture is made, and its compression is
// still pending when the guest stops. The two rounds differ only in mark_restored().
TEST(RewindRecorder, CompressionInFlightAtARestoreIsDropped) {
    for (bool restored : {false, true}) {
        Rig m;
        RewindRecorder r(m.ctx, 0x10000000, 61, 50000000, 3000000000ull);
        u64 at = 0;
        run_while(m, [&](System& s) {
            if (s.cpu.cycles < 500000) return true;
            at = s.cpu.cycles;
            r.record(at);
            return false;
        });
        ASSERT_TRUE(r.compression_pending());
        r.record(at + 1);  // still pending: no second capture
        // The worker's job still runs to its end after this; its result is discarded when
        // collected. The interval also restarts, counted from the restored time.
        if (restored) r.mark_restored(at);
        settle(r);
        EXPECT_EQ(r.ring.size(), restored ? 0u : 1u) << (restored ? "after mark_restored" : "plain");
        if (restored) {
            EXPECT_EQ(r.next_due, at + 50000000);
        }
    }
}

TEST(RewindRecorder, PoolCompressedCheckpointRestoresLikeTheRawOne) {
    Rig m;
    RewindRecorder r(m.ctx, 0x10000000, 61, 50000000, 3000000000ull);
    MachineCheckpoint raw;
    run_while(m, [&](System& s) {
        if (s.cpu.cycles < 700000) return true;
        // Both captures are taken at the same quiescent point, so raw and packed describe one
        // state and differ only in storage.
        raw = m.ctx.capture();
        r.record(s.cpu.cycles);
        return false;
    });
    settle(r);
    ASSERT_EQ(r.ring.size(), 1u);
    const auto packed = r.ring.latest_before(~u64{0});
    ASSERT_TRUE(packed->is_compressed());
    EXPECT_EQ(packed->time(), raw.time());
    EXPECT_LT(packed->memory_bytes(), raw.memory_bytes() / 4);

    // Run on, then bring each back and replay the same stretch.
    auto replay = [&](const MachineCheckpoint& cp) {
        // Returns the state right after the restore and the state 900000 cycles later. The first
        // shows what the restore brought back; the second also exposes differences that only take
        // effect as the guest runs.
        m.ctx.restore(cp);
        const MachineCheckpoint::Data restored = machine_test::live_state(m);
        m.sys.sync_hook = [&](System& s) {
            if (s.cpu.cycles >= cp.time() + 900000) throw machine_test::StopRun{};
        };
        try {
            // The guest is entered directly at the restored pc, since setting it up again would
            // overwrite the restored state. StopRun is therefore caught here.
            sh4::run_guest(m.sys.cpu, m.sys.memory, m.sys.cpu.pc);
        } catch (const machine_test::StopRun&) {}
        m.sys.sync_hook = nullptr;
        return std::pair{restored, machine_test::live_state(m)};
    };
    const auto [from_raw, after_raw] = replay(raw);
    // By now the first replay has moved the machine on 900000 cycles, so the packed record has to
    // bring back everything that replay changed.
    const auto [from_packed, after_packed] = replay(*packed);
    machine_test::expect_same_state(m.ctx, from_raw, from_packed);
    machine_test::expect_same_state(m.ctx, after_raw, after_packed);
    EXPECT_TRUE(packed->is_compressed()) << "a restore leaves the stored record compressed";

    // An uncompressed push is compressed by the ring itself.
    RewindRing ring;
    ring.set_budget(0x10000000, 61);
    ASSERT_TRUE(ring.push(raw));
    EXPECT_TRUE(ring.entries().back().checkpoint->is_compressed());
}

// ---- machine test ----

using test::read_all;

// Member order matters: the machine test is built from the rig's context, the pad's address and
// the stream, so those three are declared before it.
struct TestRun {
    Rig m;
    FILE* out = std::tmpfile();
    maple::PadState pad;
    RewindMachineTest test{m.ctx, &pad, out};
    std::string error;  // a fault's text

    TestRun() {
        test.capture_frame = 2;
        test.reference_frame = 4;
    }
    ~TestRun() { std::fclose(out); }

    // Runs until the test passed (and a little beyond) or faulted.
    void run(const std::function<void(System&)>& before = nullptr) {
        m.setup_guest();
        m.sys.memory.tracing = false;  // as in the program: the test turns hashing on
        m.sys.memory.update_fast_path();
        u64 after = 0;
        // The test's own hook runs before the machine test at each point, so what it sets is in
        // place when a capture is taken. Fifty more points after the pass show that the guest
        // still runs on normally.
        m.sys.sync_hook = [&](System& s) {
            if (before) before(s);
            test(s);
            if (test.passed() && ++after > 50) throw machine_test::StopRun{};
        };
        try {
            m.run();
        } catch (const std::exception& e) {
            // A fault leaves the machine test as an exception; its text is kept for the caller to
            // compare, and an empty string means there was none.
            error = e.what();
        }
        m.sys.sync_hook = nullptr;
    }
};

TEST(RewindMachineTest, ReplayPassesWithItsLines) {
    TestRun t;
    u16 pad_at_restore = 0;
    // Stage 0 lasts until the capture, 1 is the first pass and 2 the replay. The pad is left alone
    // in stage 2, so its first value there is what the restore put back: 0x1234, not the 0x5678 of
    // the first pass.
    t.run([&](System&) {
        // The script's pad: one press up to the capture, another after it.
        if (t.test.stage == 0) t.pad.buttons = 0x1234;
        if (t.test.stage == 1) t.pad.buttons = 0x5678;
        if (t.test.stage == 2 && pad_at_restore == 0) pad_at_restore = t.pad.buttons;
    });
    ASSERT_EQ(t.error, "");
    ASSERT_TRUE(t.test.passed());
    EXPECT_EQ(pad_at_restore, 0x1234) << "port A's pad comes back as captured";
    EXPECT_FALSE(t.m.sys.memory.tracing) << "hashing ends with the pass";

    const std::string text = read_all(t.out);
    std::smatch mt;
    const std::regex lines(
        "rewind machine test: compressed state ([0-9]+) bytes\n"
        "rewind machine test: captured frame 2 at pc ([0-9a-f]{8})\n"
        "rewind machine test: restored to frame 2\n"
        "rewind machine test: PASS ([0-9]+) identical writes, hash ([0-9a-f]{16}), frame 4\n");
    // regex_match() has to cover the whole text, so an additional, missing or reordered line fails
    // too.
    ASSERT_TRUE(std::regex_match(text, mt, lines)) << text;
    EXPECT_GT(std::stoull(mt[1]), 1000u);
    EXPECT_LT(std::stoull(mt[1]), 29499392u) << "the state is reported compressed";
    EXPECT_GT(std::stoull(mt[3]), 1000u) << "the stretch has guest stores";
    EXPECT_EQ(std::stoull(mt[3]), t.test.ref_count);
    EXPECT_EQ(std::stoull(mt[4], nullptr, 16), t.test.ref_hash);
    EXPECT_NE(t.test.ref_hash, 0u);
}

TEST(RewindMachineTest, DifferencesInTheReplayAreFaults) {
    // What the guest's interrupt handler does besides its usual work.
    struct Case {
        const char* what;
        std::function<void(Rig&, Memory&, bool replay, u32& host_count)> act;
    } cases[] = {
        // A device whose counter is not in the checkpoint: the replay stores
        // other values at the same addresses, which only the write hash tells.
        {"state left out of the checkpoint",
         [](Rig&, Memory& mem, bool, u32& n) { sh4::write32(mem, 0x8C180000, ++n); }},
        // A byte changed behind the guest's back: only the memory tells.
        {"untraced memory change",
         [](Rig& m, Memory&, bool replay, u32&) {
             if (replay) m.sys.memory.main_ram[0x200000] = 0xA5;
         }},
    };
    for (const Case& c : cases) {
        TestRun t;
        // The counter lives outside the machine, so a restore does not rewind it. If it stood at
        // 10 at the capture and the stretch has 5 interrupts, the first pass stores 11 to 15 and
        // the replay 16 to 20.
        u32 host_count = 0;
        machine_test::handler_action = [&](sh4::Context&, Memory& mem) {
            c.act(t.m, mem, t.test.stage == 2, host_count);
        };
        t.run();
        // The handler action is shared by all rigs and refers to this round's locals, so it is
        // cleared before they go.
        machine_test::handler_action = nullptr;
        EXPECT_EQ(t.error, "rewind machine test: replayed guest state diverged") << c.what;
        EXPECT_FALSE(t.test.passed()) << c.what;
        EXPECT_EQ(t.test.stage, 2) << c.what;
    }
}

TEST(RewindMachineTest, ComparisonNamesTheFirstDifference) {
    TestRun t;
    t.run();
    ASSERT_TRUE(t.test.passed());
    System& s = t.m.sys;
    RewindMachineTest& test = t.test;
    // Makes the present state the reference, so that difference() starts from a match and each
    // case below changes one thing.
    auto keep_now = [&] {
        test.ref_cycles = s.cpu.cycles;
        test.ref_pc = s.cpu.pc;
        test.ref_hash = s.memory.write_hash;
        test.ref_count = s.memory.write_count;
        test.ref_cpu = s.cpu;
        test.ref_memory = s.memory.checkpoint();
    };
    keep_now();
    EXPECT_EQ(test.difference(s), "");
    // The cycle count and pc are also part of the CPU context, so their own comparisons must come
    // first to be the ones named.
    struct Case {
        const char* expect;
        std::function<void()> change, undo;
    } cases[] = {
        {"cycle count", [&] { ++s.cpu.cycles; }, [&] { --s.cpu.cycles; }},
        {"pc", [&] { s.cpu.pc += 2; }, [&] { s.cpu.pc -= 2; }},
        {"write hash", [&] { s.memory.write_hash ^= 1; }, [&] { s.memory.write_hash ^= 1; }},
        {"store count", [&] { ++s.memory.write_count; }, [&] { --s.memory.write_count; }},
        {"cpu context", [&] { s.cpu.r[7] ^= 0x80000000; }, [&] { s.cpu.r[7] ^= 0x80000000; }},
        {"cpu context", [&] { sh4::set_cycle_limit(s.cpu, s.cpu.cycle_limit + 1); },
         [&] { sh4::set_cycle_limit(s.cpu, s.cpu.cycle_limit - 1); }},
        {"memory", [&] { s.memory.video_ram[0x7FFFFF] ^= 0x40; }, [&] { s.memory.video_ram[0x7FFFFF] ^= 0x40; }},
        {"memory", [&] { s.memory.flash[5] ^= 1; }, [&] { s.memory.flash[5] ^= 1; }},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(test.difference(s), c.expect);
        // Undoing each change, and checking that the match is back, keeps one case from hiding the
        // next.
        c.undo();
        EXPECT_EQ(test.difference(s), "") << c.expect << " undone";
    }
}

TEST(RewindMachineTest, RunEndingEarlyLeavesItIncomplete) {
    TestRun t;
    t.test.reference_frame = 1000;  // never reached below
    t.m.setup_guest();
    t.m.sys.memory.tracing = false;
    t.m.sys.memory.update_fast_path();
    // Stopping at frame 3 falls after the capture at frame 2 and long before the reference at
    // 1000, so the first pass is under way with hashing on.
    t.m.sys.sync_hook = [&](System& s) {
        t.test(s);
        if (s.spg.frame_count() >= 3) throw machine_test::StopRun{};
    };
    t.m.run();
    EXPECT_EQ(t.test.stage, 1);
    EXPECT_FALSE(t.test.passed());
    EXPECT_TRUE(t.m.sys.memory.tracing) << "hashing the first pass";
    EXPECT_GT(t.m.sys.memory.write_count, 0u);
}

TEST(RewindSwitches, FirstCharacterOne) {
    struct Case {
        const char* value;  // null: unset
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"10", true}, {"yes", false}, {" 1", false}};
    // Only the first character counts, so "10" switches on and " 1" does not. The queries follow
    // each change of the environment, so they must read it anew.
    for (const Case& c : cases) {
        for (const char* name : {"ZVT_REWIND", "ZVT_REWIND_TEST", "ZVT_REWIND_MACHINE_TEST"}) {
            if (c.value)
                setenv(name, c.value, 1);
            else
                unsetenv(name);
        }
        EXPECT_EQ(host::rewind_requested(), c.on) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(host::rewind_test_requested(), c.on) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(host::rewind_machine_test_requested(), c.on) << (c.value ? c.value : "(unset)");
    }
    // The environment belongs to the whole process, and later tests must not inherit these
    // settings.
    for (const char* name : {"ZVT_REWIND", "ZVT_REWIND_TEST", "ZVT_REWIND_MACHINE_TEST"}) unsetenv(name);
}

// The compressing thread can report its own crash: it has an alternate
// signal stack, on which the handler runs after a stack overflow.
TEST(CompressionPool, TheWorkerCanReportACrash) {
    CompressionPool pool;
    bool has_stack = false;
    // An alternate signal stack belongs to one thread, so the query has to run inside the job.
    // get() waits for it, which also keeps has_stack alive and its value visible here.
    pool.submit([&has_stack] {
            stack_t current{};
            // With a null new stack the call only reports the current one; SS_DISABLE in its flags
            // means the thread has none.
            has_stack = ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
            return MachineCheckpoint{};
        })
        .get();
    EXPECT_TRUE(has_stack);
}

}  // namespace
}  // namespace quarl
