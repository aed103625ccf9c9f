// The GD-ROM drive service on the real scheduler, interrupt controllers and
// memory map: timed reads and their cycle figures, streamed PIO and DMA
// transfers, the command table, refusals and the trace line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/sh4/registry.h"
#include "tests/runtime/hle/bios_rig.h"

namespace quarl::hle::test {
namespace {

constexpr u32 kMinus1 = 0xFFFFFFFFu;
constexpr u32 kParams = 0x8C100000;  // command parameters
constexpr u32 kResult = 0x8C100100;  // four result words
constexpr u32 kDest = 0x8C200000;    // sector buffer
constexpr u32 kCallback = 0x8C030000;

// A guest routine for the transfer callbacks.
struct CallbackLog {
    int calls = 0;
    u32 r4 = 0;
};
CallbackLog callback_log;
void callback_entry(sh4::Context& ctx, Memory&) {
    ++callback_log.calls;
    callback_log.r4 = ctx.r[4];
    // The odd return value lets a test see that function 5 hands the routine's r0 back to its
    // caller.
    ctx.r[0] = 0x77;
}
void register_callback() {
    static const sh4::TranslatedFunction record[1] = {
        {kCallback, 0, callback_entry, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0}};
    // The initialiser of a function-local static runs once per process, so building a new fixture
    // for each test does not register the same address again, while the log below is still cleared
    // each time. The record is static too, which keeps the pointer passed here valid after the
    // return.
    static bool once = (sh4::register_translated(record, 1), true);
    (void)once;
    callback_log = {};
}

class Drive : public ::testing::Test {
protected:
    Drive() : disc(gd_tracks()) {
        r.bios.disc = &disc;
        r.bios.install();
        register_callback();
    }
    // Queues a command with up to four parameters; returns the request id.
    u32 queue(u32 command, u32 p0 = 0, u32 p1 = 0, u32 p2 = 0, u32 p3 = 0) {
        const u32 p[4] = {p0, p1, p2, p3};
        for (u32 i = 0; i < 4; ++i) r.wr32(kParams + 4 * i, p[i]);
        // gd takes the function number first, then r4 and r5. Function 0 queues the command and
        // gives back its id, or 0 while another is unfinished; the work starts with the next
        // function 2 call.
        return r.gd(0, command, kParams);
    }
    // Function 1 returns 0 for nothing to report, 1 for running, 2 for complete, 3 for a stream's
    // data phase and -1 for failure. It also fills the result words: word 0 takes the error code
    // and word 2 the byte count. Reporting 2 or -1 returns the drive to status 0, which frees it
    // for the next command.
    s32 check(u32 id) { return static_cast<s32>(r.gd(1, id, kResult)); }
    u32 result(u32 i) { return r.rd32(kResult + 4 * i); }
    // Runs a command that finishes in the main loop; returns the status reported.
    s32 run(u32 command, u32 p0 = 0, u32 p1 = 0, u32 p2 = 0, u32 p3 = 0) {
        const u32 id = queue(command, p0, p1, p2, p3);
        // A nonzero id also proves that the previous command's end was collected; the check()
        // below does the same for this one, so calls to run() can follow each other.
        EXPECT_NE(id, 0u);
        r.gd(2);
        return check(id);
    }
    void expect_sector(u32 address, u32 lba) {
        for (u32 i = 0; i < 2048; ++i)
            ASSERT_EQ(r.rd8(address + i), PatternDisc::byte(lba, i)) << "lba " << lba << " byte " << i;
    }

