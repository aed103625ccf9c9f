// The frame pacing's precise sleep, in real time. QUARL_SPIN_MS is read once
// per process, so the spin cases run in a variant of this program started
// with QUARL_SPIN_MS=2; the expectations follow the variable.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/precise_sleep.h"
#include "platform/thread_time.h"

namespace quarl::platform {
namespace {

constexpr s64 kMs = 1000000;

bool spinning() { return spin_margin_us(std::getenv("QUARL_SPIN_MS")) > 0; }

TEST(PreciseSleep, SpinMarginText) {
    struct Case {
        const char* text;
        s64 us;
    };
    const Case cases[] = {
        {nullptr, 0}, {"", 0},    {"2", 2000}, {"0.5", 500}, {"0.0004", 0}, {"1000", 1000000}, {"-3", 0},
        {"abc", 0},   {"nan", 0}, {"inf", 0},  {"1e300", 0}, {"1000.5", 0}, {"2ms", 2000},
    };
    for (const Case& c : cases) EXPECT_EQ(spin_margin_us(c.text), c.us) << (c.text ? c.text : "(unset)");
}

TEST(PreciseSleep, PastDeadlineReturnsAtOnce) {
    const s64 start = steady_now_ns();
    precise_sleep_until(start - 50 * kMs);
    precise_sleep_until(0);
    EXPECT_LT(steady_now_ns() - start, kMs);
}

TEST(PreciseSleep, EndsAtTheDeadlineNotBefore) {
    // Never early, on every sleep; a busy machine may wake any one of them
    // late, so only the best of the five has to be close to its deadline.
    s64 best = INT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const s64 deadline = steady_now_ns() + 10 * kMs;
        precise_sleep_until(deadline);
        const s64 late = steady_now_ns() - deadline;
        EXPECT_GE(late, 0);
        best = std::min(best, late);
    }
    EXPECT_LT(best, 5 * kMs);
}

// With a spin margin of 2 ms a 10 ms sleep busy-waits its last 2 ms, and a
// 1 ms sleep only busy-waits; without one the thread sleeps throughout.
// A spinning thread that the kernel takes off its core gathers no CPU time,
// so on a loaded machine the spinning side is judged by its best of three
// tries and the sleeping side by its least.
TEST(PreciseSleep, SpinMarginTradesCpuTime) {
    double long_max = 0, long_min = 1e9, short_max = 0, short_min = 1e9;
    for (int i = 0; i < 3; ++i) {
        const u64 cpu0 = thread_cpu_ns();
        precise_sleep_until(steady_now_ns() + 10 * kMs);
        const double long_cpu_ms = static_cast<double>(thread_cpu_ns() - cpu0) / 1e6;
        const u64 cpu1 = thread_cpu_ns();
        precise_sleep_until(steady_now_ns() + 1 * kMs);
        const double short_cpu_ms = static_cast<double>(thread_cpu_ns() - cpu1) / 1e6;
        long_max = std::max(long_max, long_cpu_ms);
        long_min = std::min(long_min, long_cpu_ms);
        short_max = std::max(short_max, short_cpu_ms);
        short_min = std::min(short_min, short_cpu_ms);
    }
    if (spinning()) {
        EXPECT_GT(long_max, 1.2);
        EXPECT_LT(long_min, 6.0);
        EXPECT_GT(short_max, 0.7);
    } else {
        EXPECT_LT(long_min, 1.0);
        EXPECT_LT(short_min, 0.5);
    }
}

void ignore_signal(int) {}

// The profiler interrupts the game thread with signals; a sleep that one
// interrupts still lasts to its deadline. Each thread has its own timer.
TEST(PreciseSleep, SignalsDoNotEndTheSleepEarlyOnAnyThread) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the wait sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    std::atomic<s64> late{-1};
    std::atomic<bool> asleep{false};
    std::thread sleeper([&] {
        precise_sleep_until(steady_now_ns() + kMs);  // makes this thread's timer
        const s64 deadline = steady_now_ns() + 30 * kMs;
        asleep = true;
        precise_sleep_until(deadline);
        late = steady_now_ns() - deadline;
    });
    while (!asleep) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(late.load(), 0);
    EXPECT_LT(late.load(), 10 * kMs);
}

}  // namespace
}  // namespace quarl::platform
