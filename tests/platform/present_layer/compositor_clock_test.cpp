// The compositor's clock on its own: the stand-in grid's arithmetic, the
// presenting thread's refresh schedule, and which source composition_timing
// answers from.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "platform/present_layer/compositor_clock.h"

namespace quarl::platform::present {
namespace {

constexpr s64 kP60 = 16'666'666;

TEST(CompositorClock, RefreshPeriods) {
    const struct {
        double hz;
        s64 period;
    } cases[] = {
        {60.0, kP60},  {59.94, 16'683'350},  {144.0, 6'944'444},
        {0.0, kP60},  // SDL knows no rate (a virtual X server)
        {-30.0, kP60}, {std::nan(""), kP60}, {std::numeric_limits<double>::infinity(), kP60},
        {2e9, kP60},  // no whole nanosecond per refresh
    };
    for (const auto& c : cases) EXPECT_EQ(refresh_period_ns(c.hz), c.period) << c.hz;
}

TEST(CompositorClock, GridPointAtOrBeforeNow) {
    const struct {
        s64 anchor, period, now, vblank;
    } cases[] = {
        {1000, 100, 1000, 1000},                         // the anchor itself
        {1000, 100, 1099, 1000},                         // just before the next point
        {1000, 100, 1100, 1100},                         // on the next point
        {1000, 100, 1250, 1200}, {1000, 100, 999, 900},  // before the anchor: still the grid, rounded down
        {1000, 100, 900, 900},   {1000, 100, 801, 800}, {5, kP60, 5 + 7 * kP60 + 3, 5 + 7 * kP60},
        {1000, 0, 1234, 1234},  // no period: no grid
    };
    for (const auto& c : cases)
        EXPECT_EQ(grid_vblank(c.anchor, c.period, c.now), c.vblank) << c.anchor << " " << c.period << " " << c.now;
}

TEST(CompositorClock, RefreshTicksKeepTheirGridThroughLateWakeUpsAndStalls) {
    RefreshTicks ticks(1000, 100);
    EXPECT_EQ(ticks.last(), 1000);  // the start counts as a refresh
    EXPECT_EQ(ticks.next(), 1100);
    // (taken at, vertical blank reported, next due)
    const struct {
        s64 now, vblank, next;
    } steps[] = {
        {1100, 1100, 1200},                      // on time
        {1230, 1200, 1300},                      // woken 30 late: still the scheduled blank
        {1399, 1300, 1400},                      // 99 late: the schedule holds
        {1400, 1400, 1500}, {1650, 1600, 1700},  // more than a period late: 1500 is missed
        {1700, 1700, 1800}, {2399, 2300, 2400},  // a long stall: on the grid still
    };
    for (const auto& s : steps) {
        EXPECT_EQ(ticks.advance(s.now), s.vblank) << s.now;
        EXPECT_EQ(ticks.last(), s.vblank);
        EXPECT_EQ(ticks.next(), s.next) << s.now;
    }
}

// The grid point at or before `now` on the grid through `on`.
s64 on_grid(s64 on, s64 period, s64 now) { return grid_vblank(on, period, now); }

// The grid is anchored once per process (at its first query, which may have
// been an earlier test's): whatever the query times and rates, answers lie
// on one grid.
TEST(CompositorClock, WithoutASwapChainTheProcessGridAnswers) {
    const s64 t0 = 50'000'000'000;
    u64 v = 0, p = 0;
    ASSERT_TRUE(composition_timing(0.0, t0, &v, &p));
    EXPECT_EQ(p, static_cast<u64>(kP60));
    const s64 v0 = static_cast<s64>(v);
    EXPECT_LE(v0, t0);
    EXPECT_GT(v0, t0 - kP60);
    ASSERT_TRUE(composition_timing(60.0, t0 + 5 * kP60, &v, &p));
    EXPECT_EQ(static_cast<s64>(v), v0 + 5 * kP60);
    // Another rate: a grid of its own period through the same anchor.
    ASSERT_TRUE(composition_timing(100.0, t0 + 35'000'000, &v, &p));
    EXPECT_EQ(p, 10'000'000u);
    const s64 v100 = static_cast<s64>(v);
    EXPECT_EQ(on_grid(v100, 10'000'000, t0 + 35'000'000), v100);
    ASSERT_TRUE(composition_timing(100.0, t0 + 135'000'000, &v, &p));
    EXPECT_EQ(static_cast<s64>(v), v100 + 100'000'000);
    // A query at the steady clock's now: recent, and on the same 60 Hz grid.
    ASSERT_TRUE(composition_timing(0.0, &v, &p));
    const s64 now = steady_clock_ns();
    EXPECT_LE(static_cast<s64>(v), now);
    EXPECT_GT(static_cast<s64>(v), now - kP60 - 1'000'000'000);
    EXPECT_EQ(on_grid(v0, kP60, static_cast<s64>(v)), static_cast<s64>(v));
}

TEST(CompositorClock, TheNewestRunningSwapChainsTicksAnswerWhileItLives) {
    const s64 t0 = 80'000'000'000;
    u64 v = 0, p = 0;
    ASSERT_TRUE(composition_timing(0.0, t0, &v, &p));
    const s64 grid = static_cast<s64>(v);
    {
        VblankPublisher older(t0 + 100, 10'000'000);
        ASSERT_TRUE(composition_timing(0.0, t0 + 50'000'000, &v, &p));
        EXPECT_EQ(v, static_cast<u64>(t0 + 100));  // its first blank, not the grid
        EXPECT_EQ(p, 10'000'000u);
        {
            VblankPublisher newer(t0 + 7, 8'000'000);
            newer.publish(t0 + 8'000'007);
            older.publish(t0 + 10'000'100);
            ASSERT_TRUE(composition_timing(0.0, t0 + 50'000'000, &v, &p));
            EXPECT_EQ(v, static_cast<u64>(t0 + 8'000'007));
            EXPECT_EQ(p, 8'000'000u);
        }
        ASSERT_TRUE(composition_timing(0.0, t0 + 50'000'000, &v, &p));
        EXPECT_EQ(v, static_cast<u64>(t0 + 10'000'100)) << "the older chain again once the newer one is gone";
    }
    ASSERT_TRUE(composition_timing(0.0, t0 + 50'000'000, &v, &p));
    EXPECT_EQ(static_cast<s64>(v), on_grid(grid, kP60, t0 + 50'000'000)) << "the grid again with no chain running";
    EXPECT_EQ(p, static_cast<u64>(kP60));
}

TEST(CompositorClock, ZeroPeriodOrZeroVblankGivesFalseAndLeavesTheOutputs) {
    u64 v = 11, p = 22;
    {
        VblankPublisher no_period(1'000'000, 0);
        EXPECT_FALSE(composition_timing(60.0, 2'000'000, &v, &p));
    }
    {
        VblankPublisher no_vblank(0, kP60);
        EXPECT_FALSE(composition_timing(60.0, 2'000'000, &v, &p));
    }
    EXPECT_EQ(v, 11u);
    EXPECT_EQ(p, 22u);
}

}  // namespace
}  // namespace quarl::platform::present
