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

}  // namespace quarl::platform
