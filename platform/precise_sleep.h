// Sleeps that end at their deadline and not before: signals (the profiler
// samples the game thread with one) interrupt a sleep, which then goes on
// to the same absolute deadline.
#pragma once

#include <chrono>

#include "runtime/types.h"

namespace quarl::platform {

// Sleeps until the steady clock reaches deadline.
void sleep_until(std::chrono::steady_clock::time_point deadline);
void sleep_for_ns(u64 ns);

// Lets the kernel wake the calling thread within ns of its deadlines (the
// default slack is 50 us). Returns false when refused.
bool set_timer_slack_ns(unsigned long ns);

// The steady clock in nanoseconds (the clock every deadline here is on).
s64 steady_now_ns();

// The frame pacing's sleep: until the steady clock reaches deadline_ns. Each
// thread keeps one high-resolution timer of its own for its lifetime; when
// it cannot be made or armed, an ordinary sleep stands in. With a spin
// margin (QUARL_SPIN_MS, read once per process) the timer wakes that much
// early and the rest is a busy wait on the clock.
void precise_sleep_until(s64 deadline_ns);

// The spin margin in whole microseconds from QUARL_SPIN_MS's text: atof of
// it times 1000, truncated; 0 when unset, negative, not a number, or above
// 1000 ms (no sense in spinning a second, and the conversion would overflow).
s64 spin_margin_us(const char* text);

}  // namespace quarl::platform
