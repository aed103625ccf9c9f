#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/precise_sleep.h"
#include "platform/stack_sampler.h"
#include "platform/thread_time.h"

namespace {

using namespace quarl;
using namespace quarl::platform;
using Clock = std::chrono::steady_clock;

volatile u64 g_sink;

void spin_for(std::chrono::milliseconds ms) {
    const auto end = Clock::now() + ms;
    u64 x = 1;
    while (Clock::now() < end)
        for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005ull + 1;
    g_sink = x;
}

TEST(ThreadCpuTime, GrowsWithWorkAndNotWithSleep) {
    u64 t0 = thread_cpu_ns();
    sleep_for_ns(60000000);
    const u64 slept = thread_cpu_ns() - t0;
    // Spin until 30 ms of this thread's own time have passed: on a loaded
    // machine the wall clock says nothing about how long the thread ran.
    t0 = thread_cpu_ns();
    const auto wall0 = Clock::now();
    while (thread_cpu_ns() - t0 < 30000000u && Clock::now() - wall0 < std::chrono::seconds(10))
        spin_for(std::chrono::milliseconds(1));
    const u64 worked = thread_cpu_ns() - t0;
    EXPECT_LT(slept, 10000000u);
    EXPECT_GE(worked, 30000000u);
    EXPECT_LT(worked, 1000000000u);
}

TEST(ThreadCpuTime, CountsOnlyTheCallingThread) {
    const u64 t0 = thread_cpu_ns();
    std::thread([] { spin_for(std::chrono::milliseconds(60)); }).join();
    EXPECT_LT(thread_cpu_ns() - t0, 10000000u);
}

TEST(CycleCalibration, RateOfTheTimeStampCounter) {
    CycleCalibration c;
    EXPECT_EQ(c.ticks_per_ns(), 0.0);
    c.begin();
    const auto t0 = Clock::now();
    const double rate = c.ticks_per_ns();
    // A short span is waited out to the minimum, so the rate is not noise.
    EXPECT_GE(Clock::now() - t0, std::chrono::nanoseconds(CycleCalibration::kMinSpanNs));
    EXPECT_GT(rate, 0.2);  // 200 MHz
    EXPECT_LT(rate, 10.0);
    const double again = c.ticks_per_ns();
    EXPECT_NEAR(again, rate, rate * 0.01);
    EXPECT_NEAR(static_cast<double>(c.cycles_for(1000000000)), again * 1e9, again * 1e7);
}

TEST(PreciseSleep, NeverWakesEarlyUnderSignals) {
    // The sampler's signal interrupts the sleeps about every 100 us.
    StackSampler sampler;
    ASSERT_TRUE(sampler.attach_current_thread());
    std::atomic<bool> stop{false};
    std::atomic<unsigned> answered{0};
    std::thread storm([&] {
        u64 frames[StackSampler::kMaxFrames];
        while (!stop) {
            if (sampler.sample(frames)) ++answered;
            sleep_for_ns(100000);
        }
    });
    for (int i = 0; i < 20; ++i) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(3);
        sleep_until(deadline);
        ASSERT_GE(Clock::now(), deadline) << "sleep " << i;
    }
    const auto t0 = Clock::now();
    sleep_for_ns(20000000);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
    stop = true;
    storm.join();
    EXPECT_GT(answered.load(), 20u);
    // A deadline in the past returns at once.
    const auto t1 = Clock::now();
    sleep_until(t1 - std::chrono::seconds(1));
    EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(50));
}

}  // namespace
