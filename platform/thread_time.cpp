/*
 * Reads the thread, raw monotonic and time-stamp clocks, and derives the counter's rate from two
 * pairs of readings, one taken by begin() and one at conversion.
 */
#include "platform/thread_time.h"

#include <x86intrin.h>

#include <ctime>

#include "platform/precise_sleep.h"

namespace quarl::platform {

namespace {

u64 clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

}  // namespace

u64 thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

u64 monotonic_raw_ns() { return clock_ns(CLOCK_MONOTONIC_RAW); }

u64 read_tsc() { return __rdtsc(); }

void CycleCalibration::begin() {
    ns0_ = monotonic_raw_ns();
    tsc0_ = read_tsc();
    begun_ = true;
}

double CycleCalibration::ticks_per_ns(u64 min_span_ns) const {
    if (!begun_) return 0;
    u64 ns = monotonic_raw_ns();
    // With 2 ms elapsed of a 5 ms span, the caller sleeps for the other 3 ms.
    if (ns - ns0_ < min_span_ns) {
        // A short span would make the rate mostly noise of the two readings.
        sleep_for_ns(min_span_ns - (ns - ns0_));
        ns = monotonic_raw_ns();
    }
    const u64 tsc = read_tsc();
    // Keeps the unsigned differences from wrapping and the divisor above zero.
    if (ns <= ns0_ || tsc <= tsc0_) return 0;
    return static_cast<double>(tsc - tsc0_) / static_cast<double>(ns - ns0_);
}

// Adding 0.5 rounds to nearest: 1001 ns at 2.5 ticks per ns is 2502.5, giving 2503. A rate of 0
// gives 0.
u64 CycleCalibration::cycles_for(u64 cpu_ns, u64 min_span_ns) const {
    return static_cast<u64>(static_cast<double>(cpu_ns) * ticks_per_ns(min_span_ns) + 0.5);
}

}  // namespace quarl::platform
