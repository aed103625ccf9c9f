#include "platform/present_layer/compositor_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

namespace quarl::platform::present {

struct VblankPublisher::Slot {
    std::atomic<s64> vblank{0};
    s64 period = 0;
};

namespace {

constexpr s64 kSixtyHzPeriod = 16'666'666;

// The running swap chains' slots, oldest first. A slot leaves the list under
// the lock before it is freed, so a reader holding the lock may use it.
struct Publishers {
    std::mutex mutex;
    std::vector<VblankPublisher::Slot*> slots;
};

Publishers& publishers() {
    static Publishers p;
    return p;
}

// Floor division for a positive divisor.
s64 floor_div(s64 a, s64 b) {
    const s64 q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

s64 steady_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

s64 refresh_period_ns(double hz) {
    if (!std::isfinite(hz) || hz <= 0.0 || hz > 1e9) return kSixtyHzPeriod;
    return static_cast<s64>(1e9 / hz);
}

s64 grid_vblank(s64 anchor_ns, s64 period_ns, s64 now_ns) {
    if (period_ns < 1) return now_ns;
    return anchor_ns + floor_div(now_ns - anchor_ns, period_ns) * period_ns;
}

RefreshTicks::RefreshTicks(s64 start_ns, s64 period_ns)
    : period_(std::max<s64>(period_ns, 1)), next_(start_ns + period_), last_(start_ns) {}

s64 RefreshTicks::advance(s64 now_ns) {
    // More than a period late: the blanks in between were missed, as a display
    // misses them, and this refresh belongs to the latest one.
    const s64 tick = now_ns - next_ >= period_ ? grid_vblank(next_, period_, now_ns) : next_;
    next_ = tick + period_;
    last_ = tick;
    return tick;
}

VblankPublisher::VblankPublisher(s64 first_vblank_ns, s64 period_ns) : slot_(std::make_unique<Slot>()) {
    slot_->vblank.store(first_vblank_ns, std::memory_order_relaxed);
    slot_->period = period_ns;
    Publishers& p = publishers();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.slots.push_back(slot_.get());
}

VblankPublisher::~VblankPublisher() {
    Publishers& p = publishers();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.slots.erase(std::remove(p.slots.begin(), p.slots.end(), slot_.get()), p.slots.end());
}

void VblankPublisher::publish(s64 vblank_ns) { slot_->vblank.store(vblank_ns, std::memory_order_relaxed); }

bool composition_timing(double display_hz, s64 now_ns, u64* vblank_ns, u64* period_ns) {
    // Anchored at the first query of the process; thread-safe by the rules of
    // function-local statics.
    static const s64 grid_anchor = now_ns;
    s64 vblank = 0;
    s64 period = 0;
    bool ticking = false;
    {
        Publishers& p = publishers();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.slots.empty()) {
            ticking = true;
            vblank = p.slots.back()->vblank.load(std::memory_order_relaxed);
            period = p.slots.back()->period;
        }
    }
    if (!ticking) {
        period = refresh_period_ns(display_hz);
        vblank = grid_vblank(grid_anchor, period, now_ns);
    }
    if (period <= 0 || vblank <= 0) return false;
    *vblank_ns = static_cast<u64>(vblank);
    *period_ns = static_cast<u64>(period);
    return true;
}

bool composition_timing(double display_hz, u64* vblank_ns, u64* period_ns) {
    return composition_timing(display_hz, steady_clock_ns(), vblank_ns, period_ns);
}

}  // namespace quarl::platform::present