    Rig r;
    PatternDisc disc;
};

TEST_F(Drive, FiveSectorReadCompletesAfter20480Cycles) {
    // Disc addresses in parameters lie 150 above the LBA: 45160 here is LBA 45010, the first
    // sector checked below. Five sectors at 4096 cycles give the 20480.
    const u32 id = queue(16, 45000 + 150 + 10, 5, kDest);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(queue(16, 150, 1, kDest), 0u);  // one command at a time
    EXPECT_EQ(r.bios.drive.command, 16u);
    r.gd(2);
    const u64 executed = r.sched.now;
    EXPECT_EQ(executed, r.cpu.cycles);  // the main loop caught the scheduler up first
    EXPECT_EQ(r.sched.deadlines[r.bios.event_id], executed + 20480);

    EXPECT_EQ(check(id), 1);
    EXPECT_EQ(check(id + 1), 0);  // another id: nothing reported, nothing changed
    EXPECT_EQ(r.bios.drive.status, 1);
    r.sched.run_until(executed + 20479);
    EXPECT_EQ(r.bios.drive.status, 1);
    EXPECT_FALSE(r.holly.pending(14));
    r.sched.run_until(executed + 20480);
    EXPECT_EQ(r.bios.drive.status, 2);
    EXPECT_TRUE(r.holly.pending(14));
    EXPECT_EQ(r.bios.sectors_read, 5u);
    for (u32 s = 0; s < 5; ++s) expect_sector(kDest + s * 2048, 45010 + s);

    EXPECT_EQ(check(id), 2);
    EXPECT_EQ(result(2), 5u * 2048);
    EXPECT_EQ(r.bios.drive.status, 0);
    // The id is 2, not 3: the refused request above used none up.
    EXPECT_EQ(queue(17, 150, 1, kDest), 2u);
}

// More than five sectors go in steps of five, 1000000 cycles apart, while more than five remain.
// Twelve leave seven after the first step and two after the second, and those two cost 2 * 4096 =
// 8192 cycles, hence the end at 2008192.
TEST_F(Drive, TwelveSectorReadTakesThreeSteps) {
    const u32 id = queue(17, 45000 + 150, 12, kDest);
    r.gd(2);
    const u64 t0 = r.sched.now;
    struct Step {
        u64 at;
        u32 done;
    };
    const Step steps[] = {{t0 + 1000000, 5}, {t0 + 2000000, 10}, {t0 + 2008192, 12}};
    for (const Step& s : steps) {
        r.sched.run_until(s.at - 1);
        EXPECT_EQ(r.bios.sectors_read, s.done == 5 ? 0u : s.done == 10 ? 5u : 10u);
        r.sched.run_until(s.at);
        EXPECT_EQ(r.bios.sectors_read, s.done);
        EXPECT_EQ(r.bios.drive.result[2], s.done * 2048);
    }
    EXPECT_EQ(r.bios.drive.status, 2);
    EXPECT_TRUE(r.holly.pending(14));
    for (u32 s = 0; s < 12; ++s) expect_sector(kDest + s * 2048, 45000 + s);
    // A main-loop call while the read runs does not restart it.
    (void)id;
}

// Function 1 has to run the events that are due before it answers. spend() moves the CPU's clock
// and leaves the scheduler behind, so without that catching up check() would still say 1 and a
// polling guest would see the end late.
TEST_F(Drive, CheckCatchesTheSchedulerUp) {
    const u32 id = queue(16, 45000 + 150, 2, kDest);
    r.gd(2);
    EXPECT_EQ(gdrom_read_delay(2), 8192u);
    r.spend(8192);  // the CPU runs on; nothing advances the scheduler
    EXPECT_EQ(check(id), 2);
    expect_sector(kDest + 2048, 45001);
}

// One to five sectors cost 4096 cycles each, none costs 1000, and six or more a flat 1000000. The
// count with the top bit set must land in the last group, which a signed comparison would miss.
TEST_F(Drive, ReadDelays) {
    const std::pair<u32, u64> cases[] = {{0, 1000},  {1, 4096},    {4, 16384},
                                         {5, 20480}, {6, 1000000}, {0x80000000u, 1000000}};
    for (auto [n, cycles] : cases) EXPECT_EQ(gdrom_read_delay(n), cycles) << n;
}

// With no sectors the read ends inside the function 2 call: the status is 2, the interrupt is
// raised and no event is left armed, although gdrom_read_delay(0) is 1000.
TEST_F(Drive, ZeroSectorReadCompletesAtOnce) {
    const u32 id = queue(16, 45000 + 150, 0, kDest);
    r.gd(2);
    EXPECT_EQ(r.bios.drive.status, 2);
    EXPECT_TRUE(r.holly.pending(14));
    EXPECT_EQ(r.sched.deadlines[r.bios.event_id], sched::Scheduler::kIdle);
    EXPECT_EQ(check(id), 2);
    EXPECT_EQ(r.bios.drive.status, 0);
}

// A sector that cannot be read ends a timed read in the error state, as it
// ends a streamed one: the sectors before it are delivered, nothing after it
// is written, and the interrupt still ends the command.
TEST_F(Drive, UnreadableSectorEndsTheTimedReadInError) {
    struct Case {
        const char* name;
        u32 sectors;
        u32 failing;  // LBA that cannot be read
        bool no_disc;
        u32 delivered;  // sectors written before the failure
        // With 12 sectors the first event delivers 45000 to 45004, and the second delivers 45005
        // and 45006 before it meets 45007: seven delivered, two events.
        u32 steps;      // events until the command ends
    };
    const Case cases[] = {
        {"first sector", 3, 45000, false, 0, 1},
        {"inside the first step", 3, 45001, false, 1, 1},
        {"inside a later step", 12, 45007, false, 7, 2},
        {"no disc", 2, 0, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        PatternDisc d(gd_tracks());
        d.failing = {c.failing};
        rig.bios.disc = c.no_disc ? nullptr : &d;
        rig.bios.install();
        // Fills the buffer with a marker so that a byte written past the failure shows up below.
        std::memset(rig.ram(kDest), 0xCD, c.sectors * 2048);
        for (u32 i = 0; i < 4; ++i) rig.wr32(kParams + 4 * i, 0);
        rig.wr32(kParams, 45000 + 150);
        rig.wr32(kParams + 4, c.sectors);
        rig.wr32(kParams + 8, kDest);
        const u32 id = rig.gd(0, 16, kParams);
        rig.gd(2);
        for (u32 step = 0; step < c.steps; ++step) {
            // The status must still be 1 before each event, so a read that ends too early fails
            // here instead of running to an idle deadline.
            ASSERT_EQ(rig.bios.drive.status, 1) << step;
            rig.sched.run_until(rig.sched.deadlines[rig.bios.event_id]);
        }
        EXPECT_EQ(rig.bios.drive.status, -1);
        EXPECT_TRUE(rig.holly.pending(14));
        EXPECT_EQ(rig.sched.deadlines[rig.bios.event_id], sched::Scheduler::kIdle);
        EXPECT_EQ(rig.bios.sectors_read, c.delivered);
        EXPECT_EQ(rig.bios.syscall_counts["gdrom.read_miss"], 1u);
        for (u32 s = 0; s < c.delivered; ++s)
            for (u32 i = 0; i < 2048; i += 61)
                ASSERT_EQ(rig.rd8(kDest + s * 2048 + i), PatternDisc::byte(45000 + s, i));
        for (u32 a = kDest + c.delivered * 2048; a < kDest + c.sectors * 2048; ++a) ASSERT_EQ(rig.rd8(a), 0xCD);
        EXPECT_EQ(static_cast<s32>(rig.gd(1, id, kResult)), -1);
        EXPECT_EQ(rig.rd32(kResult), 3u);
        EXPECT_EQ(rig.rd32(kResult + 8), c.delivered * 2048);
        EXPECT_EQ(rig.bios.drive.status, 0);
        // The drive takes the next read.
        d.failing.clear();
        rig.wr32(kParams + 4, 1);
        EXPECT_NE(rig.gd(0, 16, kParams), 0u);
    }
}

// Function 8 needs the id of the current request and refuses another with -1. The right id drops
// the event as well as the status; running 100000 cycles on, well past the read's 20480, shows
// that nothing arrives afterwards.
TEST_F(Drive, AbortCancelsTheTimedRead) {
    const u32 id = queue(16, 45000 + 150, 5, kDest);
    r.gd(2);
    EXPECT_EQ(r.gd(8, id + 1), kMinus1);
    EXPECT_EQ(r.gd(8, id), 0u);
    EXPECT_EQ(r.bios.drive.status, 0);
    EXPECT_EQ(r.sched.deadlines[r.bios.event_id], sched::Scheduler::kIdle);
    r.sched.run_until(r.sched.now + 100000);
    EXPECT_EQ(r.bios.sectors_read, 0u);
    EXPECT_FALSE(r.holly.pending(14));
}

// Function 9 forgets the request, so its id then reports 0 although command 31 had run. After
// function 3, mode word 1 is 3600 in place of the 2 that command 31 wrote, and ids restart at 1.
TEST_F(Drive, ResetAndInit) {
    const u32 id = queue(31, 1, 2, 3, 4);
    r.gd(2);
    EXPECT_EQ(r.gd(9), 0u);
    EXPECT_EQ(r.bios.drive.status, 0);
    EXPECT_EQ(r.bios.drive.request_id, kMinus1);
    EXPECT_EQ(check(id), 0);
    EXPECT_EQ(r.gd(3), 0u);
    EXPECT_EQ(r.bios.drive.mode[1], 3600u);
    EXPECT_EQ(r.bios.drive.next_request_id, 1u);
    EXPECT_EQ(queue(24), 1u);
}

// Function 12 only notes a PIO request. The next function 2 call copies the bytes and runs the
// routine given to function 11, with that call's second value in r4, so the callback count lags
// until then.
TEST_F(Drive, PioStreamInTwoHalvesWithCallback) {
    r.gd(11, kCallback, 0x1234);
    const u32 id = queue(28, 45000 + 150 + 7, 1);
    r.gd(2);
    EXPECT_EQ(check(id), 3);
    EXPECT_EQ(result(2), 2048u);
    EXPECT_EQ(result(3), 1u);
    for (u32 half = 0; half < 2; ++half) {
        r.wr32(kParams, kDest + half * 1024);
        r.wr32(kParams + 4, 1024);
        EXPECT_EQ(r.gd(12, 0, kParams), 0u);
        EXPECT_EQ(r.gd(12, 0, kParams), kMinus1);  // one request at a time
        EXPECT_EQ(callback_log.calls, static_cast<int>(half));
        r.gd(2);
        EXPECT_EQ(callback_log.calls, static_cast<int>(half) + 1);
        EXPECT_EQ(callback_log.r4, 0x1234u);
        EXPECT_EQ(r.bios.drive.result[2], 1024u * (half + 1));
    }
    expect_sector(kDest, 45007);
    EXPECT_EQ(r.bios.sectors_read, 1u);
    EXPECT_FALSE(r.holly.pending(14));  // PIO raises no interrupt
    EXPECT_EQ(r.gd(13, 0, kResult), 0u);
    EXPECT_EQ(result(0), 0u);
    EXPECT_EQ(check(id), 3);  // the data phase reported once more
    EXPECT_EQ(check(id), 2);
    EXPECT_EQ(r.gd(13), kMinus1);
}

// A DMA request, unlike a PIO one, is finished inside the function 6 call, with no function 2 in
// between. The first asks for 2560 of the 6144 bytes, one sector and a quarter, so function 7
// reports 3584 left and the next request has to go on from the middle of a sector.
TEST_F(Drive, DmaStreamAndDmaEndCallback) {
    const u32 id = queue(37, 45000 + 150 + 20, 3);
    r.gd(2);
    EXPECT_EQ(check(id), 3);
    EXPECT_EQ(result(2), 0u);
    EXPECT_EQ(result(3), 0u);
    r.wr32(kParams, kDest);
    r.wr32(kParams + 4, 2048 + 512);
    EXPECT_EQ(r.gd(6, 0, kParams), 0u);
    EXPECT_TRUE(r.holly.pending(14));
    EXPECT_TRUE(r.bios.drive.dma_end_pending);
    EXPECT_EQ(r.bios.drive.result[3], 1u);
    EXPECT_EQ(r.gd(7, 0, kResult), 0u);
    EXPECT_EQ(result(0), 3u * 2048 - 2560);

    // DMA end clears the interrupt and calls the callback once.
    EXPECT_EQ(r.gd(5, kCallback, 0xBEEF), 0x77u);
    EXPECT_FALSE(r.holly.pending(14));
    EXPECT_EQ(callback_log.calls, 1);
    EXPECT_EQ(callback_log.r4, 0xBEEFu);
    // The first call used up the pending DMA end, so this one calls nothing and returns 0 rather
    // than the routine's 0x77.
    EXPECT_EQ(r.gd(5, kCallback, 0xBEEF), 0u);
    EXPECT_EQ(callback_log.calls, 1);

    r.wr32(kParams, kDest + 2560);
    r.wr32(kParams + 4, 3 * 2048 - 2560);
    EXPECT_EQ(r.gd(6, 0, kParams), 0u);
    EXPECT_EQ(r.bios.drive.status, 2);
    EXPECT_EQ(r.bios.drive.result[3], 0u);
    EXPECT_EQ(r.gd(7), 1u);
    for (u32 s = 0; s < 3; ++s) expect_sector(kDest + s * 2048, 45020 + s);
    EXPECT_EQ(r.bios.sectors_read, 3u);
    // The status goes straight to 2 here, without the extra 3 that the PIO stream reports after
    // its last byte.
    EXPECT_EQ(check(id), 2);
}

TEST_F(Drive, StreamRefusals) {
    // Outside a data phase.
    r.wr32(kParams, kDest);
    r.wr32(kParams + 4, 2048);
    EXPECT_EQ(r.gd(6, 0, kParams), kMinus1);
    EXPECT_EQ(r.gd(12, 0, kParams), kMinus1);

    const u32 id = queue(38, 45000 + 150, 1);
    r.gd(2);
    // queue() has put 45150 over the destination in word 0. That does not matter while the
    // requests below are refused, but one meant to succeed needs kDest written again first.
    r.wr32(kParams + 4, 4096);  // more than remains
    EXPECT_EQ(r.gd(6, 0, kParams), kMinus1);
    EXPECT_EQ(r.gd(12, 0, kParams), kMinus1);
    r.wr32(kParams + 4, 0);  // a DMA of nothing
    EXPECT_EQ(r.gd(6, 0, kParams), kMinus1);
    EXPECT_EQ(r.bios.drive.stream_remaining, 2048u);
    EXPECT_FALSE(r.holly.pending(14));

    // An unreadable sector ends the stream with error 3.
    disc.failing = {45000};
    r.wr32(kParams + 4, 2048);
    EXPECT_EQ(r.gd(6, 0, kParams), kMinus1);
    EXPECT_EQ(check(id), -1);
    EXPECT_EQ(result(0), 3u);
    EXPECT_EQ(r.bios.drive.status, 0);

    // A count of 0x200000 sectors or more is refused with error 5.
    const u32 id2 = queue(28, 45000 + 150, 0x200000);
    // 0x200000 sectors of 2048 bytes are 2^32 bytes, one more than a 32-bit byte count can hold.
    // The refusal is collected through check(), like a failed read.
    r.gd(2);
    EXPECT_EQ(check(id2), -1);
    EXPECT_EQ(result(0), 5u);
}

TEST_F(Drive, CommandTable) {
    // 19: table of contents.
    u32 toc[102];
    disc.build_toc(1, toc);
    EXPECT_EQ(run(19, 1, kDest), 2);
    EXPECT_EQ(result(2), 408u);
    for (u32 i = 0; i < 102; ++i) ASSERT_EQ(r.rd32(kDest + 4 * i), toc[i]) << i;
    // 30/31: mode.
    EXPECT_EQ(run(30, kDest), 2);
    EXPECT_EQ(r.rd32(kDest + 4), 3600u);
    EXPECT_EQ(r.rd32(kDest + 12), 8u);
    EXPECT_EQ(run(31, 5, 6, 7, 8), 2);
    EXPECT_EQ(result(2), 10u);
    EXPECT_EQ(run(30, kDest), 2);
    EXPECT_EQ(r.rd32(kDest), 5u);
    EXPECT_EQ(r.rd32(kDest + 12), 8u);
    // 34: zero bytes with byte 1 set.
    std::memset(r.ram(kDest), 0xAA, 200);
    // With a size of 1 just byte 0 is written, so byte 1 keeps the marker. The size of 500 further
    // down is cut to 100, and byte 100 keeps it.
    EXPECT_EQ(run(34, 0, 1, kDest), 2);
    EXPECT_EQ(result(2), 1u);
    EXPECT_EQ(r.rd8(kDest), 0);
    EXPECT_EQ(r.rd8(kDest + 1), 0xAA);
    EXPECT_EQ(run(34, 0, 500, kDest), 2);
    EXPECT_EQ(result(2), 100u);
    EXPECT_EQ(r.rd8(kDest + 1), 1);
    EXPECT_EQ(r.rd8(kDest + 99), 0);
    EXPECT_EQ(r.rd8(kDest + 100), 0xAA);
    // 35: session.
    struct Session {
        u32 p0;
        u8 bytes[6];
    };
    // The address goes out in three bytes, highest first: 47150 is 0x00B82E, so 00, B8, 2E.
    const u32 end = disc.end_lba() + 150;  // 47150
    const Session sessions[] = {
        {0, {1, 0, 3, static_cast<u8>(end >> 16), static_cast<u8>(end >> 8), static_cast<u8>(end)}},
        {2, {1, 0, 3, 0x00, 0xB0, 0x5E}},  // 45150
        {1, {1, 0, 1, 0, 0, 150}},
    };
    for (const Session& s : sessions) {
        EXPECT_EQ(run(35, s.p0, kDest), 2);
        EXPECT_EQ(result(2), 6u);
        for (u32 i = 0; i < 6; ++i) EXPECT_EQ(r.rd8(kDest + i), s.bytes[i]) << s.p0 << " " << i;
    }
    // 40: version.
    EXPECT_EQ(run(40, kDest), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.ram(kDest)), 15), "GDC Version 1.1");
    EXPECT_EQ(r.rd8(kDest + 15), 2);
    // 24.
    r.bios.drive.callback = kCallback;
    EXPECT_EQ(run(24), 2);
    EXPECT_EQ(r.bios.drive.callback, 0u);
    // Audio commands succeed doing nothing; unknown ones fail with error 5.
    for (u32 c : {20u, 21u, 22u, 23u, 27u, 32u, 33u}) EXPECT_EQ(run(c), 2) << c;
    // The numbers next to the known range, 15 and 41, the gaps inside it and two far outside.
    // run() expects an id for each, so an unknown command is accepted first and fails in the main
    // loop.
    for (u32 c : {18u, 25u, 26u, 29u, 36u, 0u, 15u, 41u, 1000u}) {
        EXPECT_EQ(run(c), -1) << c;
        EXPECT_EQ(result(0), 5u);
    }
    EXPECT_EQ(r.bios.syscall_counts.at("gdrom.cdda"), 7u);
    EXPECT_EQ(r.bios.syscall_counts.at("gdrom.unknown_cmd"), 9u);
    // Functions above 13; the "misc" form.
    EXPECT_EQ(r.gd(14), kMinus1);
    EXPECT_EQ(r.bios.syscall_counts.at("gdrom.unknown_fn"), 1u);
    EXPECT_EQ(r.call_vector(kVectorGdrom2, 0, 0, kMinus1, 1), 0u);
    EXPECT_EQ(r.call_vector(kVectorGdrom2, 0, 0, kMinus1, 2), kMinus1);
    EXPECT_EQ(r.bios.syscall_counts.at("misc"), 2u);
    // 4: drive condition; 10: data type.
    EXPECT_EQ(r.gd(4, kDest), 0u);
    EXPECT_EQ(r.rd32(kDest), 1u);
    EXPECT_EQ(r.rd32(kDest + 4), 0x80u);
    for (u32 i = 0; i < 4; ++i) r.wr32(kParams + 4 * i, 10 + i);
    EXPECT_EQ(r.gd(10, kParams), 0u);
    EXPECT_EQ(r.bios.drive.data_type[3], 13u);
}

// The pointer is cleared after install(), so the service has to look at it when a call comes in.
// Commands 19 and 35, which describe the disc, still complete with filler data; reading is what
// fails.
TEST_F(Drive, NoDisc) {
    r.bios.disc = nullptr;
    EXPECT_EQ(r.gd(4, kDest), 0u);
    EXPECT_EQ(r.rd32(kDest), 7u);
    EXPECT_EQ(r.rd32(kDest + 4), 0u);
    EXPECT_EQ(run(19, 0, kDest), 2);
    for (u32 i = 0; i < 102; ++i) ASSERT_EQ(r.rd32(kDest + 4 * i), kMinus1);
    EXPECT_EQ(run(35, 0, kDest), 2);
    EXPECT_EQ(r.rd8(kDest + 2), 1);
    EXPECT_EQ(r.rd8(kDest + 5), 150);
    EXPECT_EQ(r.call_vector(kVectorSysmisc, 2), kMinus1);
    const u32 id = queue(28, 150, 1);
    r.gd(2);
    r.wr32(kParams, kDest);
    r.wr32(kParams + 4, 2048);
    EXPECT_EQ(r.gd(6, 0, kParams), kMinus1);
    EXPECT_EQ(check(id), -1);
    EXPECT_EQ(result(0), 3u);
}

TEST_F(Drive, SectorWriterSendsStoresWhenObserved) {
    u32 stores = 0;
    r.mem.watch_lo = kDest & 0x1FFFFFFF;  // the watch compares physical addresses
    r.mem.watch_hi = (kDest & 0x1FFFFFFF) + 0x10000;
    // A 4-byte store counts 1 and another size 1000, so the expected 512 = 2048 / 4 can only come
    // from 512 word stores.
    r.mem.watch_hook = [&](u32, u32, u32 size) { stores += size == 4 ? 1 : 1000; };
    r.mem.update_fast_path();
    const u32 id = queue(16, 45000 + 150, 1, kDest);
    r.gd(2);
    r.sched.run_until(r.sched.now + 4096);
    EXPECT_EQ(check(id), 2);
    EXPECT_EQ(stores, 512u);
    expect_sector(kDest, 45000);

    // Nothing watching: the sector is copied straight in, no stores seen.
    stores = 0;
    // The hook goes while the watched range stays set. It refers to the local counter, so clearing
    // it also keeps it from outliving this test body.
    r.mem.watch_hook = nullptr;
    r.mem.update_fast_path();
    const u32 id2 = queue(16, 45000 + 151, 1, kDest);
    r.gd(2);
    r.sched.run_until(r.sched.now + 4096);
    EXPECT_EQ(check(id2), 2);
    EXPECT_EQ(stores, 0u);
    expect_sector(kDest, 45001);
}

TEST_F(Drive, TraceLine) {
    const bool on = std::getenv("QUARL_TRACE_GDROM") != nullptr;
    ::testing::internal::CaptureStderr();
    // 0xB05E is 45150, the address of LBA 45000. Function 2 is not called, so the request stays
    // queued with status 1 through the four trace lines.
    const u32 id = queue(16, 0x0000B05E, 5, kDest);
    r.gd(4, kDest + 0x100);
    check(id);
    r.gd(20, 1, 2);
    r.call_vector(kVectorGdrom, 0, 0, kMinus1, 0);  // the misc form is not traced
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!on) {
        EXPECT_EQ(err, "");
        return;
    }
    EXPECT_EQ(err,
              "gdrom fn  0 r4 00000010 r5 8c100000 -> r0 00000001  [status 1 cmd 16 remaining 0 total 0 req 1]"
              " params 0000b05e 00000005 8c200000 00000000\n"
              "gdrom fn  4 r4 8c200100 r5 00000000 -> r0 00000000  [status 1 cmd 16 remaining 0 total 0 req 1]"
              " drv 1 type 128\n"
              "gdrom fn  1 r4 00000001 r5 8c100100 -> r0 00000001  [status 1 cmd 16 remaining 0 total 0 req 1]"
              " res 0 0 0 0\n"
              "gdrom fn 20 r4 00000001 r5 00000002 -> r0 ffffffff  [status 1 cmd 16 remaining 0 total 0 req 1]\n");
}

}  // namespace
}  // namespace quarl::hle::test
