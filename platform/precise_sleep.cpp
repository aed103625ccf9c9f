/*
 * Puts the calling thread to sleep until an absolute time on the monotonic clock. The plain sleeps
 * go straight to clock_nanosleep; precise_sleep_until() prefers a timerfd owned by the thread and
 * falls back to clock_nanosleep when that fails. Since deadlines are absolute, a retry or the
 * fallback can reuse the same one without sleeping longer.
 */
#include "platform/precise_sleep.h"

#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/env/switches.h"

namespace quarl::platform {

namespace {

// std::chrono::steady_clock is CLOCK_MONOTONIC with libstdc++.
static_assert(std::chrono::steady_clock::is_steady);

void sleep_until_monotonic(const timespec& deadline) {
    // clock_nanosleep returns its error number instead of setting errno. Any other error ends the
    // loop too.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
}

timespec to_timespec(s64 ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// The calling thread's timer, made on its first sleep and closed when the
// thread ends; -1 when it could not be made.
class ThreadTimer {
public:
    ThreadTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}
    ~ThreadTimer() {
        if (fd_ >= 0) close(fd_);
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    // Waits until deadline_ns; false when the timer could not be used, so
    // the caller sleeps the ordinary way.
    bool wait_until(s64 deadline_ns) {
        if (fd_ < 0) return false;
        // The interval stays zero, so the timer expires once for each arming.
        itimerspec when{};
        when.it_value = to_timespec(deadline_ns);
        if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
        // A deadline already passed expires at once; a signal interrupts the
        // read, which then waits for the same expiry.
        std::uint64_t expirations = 0;
        for (;;) {
            const ssize_t n = read(fd_, &expirations, sizeof expirations);
            if (n == static_cast<ssize_t>(sizeof expirations)) return true;
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }

private:
    int fd_;
};

void timer_sleep_until(s64 deadline_ns) {
    // One timer per thread, so no thread can re-arm a timer another is waiting on.
    thread_local ThreadTimer timer;
    // An all-zero time would disarm the timer and leave the read blocked, so deadlines at or below
    // 0 return first.
    if (deadline_ns <= 0 || timer.wait_until(deadline_ns)) return;
    sleep_until_monotonic(to_timespec(deadline_ns));
}

s64 spin_margin() {
    static const s64 margin = spin_margin_us(env::text<env::Switch::spin_ms>());
    return margin;
}

}  // namespace

void sleep_until(std::chrono::steady_clock::time_point deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (ns <= 0) return;
    sleep_until_monotonic(to_timespec(ns));
}

void sleep_for_ns(u64 ns) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond parts are added apart so that their carry goes into the seconds: 10.9 s plus
    // 1300000000 ns gives a total of 1200000000, hence 12 s and 200000000 ns.
    const u64 total = static_cast<u64>(now.tv_nsec) + ns % 1000000000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000 + total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    sleep_until_monotonic(deadline);
}

bool set_timer_slack_ns(unsigned long ns) { return prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0) == 0; }

s64 steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

s64 spin_margin_us(const char* text) {
    if (!text) return 0;
    const double ms = std::atof(text);
    if (!std::isfinite(ms) || ms <= 0.0 || ms > 1000.0) return 0;
    return static_cast<s64>(ms * 1000.0);
}

void precise_sleep_until(s64 deadline_ns) {
    // Microseconds to nanoseconds: a setting of 1.5 ms is 1500 here and becomes 1500000.
    const s64 spin_ns = spin_margin() * 1000;
    if (spin_ns <= 0) {
        if (steady_now_ns() >= deadline_ns) return;
        timer_sleep_until(deadline_ns);
        return;
    }
    const s64 wake = deadline_ns - spin_ns;
    // With less than the margin left there is nothing to sleep through, and the loop below covers
    // the rest.
    if (wake > steady_now_ns()) timer_sleep_until(wake);
    while (steady_now_ns() < deadline_ns) {}
}

}  // namespace quarl::platform
