#include "platform/precise_sleep.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

namespace quarl::platform {

namespace {

// std::chrono::steady_clock is CLOCK_MONOTONIC with libstdc++.
static_assert(std::chrono::steady_clock::is_steady);

void sleep_until_monotonic(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

void sleep_until(std::chrono::steady_clock::time_point deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (ns <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    sleep_until_monotonic(ts);
}

void sleep_for_ns(u64 ns) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const u64 total = static_cast<u64>(now.tv_nsec) + ns % 1000000000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000 + total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    sleep_until_monotonic(deadline);
}

bool set_timer_slack_ns(unsigned long ns) { return prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0) == 0; }

}  // namespace quarl::platform
