// CPU time of the calling thread and its conversion to processor cycles.
#pragma once

#include "runtime/types.h"

namespace quarl::platform {

// CPU time the calling thread has used (user and kernel), in nanoseconds.
u64 thread_cpu_ns();

// The processor's time-stamp counter.
u64 read_tsc();

// Converts thread CPU time into time-stamp-counter ticks, the unit of the
// cycle count other systems give per thread. The counter's rate is measured
// against the monotonic clock between begin() and the conversion, over at
// least min_span_ns (the conversion waits out the rest of that span).
class CycleCalibration {
public:
    static constexpr u64 kMinSpanNs = 5000000;

    void begin();
    // Ticks per nanosecond since begin(); 0 before begin().
    double ticks_per_ns(u64 min_span_ns = kMinSpanNs) const;
    u64 cycles_for(u64 cpu_ns, u64 min_span_ns = kMinSpanNs) const;

private:
    u64 tsc0_ = 0;
    u64 ns0_ = 0;
    bool begun_ = false;
};

// CLOCK_MONOTONIC_RAW in nanoseconds.
u64 monotonic_raw_ns();

}  // namespace quarl::platform
