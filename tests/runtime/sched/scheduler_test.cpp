/*
 * Tests the event scheduler against a reference model and with small hand-written scripts. For the
 * comparison, a harness template runs the same seeded script on the model and on a thin adapter
 * around the scheduler, and the two logs must agree entry by entry. The scripts instead use a rig
 * with two events that records each dispatch and then calls a replaceable reaction, through which
 * a test can re-arm, nest or throw from inside a callback. Further tests cover saturation,
 * exceptions, checkpoints and profiling. Callbacks capture the address of their harness or rig, so
 * these objects have to stay in place while their scheduler is used.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/sched/scheduler.h"

using quarl::s64;
using quarl::u64;
using quarl::sched::Scheduler;
using quarl::sched::SchedulerCheckpoint;

namespace {

// One value serves as the deadline of an idle event, as the delay that cancels an event and as the
// result when nothing is pending. A real deadline can therefore be at most kIdle - 1.
constexpr u64 kIdle = ~u64{0};

// ---------------------------------------------------------------------------
// Reference model: a sorted set of (deadline, id) pairs. It follows the
// documented rules (earliest first, lowest id among equals, idle before the
// callback, time never goes back, refusals while a callback runs) with a
// structure unlike the scheduler's linear scan.
class Model {
public:
    using Callback = std::function<void(u64, u64)>;
    // The queue is left out because restore can rebuild it from the armed deadlines.
    struct Snapshot {
        u64 now;
        std::map<int, u64> armed;
    };

    int add_event(Callback cb) {
        callbacks_.push_back(std::move(cb));
        // Ids are indices in order of registration, which the lowest-id tie rule relies on.
        return static_cast<int>(callbacks_.size()) - 1;
    }
    void schedule(int id, u64 delay) {
        // Dropping the old entry first keeps at most one queue entry for each id, and it is also
        // all that a delay of kIdle needs.
        cancel(id);
        if (delay == kIdle) return;
        u64 d = now_ + delay;
        // An unsigned sum that wraps ends up below now_: at time 1000 a delay of kIdle - 1 gives
        // 998. A sum of exactly kIdle does not wrap but would read as idle, so both cases are
        // clamped to the last real deadline.
        if (d < now_ || d == kIdle) d = kIdle - 1;
        armed_[id] = d;
        queue_.insert({d, id});
    }
    u64 run_until(u64 target) {
        // The front is looked up again in each round because a callback may arm, cancel or,
        // through a nested run, dispatch other events. Something armed at or before the target
        // still runs in this call.
        while (!queue_.empty() && queue_.begin()->first <= target) {
            // This has to be a copy, since cancel erases the set element it comes from.
            auto [d, id] = *queue_.begin();
            // Going idle before the callback means that a re-arm made inside it survives, and that
            // an event whose callback throws is not left pending.
            cancel(id);
            // With a deadline of 10 and a time of 50 the event is 40 late and the time stays at
            // 50. An event on time moves now_ to its deadline and gets 0.
            const u64 late = now_ > d ? now_ - d : 0;
            if (d > now_) now_ = d;
            ++depth_;
            try {
                callbacks_[id](now_, late);
            } catch (...) {
                // Without this step one throwing callback would make checkpoint and restore refuse
                // for good.
                --depth_;
                throw;
            }
            --depth_;
        }
        // The time may already lie past the target, either from the start or because a callback
        // ran a nested call with a later target, so it is only ever raised here.
        if (target > now_) now_ = target;
        return queue_.empty() ? kIdle : queue_.begin()->first;
    }
    u64 next_deadline() const { return queue_.empty() ? kIdle : queue_.begin()->first; }
    u64 now() const { return now_; }
    Snapshot checkpoint() const {
        if (depth_) throw std::logic_error("scheduler checkpoint inside device callback");
        return {now_, armed_};
    }
    void restore(const Snapshot& s) {
        if (depth_) throw std::logic_error("scheduler restore inside device callback");
        now_ = s.now;
        armed_ = s.armed;
        queue_.clear();
        // Both containers must describe the same events, so the queue is rebuilt with the pair
        // turned round: deadline first for the sort order, then id for ties.
        for (auto [id, d] : armed_) queue_.insert({d, id});
    }
    // Moves time on without running anything (a restored record whose time
    // lies past its deadlines), so later dispatches are late.
    void jump(u64 k) {
        Snapshot s = checkpoint();
        s.now += k;
        restore(s);
    }

private:
    void cancel(int id) {
        auto it = armed_.find(id);
        if (it == armed_.end()) return;
        // The queue key is formed from the deadline kept in armed_, so a deadline changed in only
        // one of the two containers would leave a stale entry behind.
        queue_.erase({it->second, id});
        armed_.erase(it);
    }
    std::vector<Callback> callbacks_;
    std::map<int, u64> armed_;
    std::set<std::pair<u64, int>> queue_;
    u64 now_ = 0;
    // Counts callbacks in progress, nested ones included, so it returns to 0 only when the
    // outermost has finished.
    int depth_ = 0;
};

// The scheduler behind the same interface as the model.
class Real {
public:
    using Callback = quarl::sched::EventCallback;
    using Snapshot = SchedulerCheckpoint;
    // The name is built from the count before the event is added, giving e0, e1 and so on, so
    // names stay distinct within one scheduler.
    int add_event(Callback cb) { return s.add_event("e" + std::to_string(s.event_count()), std::move(cb)); }
    void schedule(int id, u64 delay) { s.schedule(id, delay); }
    u64 run_until(u64 target) { return s.run_until(target); }
    u64 next_deadline() const { return s.next_deadline(); }
    u64 now() const { return s.now; }
    Snapshot checkpoint() const { return s.checkpoint(); }
    void restore(const Snapshot& cp) { s.restore(cp); }
    void jump(u64 k) {
        Snapshot cp = s.checkpoint();
        cp.now += k;
        s.restore(cp);
    }
    Scheduler s;
};

// Drives one implementation with a seeded script. Callbacks draw their
// actions from the same random stream in dispatch order, so two
// implementations produce the same log exactly when they dispatch the same
// events at the same times with the same lateness and refusals.
template <class Impl>
class Harness {
public:
    using Log = std::vector<std::tuple<char, u64, u64, u64>>;

    Harness(u64 seed, int events) : rng_(seed) {
        // The lambda keeps this, so a harness must not be copied or moved once built. The loop
        // index equals the id that add_event hands out, which on_event then logs.
        for (int i = 0; i < events; ++i) impl_.add_event([this, i](u64 now, u64 late) { on_event(i, now, late); });
        events_ = events;
    }

    Log run(int steps) {
        for (int step = 0; step < steps; ++step) {
            // One of eleven actions is drawn per step. The time jump is among them because
            // ordinary runs go from deadline to deadline and seldom leave an event overdue.
            switch (pick(11)) {
            case 10:
                impl_.jump(pick(8));
                log_.emplace_back('J', impl_.now(), 0, 0);
                break;
            case 0:
            case 1:
            case 2: impl_.schedule(pick_id(), small_delay()); break;
            case 3: impl_.schedule(pick_id(), kIdle); break;
            case 4: {
                // Behind now too: only overdue events run, now stays.
                const u64 back = pick(4);
                // The check keeps the subtraction from wrapping: at time 2 with back 3 the target
                // becomes 0 instead of a huge number.
                const u64 target = impl_.now() >= back ? impl_.now() - back : 0;
                log_.emplace_back('R', target, impl_.run_until(target), impl_.now());
                break;
            }
            case 5:
            case 6:
            case 7: {
                const u64 target = impl_.now() + pick(12);
                // The arguments are evaluated before the entry is appended, so the E entries of
                // all dispatches made by this call stand in front of its R entry.
                log_.emplace_back('R', target, impl_.run_until(target), impl_.now());
                break;
            }
            case 8:
                // Steps run outside any callback, so neither this checkpoint nor the restore below
                // may be refused.
                saved_ = impl_.checkpoint();
                log_.emplace_back('C', impl_.now(), 0, 0);
                break;
            case 9:
                // Time can go back here, and the same snapshot may be restored several times.
                // Before the first checkpoint there is nothing to restore, but the step is logged
                // all the same.
                if (saved_) impl_.restore(*saved_);
                log_.emplace_back('B', impl_.now(), impl_.next_deadline(), 0);
                break;
            }
            // Logging the next deadline and the time after every step makes a difference show up
            // at the step that caused it, even if nothing was dispatched.
            log_.emplace_back('N', impl_.next_deadline(), impl_.now(), 0);
        }
        return log_;
    }

private:
    u64 pick(u64 n) { return rng_() % n; }
    // Needs at least one event, as pick(0) would divide by zero.
    int pick_id() { return static_cast<int>(pick(static_cast<u64>(events_))); }
    // Small delays make equal deadlines common.
    u64 small_delay() { return pick(5); }

    void on_event(int id, u64 now, u64 late) {
        log_.emplace_back('E', static_cast<u64>(id), now, late);
        // Callbacks can keep arming events within the target of the call that runs them. Once 4000
        // dispatches have been allowed to act, later ones only log, which bounds the work a script
        // can create.
        if (budget_ == 0) return;
        --budget_;
        const u64 actions = pick(4);
        for (u64 a = 0; a < actions; ++a) {
            switch (pick(7)) {
            case 0: impl_.schedule(id, 0); break;  // due again at once
            case 1: impl_.schedule(pick_id(), small_delay()); break;
            case 2: impl_.schedule(pick_id(), pick(20)); break;
            case 3: impl_.schedule(pick_id(), kIdle); break;
            case 4:
                // At most two nested runs may be open at a time, which limits how deep callbacks
                // and run_until can stack up.
                if (nest_ < 2) {
                    ++nest_;
                    const u64 target = impl_.now() + pick(6);
                    log_.emplace_back('r', target, impl_.run_until(target), impl_.now());
                    --nest_;
                }
                break;
            case 5:
                try {
                    impl_.checkpoint();
                    // An exclamation mark records a call that was accepted inside a callback, and
                    // a question mark a refusal with the wrong text. The test requires that
                    // neither occurs.
                    log_.emplace_back('!', 0, 0, 0);
                } catch (const std::logic_error& e) {
                    log_.emplace_back(
                        e.what() == std::string("scheduler checkpoint inside device callback") ? 'c' : '?', 0, 0, 0);
                }
                break;
            case 6:
                try {
                    // The empty snapshot would also fail the scheduler's event count check. That
                    // error is a logic_error too, but with another text, so a b entry shows that
                    // the running callback is checked first.
                    impl_.restore(typename Impl::Snapshot{});
                    log_.emplace_back('!', 1, 0, 0);
                } catch (const std::logic_error& e) {
                    log_.emplace_back(e.what() == std::string("scheduler restore inside device callback") ? 'b' : '?',
                                      0, 0, 0);
                }
                break;
            }
        }
    }

    Impl impl_;
    std::mt19937_64 rng_;
    int events_ = 0;
    int budget_ = 4000;
    int nest_ = 0;
    std::optional<typename Impl::Snapshot> saved_;
    // Each entry is a letter for its kind and three numbers, with 0 for those not used. An E entry
    // holds id, time and lateness.
    Log log_;
};

TEST(Scheduler, MatchesReferenceModelOnRandomScripts) {
    for (u64 seed = 1; seed <= 40; ++seed) {
        // Gives one to seven events: seed 6 has seven, seed 7 has one. With a single event there
        // are no ties, with more of them the id order matters.
        const int events = 1 + static_cast<int>(seed % 7);
        auto expected = Harness<Model>(seed, events).run(400);
        auto actual = Harness<Real>(seed, events).run(400);
        // The sizes must agree before the loop, which would otherwise index past the end of a
        // shorter log.
        ASSERT_EQ(actual.size(), expected.size()) << "seed " << seed;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(actual[i], expected[i]) << "seed " << seed << " entry " << i;
        }
        // The scripts must actually exercise dispatch, nesting and refusals.
        auto count = [&](char k) {
            std::size_t n = 0;
            for (auto& e : actual) n += std::get<0>(e) == k;
            return n;
        };
        EXPECT_GT(count('E'), 0u) << "seed " << seed;
        std::size_t late = 0;
        for (auto& e : actual) late += std::get<0>(e) == 'E' && std::get<3>(e) > 0;
        // Lateness, nesting and refusals depend on what a script happens to draw, so only this one
        // seed is required to show them.
        if (seed == 40) {
            EXPECT_GT(late, 0u);
            EXPECT_GT(count('r'), 0u);
            EXPECT_GT(count('c') + count('b'), 0u);
        }
        EXPECT_EQ(count('!') + count('?'), 0u) << "seed " << seed;
    }
}

// ---------------------------------------------------------------------------
// Edge cases, each a small script over events "a" and "b" that records
// (event, now, late) for every dispatch.

struct Dispatch {
    char event;
    u64 now;
    u64 late;
    bool operator==(const Dispatch&) const = default;
};

// Lets a failed comparison print readable entries: a@50+40 is event a run at time 50, 40 late.
std::ostream& operator<<(std::ostream& os, const Dispatch& d) { return os << d.event << "@" << d.now << "+" << d.late; }

struct Rig {
    // The scheduler, the record and the reaction must be declared before a and b, whose
    // initialisers register callbacks that use them. Registration order makes a the lower id, so a
    // wins ties.
    Scheduler s;
    std::vector<Dispatch> seen;
    // A reaction that does nothing stands in by default, because calling an empty std::function
    // would throw.
    std::function<void(char, u64)> react = [](char, u64) {};
    int a = s.add_event("a", [this](u64 now, u64 late) {
        seen.push_back({'a', now, late});
        // Runs after the dispatch was recorded, so an event whose reaction throws still appears in
        // seen.
        react('a', now);
    });
    int b = s.add_event("b", [this](u64 now, u64 late) {
        seen.push_back({'b', now, late});
        react('b', now);
    });
};

TEST(Scheduler, EmptySchedulerRunsNothingAndMovesTime) {
    Scheduler s;
    EXPECT_EQ(s.next_deadline(), kIdle);
    EXPECT_EQ(s.run_until(100), kIdle);
    EXPECT_EQ(s.now, 100u);
    EXPECT_EQ(s.run_until(50), kIdle);
    EXPECT_EQ(s.now, 100u);  // never back
    EXPECT_EQ(s.event_count(), 0u);
}

TEST(Scheduler, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> script;
        std::vector<Dispatch> expect;
        u64 now;
        u64 returned;  // of the last run_until
    };
    // Scripts store the result of their final run here by reference, and the loop clears it before
    // each case.
    u64 last = 0;
    const std::vector<Case> cases = {
        {"equal deadlines run in id order",
         [&](Rig& r) {
             // Arming b before a rules out that the events merely run in the order they were
             // armed.
             r.s.schedule(r.b, 10);
             r.s.schedule(r.a, 10);
             last = r.s.run_until(10);
         },
         {{'a', 10, 0}, {'b', 10, 0}},
         10,
         kIdle},
        {"re-arm with delay 0 runs again before the other tied event",
         [&](Rig& r) {
             int again = 1;
             // The counter is the lambda's own copy and keeps its value between calls. It allows a
             // single re-arm; without it, a would come due again at 5 forever and the run would
             // not end.
             r.react = [&r, again](char e, u64) mutable {
                 if (e == 'a' && again-- > 0) r.s.schedule(r.a, 0);
             };
             r.s.schedule(r.a, 5);
             r.s.schedule(r.b, 5);
             last = r.s.run_until(5);
         },
         {{'a', 5, 0}, {'a', 5, 0}, {'b', 5, 0}},
         5,
         kIdle},
        {"an arm beyond the target is not run but returned",
         [&](Rig& r) {
             r.react = [&r](char e, u64) {
                 // This happens at time 10, so b becomes due at 40. That lies past the target of
                 // 20, hence time stops at 20 and 40 is returned.
                 if (e == 'a') r.s.schedule(r.b, 30);
             };
             r.s.schedule(r.a, 10);
             last = r.s.run_until(20);
         },
         {{'a', 10, 0}},
         20,
         40},
        {"an arm within the target runs in the same call, in deadline order",
         [&](Rig& r) {
             r.react = [&r](char e, u64) {
                 // b runs at 3, so a becomes due at 5, still inside the running call with target
                 // 9.
                 if (e == 'b') r.s.schedule(r.a, 2);
             };
             r.s.schedule(r.b, 3);
             last = r.s.run_until(9);
         },
         {{'b', 3, 0}, {'a', 5, 0}},
         9,
         kIdle},
        {"target behind now runs only overdue events, late, now kept",
         [&](Rig& r) {
             r.s.schedule(r.a, 10);
             r.s.schedule(r.b, 30);
             r.s.now = 50;  // as if time had jumped past both
             // Both deadlines lie behind the time of 50, but the target decides: 10 is within 20
             // and runs 40 late, while 30 is not and comes back as the next deadline.
             last = r.s.run_until(20);
         },
         {{'a', 50, 40}},
         50,
         30},
        {"cancel makes the event idle",
         [&](Rig& r) {
             r.s.schedule(r.a, 10);
             r.s.schedule(r.a, kIdle);
             last = r.s.run_until(1000);
         },
         {},
         1000,
         kIdle},
        {"delay 0 runs at the current now with late 0",
         [&](Rig& r) {
             r.s.run_until(70);
             r.s.schedule(r.b, 0);
             // The target equals the current time, yet the call still has to run what is due at
             // that very moment.
             last = r.s.run_until(70);
         },
         {{'b', 70, 0}},
         70,
         kIdle},
        {"a pending deadline is replaced, not added",
         [&](Rig& r) {
             r.s.schedule(r.a, 10);
             r.s.schedule(r.a, 4);
             // Only the deadline 4 is left, so a runs once and nothing happens at 10.
             last = r.s.run_until(100);
         },
         {{'a', 4, 0}},
         100,
         kIdle},
        {"time jumps to each deadline in turn",
         [&](Rig& r) {
             r.react = [&r](char e, u64 now) {
                 EXPECT_EQ(r.s.now, now);
                 if (e == 'a') {
                     // The event being dispatched is already idle at this point, so b's deadline
                     // is what remains. The time seen in the callback is 15, not the target of 25.
                     EXPECT_EQ(r.s.next_deadline(), 25u);
                 }
             };
             r.s.schedule(r.b, 25);
             r.s.schedule(r.a, 15);
             last = r.s.run_until(25);
         },
         {{'a', 15, 0}, {'b', 25, 0}},
         25,
         kIdle},
    };
    for (const Case& c : cases) {
        Rig r;
        last = 0;
        c.script(r);
        EXPECT_EQ(r.seen, c.expect) << c.name;
        EXPECT_EQ(r.s.now, c.now) << c.name;
        EXPECT_EQ(last, c.returned) << c.name;
        EXPECT_EQ(r.s.depth, 0) << c.name;
    }
}

TEST(Scheduler, HugeDelaysSaturateInsteadOfWrapping) {
    Rig r;
    r.s.run_until(1000);
    r.s.schedule(r.a, kIdle - 1);     // would wrap to 998
    r.s.schedule(r.b, kIdle - 1000);  // would land exactly on kIdle, i.e. cancel
    EXPECT_EQ(r.s.deadlines[r.a], kIdle - 1);
    EXPECT_EQ(r.s.deadlines[r.b], kIdle - 1);
    // Both events stay pending at the clamped deadline, far beyond this target, so nothing runs
    // and that deadline is returned.
    EXPECT_EQ(r.s.run_until(1u << 30), kIdle - 1);
    EXPECT_TRUE(r.seen.empty());
    // The sum is exactly kIdle - 2, just below the clamped value, so a clamp that starts too early
    // would show.
    r.s.schedule(r.a, kIdle - 2 - r.s.now);  // fits: kept exactly
    EXPECT_EQ(r.s.deadlines[r.a], kIdle - 2);
}

TEST(Scheduler, ThrowingCallbackLeavesStateConsistent) {
    Rig r;
    r.react = [](char e, u64) {
        if (e == 'a') throw std::runtime_error("device fault");
    };
    r.s.schedule(r.a, 10);
    r.s.schedule(r.b, 20);
    // The exception ends the run at time 10 without advancing to 100. The second run below then
    // has to pick up b on time at 20.
    EXPECT_THROW(r.s.run_until(100), std::runtime_error);
    EXPECT_EQ(r.s.depth, 0);
    EXPECT_EQ(r.s.deadlines[r.a], kIdle);
    EXPECT_EQ(r.s.deadlines[r.b], 20u);  // not yet run, still pending
    EXPECT_EQ(r.s.now, 10u);
    EXPECT_EQ(r.s.run_until(100), kIdle);
    EXPECT_EQ(r.seen.back(), (Dispatch{'b', 20, 0}));

    // An event without a callback throws when it comes due, consistently too.
    const int empty = r.s.add_event("empty", nullptr);
    r.s.schedule(empty, 5);
    EXPECT_THROW(r.s.run_until(200), std::bad_function_call);
    EXPECT_EQ(r.s.depth, 0);
    EXPECT_EQ(r.s.deadlines[empty], kIdle);
    // The earlier run had reached 100, so the event was due at 105, and the throw kept time there
    // instead of at 200.
    EXPECT_EQ(r.s.now, 105u);
}

// ---------------------------------------------------------------------------
// Checkpoints.

TEST(Scheduler, CheckpointRoundTripKeepsCallbacksAndProfiling) {
    Rig r;
    r.s.schedule(r.a, 10);
    r.s.run_until(3);
    const SchedulerCheckpoint cp = r.s.checkpoint();
    EXPECT_EQ(cp.now, 3u);
    // Deadlines are stored by id, with idle events included as kIdle, so they line up with the
    // names.
    EXPECT_EQ(cp.deadlines, (std::vector<u64>{10, kIdle}));
    EXPECT_EQ(cp.names, (std::vector<std::string>{"a", "b"}));

    r.s.run_until(50);
    r.s.schedule(r.b, 1);
    // Changed after the checkpoint on purpose: profiling is not part of the saved state, so
    // restore must leave it on while time and deadlines go back.
    r.s.profiling = true;
    r.s.restore(cp);
    EXPECT_EQ(r.s.now, 3u);
    EXPECT_EQ(r.s.deadlines, cp.deadlines);
    EXPECT_TRUE(r.s.profiling);
    r.seen.clear();
    r.s.run_until(10);
    // Since a already ran once at 10, a second run shows that restore brought back its deadline
    // and that its callback is still attached.
    EXPECT_EQ(r.seen, (std::vector<Dispatch>{{'a', 10, 0}}));
}

TEST(Scheduler, RestoreRefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(SchedulerCheckpoint&)> damage;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"one deadline short", [](SchedulerCheckpoint& cp) { cp.deadlines.pop_back(); },
         "scheduler checkpoint event count mismatch"},
        {"one name extra", [](SchedulerCheckpoint& cp) { cp.names.push_back("c"); },
         "scheduler checkpoint event count mismatch"},
        {"count checked before names",
         [](SchedulerCheckpoint& cp) {
             // Both checks would fail here, as there are three names for two events and none
             // matches. The expected message shows which one comes first.
             cp.names = {"x", "y", "z"};
         },
         "scheduler checkpoint event count mismatch"},
        {"same count, other name", [](SchedulerCheckpoint& cp) { cp.names[1] = "c"; },
         "scheduler checkpoint event identity mismatch"},
        {"name with a trailing byte", [](SchedulerCheckpoint& cp) { cp.names[0] = std::string("a\0", 2); },
         "scheduler checkpoint event identity mismatch"},
        {"names in another order", [](SchedulerCheckpoint& cp) { std::swap(cp.names[0], cp.names[1]); },
         "scheduler checkpoint event identity mismatch"},
    };
    for (const Case& c : cases) {
        Rig r;
        r.s.schedule(r.b, 7);
        SchedulerCheckpoint cp = r.s.checkpoint();
        // The altered time and deadline differ from the live ones, so a restore that copied
        // anything before refusing would be caught by the checks at the end.
        cp.now = 1234;
        cp.deadlines[0] = 99;
        c.damage(cp);
        r.s.run_until(2);
        try {
            r.s.restore(cp);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // Validating alone must refuse the same checkpoint, also without touching the state.
        EXPECT_THROW(r.s.validate(cp), std::invalid_argument) << c.name;
        EXPECT_EQ(r.s.now, 2u) << c.name;
        EXPECT_EQ(r.s.deadlines, (std::vector<u64>{kIdle, 7})) << c.name;
    }
}

TEST(Scheduler, CheckpointAndRestoreRefusedInsideCallback) {
    Rig r;
    // Taken outside any callback, so the running callback is the only reason for the refusals
    // below.
    const SchedulerCheckpoint good = r.s.checkpoint();
    std::vector<std::string> messages;
    r.react = [&](char, u64) {
        for (auto attempt :
             {std::function<void()>([&] { r.s.checkpoint(); }), std::function<void()>([&] { r.s.restore(good); }),
              std::function<void()>([&] { r.s.validate(good); })}) {
            // Catching here keeps the refusal inside the callback; otherwise it would end the
            // dispatch and the remaining attempts would not be made.
            try {
                attempt();
                messages.push_back("accepted");
            } catch (const std::logic_error& e) {
                messages.push_back(e.what());
            }
        }
    };
    r.s.schedule(r.a, 4);
    r.s.run_until(4);
    EXPECT_EQ(messages, (std::vector<std::string>{"scheduler checkpoint inside device callback",
                                                  "scheduler restore inside device callback",
                                                  "scheduler restore inside device callback"}));
    EXPECT_EQ(r.s.now, 4u);
}

// ---------------------------------------------------------------------------
// Profiling.

TEST(Scheduler, ProfilingTimesOnlyOutermostDispatches) {
    Scheduler s;
    // Captured by reference because the id exists only after the second add_event, while the outer
    // callback already needs it.
    int inner = -1;
    const int outer = s.add_event("outer", [&](u64 now, u64) {
        s.schedule(inner, 0);
        // Runs the inner event, due at once, inside the outer callback, which makes it a nested
        // dispatch.
        s.run_until(now);
    });
    inner = s.add_event("inner", [](u64, u64) {
        // Spinning on a steady clock gives the inner event a known minimum duration, against which
        // the outer time can be checked.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() < until) {}
    });
    const int thrower = s.add_event("thrower", [](u64, u64) { throw std::runtime_error("x"); });

    s.schedule(outer, 1);
    s.run_until(1);
    EXPECT_EQ(s.events[outer].calls, 0u);  // off by default
    EXPECT_EQ(s.events[outer].host_ns, 0u);

    s.profiling = true;
    s.schedule(outer, 1);
    s.run_until(2);
    auto [outer_ns, outer_calls] = s.event_timing(outer);
    auto [inner_ns, inner_calls] = s.event_timing(inner);
    EXPECT_EQ(outer_calls, 1u);
    EXPECT_GE(outer_ns, 2'000'000u);  // includes the nested event's time
    // Timing the nested event as well would count its 2 ms twice, once here and once in the outer
    // event.
    EXPECT_EQ(inner_calls, 0u);
    EXPECT_EQ(inner_ns, 0u);

    s.schedule(thrower, 0);
    EXPECT_THROW(s.run_until(5), std::runtime_error);
    EXPECT_EQ(s.event_timing(thrower).second, 1u);  // counted although it threw
    // The throw left time at 2, so outer is due there. A second counted call shows that profiling
    // still works after an exception.
    s.schedule(outer, 0);
    s.run_until(5);
    EXPECT_EQ(outer_calls, 2u);  // the pair refers into the event
}

}  // namespace
