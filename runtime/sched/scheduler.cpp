/*
 * Dispatches timed callbacks from two parallel vectors, events and deadlines, both indexed by
 * event id. An event fires once and goes idle, so a periodic device calls schedule again from its
 * callback. The next event to fire is cached in first_, and code that changes a deadline must
 * either keep that cache right or set it to kUnknown, which makes first() scan again. The depth
 * counter marks running callbacks and bars checkpoints and restores meanwhile.
 */
#include "runtime/sched/scheduler.h"

#include <cassert>
#include <chrono>
#include <stdexcept>

namespace quarl::sched {

namespace {

u64 host_now_ns() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Lowest deadline, first id among equals (a later id must be strictly
// earlier to win). Returns -1 when every event is idle.
int earliest(const std::vector<u64>& deadlines) {
    int best = -1;
    u64 best_deadline = Scheduler::kIdle;
    for (std::size_t i = 0; i < deadlines.size(); ++i) {
        // Starting from kIdle with a strict compare skips idle events.
        if (deadlines[i] < best_deadline) {
            best_deadline = deadlines[i];
            best = static_cast<int>(i);
        }
    }
    return best;
}

}  // namespace

int Scheduler::add_event(std::string name, EventCallback callback) {
    events.push_back(Event{std::move(name), std::move(callback), 0, 0});
    // Keeps both vectors the same length; the new event is idle, so the cached first event still
    // holds.
    deadlines.push_back(kIdle);
    return static_cast<int>(events.size()) - 1;
}

void Scheduler::schedule(int id, u64 delay) {
    assert(id >= 0 && static_cast<std::size_t>(id) < deadlines.size());
    u64 deadline = kIdle;
    // Catches a wrapped sum and also one that lands exactly on kIdle, which would read as
    // cancelled: now 10 with delay kIdle - 10 becomes kIdle - 1.
    if (delay != kIdle && (__builtin_add_overflow(now, delay, &deadline) || deadline == kIdle)) deadline = kIdle - 1;
    const u64 before = deadlines[id];
    deadlines[id] = deadline;
    // The first event keeps its place unless this one now comes before it,
    // or it is this one and it moved later.
    if (first_ == kUnknown) return;
    // If event 2 is first at 100, arming event 1 for 100 takes its place, while event 3 at 100
    // does not. The kNone test comes first because -1 must not index deadlines.
    if (first_ == id) {
        if (deadline > before) first_ = kUnknown;
    } else if (first_ == kNone ? deadline != kIdle
                               : deadline < deadlines[first_] || (deadline == deadlines[first_] && id < first_)) {
        first_ = id;
    }
}

int Scheduler::first() const {
    if (first_ == kUnknown) first_ = earliest(deadlines);
    return first_;
}

u64 Scheduler::run_until(u64 target) {
    for (;;) {
        const int id = first();
        if (id < 0 || deadlines[id] > target) {
            if (now < target) now = target;
            return id < 0 ? kIdle : deadlines[id];
        }
        const u64 deadline = deadlines[id];
        // An event due at 100 but dispatched when now is 130 gets now 130 and late 30; time is not
        // turned back.
        const u64 late = now > deadline ? now - deadline : 0;
        if (now < deadline) now = deadline;
        deadlines[id] = kIdle;  // idle before the call, so the callback may re-arm it
        // A stale cache would keep naming this idle event and could end the loop with others still
        // due.
        first_ = kUnknown;

        ++depth;
        // Nested dispatches already fall within the outer one's time, so timing them too would
        // count it twice.
        const bool timed = profiling && depth == 1;
        const u64 start = timed ? host_now_ns() : 0;
        try {
            events[id].callback(now, late);
        } catch (...) {
            if (timed) {
                events[id].host_ns += host_now_ns() - start;
                ++events[id].calls;
            }
            // Without this a throwing callback would leave depth raised, and later checkpoints
            // would be refused.
            --depth;
            throw;
        }
        if (timed) {
            events[id].host_ns += host_now_ns() - start;
            ++events[id].calls;
        }
        --depth;
    }
}

u64 Scheduler::next_deadline() const {
    const int id = first();
    return id < 0 ? kIdle : deadlines[id];
}

std::pair<const u64&, const u64&> Scheduler::event_timing(int id) const {
    const Event& e = events[id];
    return {e.host_ns, e.calls};
}

SchedulerCheckpoint Scheduler::checkpoint() const {
    // The running event's deadline has been set to idle, so a record taken now could lose its next
    // firing.
    if (depth != 0) throw std::logic_error("scheduler checkpoint inside device callback");
    SchedulerCheckpoint cp;
    cp.now = now;
    cp.deadlines = deadlines;
    cp.names.reserve(events.size());
    for (const Event& e : events) cp.names.push_back(e.name);
    return cp;
}

void Scheduler::validate(const SchedulerCheckpoint& cp) const {
    if (depth != 0) throw std::logic_error("scheduler restore inside device callback");
    if (cp.deadlines.size() != events.size() || cp.names.size() != events.size())
        throw std::invalid_argument("scheduler checkpoint event count mismatch");
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Deadlines are matched by position, so the same events registered in another order are
        // refused.
        if (cp.names[i] != events[i].name) throw std::invalid_argument("scheduler checkpoint event identity mismatch");
    }
}

void Scheduler::restore(const SchedulerCheckpoint& cp) {
    validate(cp);
    deadlines = cp.deadlines;
    // The cached event was chosen from the old deadlines.
    first_ = kUnknown;
    now = cp.now;
}

}  // namespace quarl::sched
