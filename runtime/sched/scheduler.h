// The machine's only clock for device activity.
//
// Time is counted in SH-4 cycles since power-on. Each device registers its
// named events once, during machine set-up, and then arms them with a delay
// from the scheduler's own time; run_until dispatches whatever has come due,
// earliest deadline first and, among equal deadlines, lowest id first.
// Game thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/types.h"

namespace quarl::sched {

// now: scheduler time at dispatch; late: how far now already lay past the
// event's deadline (0 when on time).
using EventCallback = std::function<void(u64 now, u64 late)>;

// The scheduler's part of a core checkpoint: time and deadlines, plus the
// names that tie each deadline to its event. No callbacks, no profiling.
struct SchedulerCheckpoint {
    u64 now = 0;
    std::vector<u64> deadlines;
    std::vector<std::string> names;

    bool operator==(const SchedulerCheckpoint&) const = default;
};

class Scheduler {
public:
    // A deadline that never comes: the event is idle.
    static constexpr u64 kIdle = ~u64{0};

    struct Event {
        std::string name;
        EventCallback callback;
        u64 host_ns = 0;  // host time spent in profiled outermost dispatches
        u64 calls = 0;    // profiled outermost dispatches
    };

    // Registers an idle event and returns its id (ids count up from 0 in
    // registration order and stay valid for the scheduler's life).
    int add_event(std::string name, EventCallback callback);

    // Arms event id for now + delay, replacing any pending deadline; a delay
    // of kIdle cancels it. A sum that would pass the end of time saturates
    // just short of kIdle, so a huge delay means "far away", never "early".
    void schedule(int id, u64 delay);

    // Runs every event due at or before target, then moves now up to target
    // (never back). Returns the earliest deadline still pending, or kIdle.
    u64 run_until(u64 target);

    // The smallest pending deadline, kIdle when every event is idle.
    u64 next_deadline() const;

    std::size_t event_count() const { return events.size(); }

    // {host_ns, calls} of event id, as references into the event.
    std::pair<const u64&, const u64&> event_timing(int id) const;

    // Refused (std::logic_error) while a callback runs.
    SchedulerCheckpoint checkpoint() const;
    // Throws exactly what restore would throw for cp, changing nothing.
    void validate(const SchedulerCheckpoint& cp) const;
    // Checks everything first; on success only deadlines and now change.
    void restore(const SchedulerCheckpoint& cp);

    bool profiling = false;  // time outermost dispatches with the host clock
    s32 depth = 0;           // callbacks now running; non-zero = inside device dispatch
    std::vector<Event> events;
    std::vector<u64> deadlines;  // one per event, kIdle when idle; written only through the scheduler
    u64 now = 0;

private:
    // The event earliest() would pick, kept from one question to the next:
    // each service of the processor asks for it twice and most schedule()
    // calls cannot change it.
    static constexpr int kNone = -1;     // every event idle
    static constexpr int kUnknown = -2;  // to be found again
    int first() const;
    mutable int first_ = kUnknown;
};

}  // namespace quarl::sched
