// The DXGI presenter's queue rules against a scripted swap chain and clock:
// which frames are skipped, how the queue limit deepens and backs off, the
// hand-over through the keyed mutex, and the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "render/vk/dxgi_presenter.h"

namespace quarl::render::vk {
namespace {

// Nanoseconds, the unit of the scripted clock and of the state fields ending in _ns.
constexpr s64 kSecond = 1'000'000'000;
constexpr s64 kMs = 1'000'000;

// One object shared by reference between the test and the fakes: the test writes the answers it
// wants, and the fakes read them and write back what was called. It has to outlive the presenter
// that holds the fakes. The acquire, copy and present fakes also move `now` on, so the durations
// the presenter measures come out as exact numbers.
struct Script {
    s64 now = 1 * kSecond;           // the fake clock (never 0: 0 means "no present yet")
    // The queue length is this count less `shown`: 102 against 100 means two presents are still
    // waiting.
    u32 last_present = 100;          // what the swap chain reports
    std::optional<u32> shown = 100;  // statistics' present count; none: the query fails
    bool last_fails = false;
    bool get_buffer_fails = false;
    present::Result present_result = present::kOk;
    present::Result acquire_result = present::kOk;
    // Time each call takes on the fake clock.
    s64 acquire_ns = 0, copy_ns = 0, present_ns = 0;
    // What happened.
    std::vector<std::string> calls;
    struct Presented {
        u32 sync_interval;
        u32 flags;
    };
    std::vector<Presented> presents;
    int copies = 0;
};

class FakeTexture final : public present::Texture {
public:
    present::TextureDesc desc() const override { return {}; }
    // The query fails, which does not matter here: the tests put a FakeMutex straight into
    // SharedImage.
    present::Result query_keyed_mutex(std::shared_ptr<present::KeyedMutex>*) override { return present::kNoInterface; }
    present::Result create_shared_handle(u32, present::SharedHandle*) override { return present::kNoInterface; }
};

class FakeMutex final : public present::KeyedMutex {
public:
    explicit FakeMutex(Script& s) : s_(s) {}
    present::Result acquire_sync(u64 key, u32 timeout_ms) override {
        // Logged before the result is returned, so an acquire that times out still appears in
        // `calls`, and its time passes on the clock as well.
        s_.calls.push_back("acquire " + std::to_string(key) + " " + std::to_string(timeout_ms));
        s_.now += s_.acquire_ns;
        return s_.acquire_result;
    }
    present::Result release_sync(u64 key) override {
        s_.calls.push_back("release " + std::to_string(key));
        return present::kOk;
    }

private:
    Script& s_;
};

class FakeDeviceContext final : public present::DeviceContext {
public:
    explicit FakeDeviceContext(Script& s) : s_(s) {}
    void clear_state() override {}
    void flush() override {}
    void copy_resource(present::Texture&, present::Texture&) override {
        ++s_.copies;
        s_.now += s_.copy_ns;
    }

private:
    Script& s_;
};

class FakeSwapChain final : public present::SwapChain {
public:
    explicit FakeSwapChain(Script& s) : s_(s) {}
    present::Result get_buffer(u32, std::shared_ptr<present::Texture>* texture) override {
        if (s_.get_buffer_fails) return present::kFail;
        *texture = std::make_shared<FakeTexture>();
        return present::kOk;
    }
    present::Result present(u32 sync_interval, u32 flags) override {
        // Recorded whatever present_result says, so a failing present still counts in `presents`.
        s_.presents.push_back({sync_interval, flags});
        s_.now += s_.present_ns;
        return s_.present_result;
    }
    present::Result resize_buffers(u32, u32, u32, present::Format, u32) override { return present::kOk; }
    present::Result get_last_present_count(u32* count) override {
        if (s_.last_fails) return present::kFail;
        *count = s_.last_present;
        return present::kOk;
    }
    present::Result get_frame_statistics(present::FrameStatistics* statistics) override {
        // An empty optional stands for a swap chain without statistics; the caller's count is then
        // left unwritten.
        if (!s_.shown) return present::kNoStatistics;
        statistics->present_count = *s_.shown;
        return present::kOk;
    }
    present::Result set_maximum_frame_latency(u32) override { return present::kOk; }
    present::Waitable frame_latency_waitable() override { return -1; }

private:
    Script& s_;
};

// A presenter on fakes with two shared images and the scripted clock.
class Rig {
public:
    // Fills the presenter's state by hand, so no real device is involved. The clock lambda holds
    // `this`, so a Rig must stay where it was built. Depth and minimum start equal: Rig(2) begins
    // at depth 2 and may not fall below it.
    explicit Rig(s32 min_depth = 1) {
        DxgiPresenter::State& s = *presenter.state;
        s.swap_chain = std::make_shared<FakeSwapChain>(script);
        s.device_context = std::make_shared<FakeDeviceContext>(script);
        s.adapter_name = "Test GPU";
        for (int i = 0; i < 2; ++i) {
            DxgiPresenter::SharedImage image;
            image.texture = std::make_shared<FakeTexture>();
            image.keyed_mutex = std::make_shared<FakeMutex>(script);
            s.shared.push_back(std::move(image));
        }
        s.clock = [this] { return script.now; };
        s.depth = s.min_depth = min_depth;
    }
    // This body runs before the members are destroyed, so the presenter's own destructor finds a
    // count of zero.
    ~Rig() { presenter.state->present_ms.count = 0; }  // no report from the fixture itself

    // One present at time `at` (seconds) with `pending` presents waiting.
    bool present_at(double at, s64 pending, u32 mode = 0) {
        // `now` is set outright, dropping any time the previous calls added. `shown` goes back to
        // 100, so the difference of the counts is exactly `pending`.
        script.now = static_cast<s64>(at * kSecond);
        script.shown = 100;
        script.last_present = static_cast<u32>(100 + pending);
        return presenter.present(0, mode);
    }
    // A skip at `at`: two presents waiting beyond the current depth.
    void skip_at(double at) {
        const u64 before = state().skipped;
        // depth + 1 is the smallest queue that is too long: 2 at depth 1, 4 at depth 3. The depth
        // is read before the call, which may itself deepen it. The ASSERT below leaves this helper
        // alone, and the calling test goes on.
        present_at(at, state().depth + 1);
        ASSERT_EQ(state().skipped, before + 1) << "at " << at;
    }
    DxgiPresenter::State& state() { return *presenter.state; }

    // Declared before the presenter and so destroyed after it; the fakes and the clock refer to it
    // until then.
    Script script;
    DxgiPresenter presenter;
};

// In mode 0 a frame is skipped when pending exceeds the depth: at depth 2, two waiting presents
// pass and three do not. Modes 1 and 2 present with sync interval 0 even with a long queue, and
// mode 2 adds the tearing flag when the state allows it. A queue of unknown length counts as not
// full.
TEST(DxgiPresentRules, SkipsOnlyInAdaptiveModeWhenTheQueueIsFull) {
    constexpr s64 kUnknown = -1;   // statistics not available
    constexpr s64 kNegative = -2;  // the counts ran backwards
    struct Case {
        u32 mode;
        s32 depth;
        s64 pending;
        bool tearing;
        bool skipped;
        u32 sync_interval;
        u32 flags;
        int bucket;
    };
    // Buckets 0 to 2 hold that exact number of pending presents, bucket 3 holds three or more and
    // bucket 4 the unknown. Skipped frames are counted too. For skipped rows the interval and
    // flags are not looked at.
    const Case cases[] = {
        {0, 1, 0, false, false, 1, 0, 0},
        {0, 1, 1, false, false, 1, 0, 1},
        {0, 1, 2, false, true, 0, 0, 2},
        {0, 1, 5, false, true, 0, 0, 3},
        {0, 1, kUnknown, false, false, 1, 0, 4},
        {0, 1, kNegative, false, false, 1, 0, 4},
        {0, 2, 2, false, false, 1, 0, 2},
        {0, 2, 3, false, true, 0, 0, 3},
        {0, 3, 3, false, false, 1, 0, 3},
        {1, 1, 4, true, false, 0, 0, 3},
        {2, 1, 4, true, false, 0, present::kPresentAllowTearing, 3},
        {2, 1, 4, false, false, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " depth " + std::to_string(c.depth) + " pending " +
                     std::to_string(c.pending));
        Rig rig(c.depth);
        rig.state().tearing = c.tearing;
        rig.script.now = 5 * kSecond;
        rig.script.shown = c.pending == kUnknown ? std::nullopt : std::optional<u32>(100);
        // kUnknown becomes 0 here, as the failing statistics decide that case. For kNegative, 98
        // less 100 would wrap to 4294967294 in u32 and look like a very full queue; the frame must
        // be shown and counted as unknown instead.
        rig.script.last_present = c.pending == kNegative ? 98 : static_cast<u32>(100 + std::max<s64>(c.pending, 0));
        EXPECT_TRUE(rig.presenter.present(1, c.mode));
        EXPECT_EQ(rig.state().skipped, c.skipped ? 1u : 0u);
        EXPECT_EQ(rig.script.copies, c.skipped ? 0 : 1);
        // Skipped or not, the image is taken with key 1 and given back with 0.
        EXPECT_EQ(rig.script.calls, (std::vector<std::string>{"acquire 1 1000", "release 0"}));
        // Has to stop the test on a mismatch, since presents[0] is read next.
        ASSERT_EQ(rig.script.presents.size(), c.skipped ? 0u : 1u);
        if (!c.skipped) {
            EXPECT_EQ(rig.script.presents[0].sync_interval, c.sync_interval);
            EXPECT_EQ(rig.script.presents[0].flags, c.flags);
        }
        for (int b = 0; b < 5; ++b) EXPECT_EQ(rig.state().pending_counts[b], b == c.bucket ? 1u : 0u) << "bucket " << b;
    }
}

// Here the statistics work but the last present count does not. Both are needed, so one failing
// query is enough to make the length unknown.
TEST(DxgiPresentRules, AFailedCountQueryLeavesPendingUnknown) {
    Rig rig;
    rig.script.last_fails = true;
    rig.script.last_present = 200;  // would be a full queue if it were read
    EXPECT_TRUE(rig.presenter.present(0, 0));
    EXPECT_EQ(rig.state().skipped, 0u);
    EXPECT_EQ(rig.state().pending_counts[4], 1u);
}

TEST(DxgiPresentRules, TwoSkipsWithin30SecondsDeepenAndTheDepthDropsAfterTheBackOff) {
    Rig rig;
    rig.skip_at(10);
    EXPECT_EQ(rig.state().depth, 1) << "one skip does not deepen";
    rig.skip_at(20);
    EXPECT_EQ(rig.state().depth, 2);
    EXPECT_EQ(rig.state().deepened, 1u);
    EXPECT_EQ(rig.state().max_depth, 2);
    // The first wait is 10 s from the deepening at 20 s. backoff_s already holds the wait for the
    // next time, twice as long. The skip times are cleared, so a further deepening needs two fresh
    // skips.
    EXPECT_EQ(rig.state().next_shallow_ns, 30 * kSecond);
    EXPECT_EQ(rig.state().backoff_s, 20);
    EXPECT_TRUE(rig.state().skip_times.empty());
    // With depth 2, two waiting presents are allowed.
    rig.present_at(25, 2);
    EXPECT_EQ(rig.state().skipped, 2u);
    // Half a second early nothing changes; at exactly 30 s the drop is due, so the limit is
    // inclusive.
    rig.present_at(29.5, 0);
    EXPECT_EQ(rig.state().depth, 2);
    rig.present_at(30, 0);
    EXPECT_EQ(rig.state().depth, 1);
    EXPECT_EQ(rig.state().last_shallow_ns, 30 * kSecond);
    // The drop sets a new time from the current back-off: 30 s + 20 s.
    EXPECT_EQ(rig.state().next_shallow_ns, 50 * kSecond);
    // Time spent above depth 1: from the skip at 20 s to the drop at 30 s.
    EXPECT_DOUBLE_EQ(rig.state().seconds_deeper, 10.0);
    // Past the 50 s mark, but the depth is already at its minimum, so neither it nor the time
    // spent deeper changes.
    rig.present_at(100, 0);
    EXPECT_EQ(rig.state().depth, 1) << "never below the minimum";
    EXPECT_DOUBLE_EQ(rig.state().seconds_deeper, 10.0);
}

// Skips work in pairs: those at 1 and 2 s take the depth to 2, those at 3 and 4 s to 3. The pair
// at 5 and 6 s finds the depth at its limit, so nothing is deepened and the two times stay in the
// list. The six skips fall before the earliest drop, due at 12 s.
TEST(DxgiPresentRules, TheDepthStopsAtThree) {
    Rig rig;
    for (double t : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) rig.skip_at(t);
    EXPECT_EQ(rig.state().depth, 3);
    EXPECT_EQ(rig.state().deepened, 2u);
    EXPECT_EQ(rig.state().max_depth, 3);
    EXPECT_EQ(rig.state().skip_times.size(), 2u);
}

// The first cycle skips at 1 and 2 s and drops at 12 s; the second skips at 13 and 14 s and drops
// at 34 s, and so on. Doubling 160 would give 320, which is held to 240.
TEST(DxgiPresentRules, BackOffDoublesUpTo240Seconds) {
    Rig rig;
    std::vector<s64> waits;
    double t = 1;
    for (int cycle = 0; cycle < 7; ++cycle) {
        rig.skip_at(t);
        rig.skip_at(t + 1);
        ASSERT_EQ(rig.state().depth, 2);
        const s64 deepened_at = static_cast<s64>((t + 1) * kSecond);
        waits.push_back((rig.state().next_shallow_ns - deepened_at) / kSecond);
        const double drop = static_cast<double>(rig.state().next_shallow_ns) / kSecond;
        rig.present_at(drop, 0);
        ASSERT_EQ(rig.state().depth, 1);
        t = drop + 1;  // the next deepening comes well within 120 s of the drop
    }
    EXPECT_EQ(waits, (std::vector<s64>{10, 20, 40, 80, 160, 240, 240}));
    EXPECT_EQ(rig.state().deepened, 7u);
}

// The last drop is at 34 s. With a gap of 120 the deepening comes at 154 s, exactly 120 s later,
// and still uses the doubled wait of 40 s; at 155 s the wait is 10 s again. So the comparison is
// strict, and it is the deepening skip that counts, not the one a second before it.
TEST(DxgiPresentRules, BackOffStartsAgainMoreThan120SecondsAfterTheLastDrop) {
    for (const double gap : {120.0, 121.0}) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        Rig rig;
        rig.skip_at(1);
        rig.skip_at(2);         // wait 10 s
        rig.present_at(12, 0);  // drop
        rig.skip_at(13);
        rig.skip_at(14);        // wait 20 s
        rig.present_at(34, 0);  // drop at 34 s
        ASSERT_EQ(rig.state().backoff_s, 40);
        rig.skip_at(34 + gap - 1);
        rig.skip_at(34 + gap);
        const s64 wait = (rig.state().next_shallow_ns - static_cast<s64>((34 + gap) * kSecond)) / kSecond;
        EXPECT_EQ(wait, gap > 120 ? 10 : 40);
    }
}

// 31 s separate the first two skips, so the first is dropped from the list and the depth stays.
// The third comes 8 s after the second and deepens.
TEST(DxgiPresentRules, ASkipOlderThan30SecondsIsForgotten) {
    Rig rig;
    rig.skip_at(1);
    rig.skip_at(32);
    EXPECT_EQ(rig.state().depth, 1);
    EXPECT_EQ(rig.state().skip_times.size(), 1u);
    rig.skip_at(40);
    EXPECT_EQ(rig.state().depth, 2);
}

TEST(DxgiPresentRules, MinimumDepthFromTheEnvironment) {
    struct Case {
        const char* text;
        s32 depth;
    };
    // An unset variable gives 0, while the set values end up between 1 and 3. Text without a
    // number gives 1, and of "2x" the leading digit counts.
    const Case cases[] = {{nullptr, 0}, {"0", 1}, {"7", 3}, {"2", 2}, {"3", 3}, {"-4", 1}, {"abc", 1}, {"2x", 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(detail::dxgi_min_depth(c.text), c.depth) << (c.text ? c.text : "unset");
    }
    // From a minimum of 2 the depth rises to 3 and comes back to 2, no lower.
    Rig rig(2);
    rig.skip_at(1);
    rig.skip_at(2);
    EXPECT_EQ(rig.state().depth, 3);
    // Deepened at 2 s with a wait of 10 s, so 12 s is the first moment the drop is due.
    rig.present_at(12, 0);
    EXPECT_EQ(rig.state().depth, 2);
    rig.present_at(500, 0);
    EXPECT_EQ(rig.state().depth, 2);
    EXPECT_EQ(DxgiPresenter::queue_depth(&rig.presenter), 2);
    // A static call that takes the presenter as a pointer; null gives 0, which is below the depths
    // a presenter uses here.
    EXPECT_EQ(DxgiPresenter::queue_depth(nullptr), 0);
}

// A failed acquire ends the frame: false is returned, nothing is copied or presented, and no
// release follows, as the mutex was not obtained. `skipped` stays at 0 because it counts the
// frames left out for a full queue.
TEST(DxgiPresentRules, AnImageNotHandedOverSkipsTheFrameWithALine) {
    Rig rig;
    rig.script.acquire_result = present::kWaitTimeout;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.presenter.present(1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "dxgi: shared image 1 not handed over (0x00000102); frame skipped\n");
    EXPECT_EQ(rig.script.copies, 0);
    EXPECT_TRUE(rig.script.presents.empty());
    EXPECT_EQ(rig.script.calls, (std::vector<std::string>{"acquire 1 1000"}));
    EXPECT_EQ(rig.state().skipped, 0u);
}

// The present still goes ahead when the back buffer cannot be fetched, and the call reports
// success. The mutex is released all the same; otherwise the other side would wait for key 0 in
// vain.
TEST(DxgiPresentRules, WithoutABackBufferOnlyTheCopyIsLeftOut) {
    Rig rig;
    rig.script.get_buffer_fails = true;
    EXPECT_TRUE(rig.presenter.present(0, 0));
    EXPECT_EQ(rig.script.copies, 0);
    EXPECT_EQ(rig.script.presents.size(), 1u);
    EXPECT_EQ(rig.script.calls.back(), "release 0");
    rig.script.present_result = present::kDeviceHung;
    EXPECT_FALSE(rig.presenter.present(1, 0)) << "a failed present is reported";
}

// The index is checked first: no mutex call is made and no pending bucket grows. The two mutex
// queries answer an index out of range with null, and with no images index 0 is out of range too.
TEST(DxgiPresentRules, IndicesPastTheTwoImagesAreRefused) {
    Rig rig;
    EXPECT_FALSE(rig.presenter.present(2, 0));
    EXPECT_FALSE(rig.presenter.present(7, 1));
    EXPECT_TRUE(rig.script.calls.empty());
    for (int b = 0; b < 5; ++b) EXPECT_EQ(rig.state().pending_counts[b], 0u);
    EXPECT_EQ(rig.presenter.keyed_mutex_info(2), nullptr);
    EXPECT_EQ(rig.presenter.readback_mutex_info(2), nullptr);
    EXPECT_NE(rig.presenter.keyed_mutex_info(1), nullptr);
    DxgiPresenter empty;
    EXPECT_EQ(empty.keyed_mutex_info(0), nullptr) << "no shared images yet";
}

TEST(DxgiPresentRules, ReportAndDescription) {
    Rig rig;
    EXPECT_EQ(rig.presenter.report(), "") << "nothing presented";
    EXPECT_EQ(rig.presenter.describe(), "DXGI flip model (D3D11 on Test GPU)");
    rig.state().tearing = true;
    EXPECT_EQ(rig.presenter.describe(), "DXGI flip model (D3D11 on Test GPU, tearing allowed)");

    rig.script.acquire_ns = 2 * kMs;
    rig.script.copy_ns = 1 * kMs;
    rig.script.present_ns = 3 * kMs;
    rig.present_at(1, 0);
    rig.script.acquire_ns = 4 * kMs;
    rig.script.present_ns = 5 * kMs;
    rig.present_at(2, 1);
    rig.skip_at(3);  // copy and present are not timed for a skip
    // AcquireSync covers the skipped frame as well: (2 + 4 + 4) / 3 = 3.33 ms. Copy and Present
    // cover the two frames shown: (1 + 1) / 2 and (3 + 5) / 2. The queue lengths were 0, 1 and 2,
    // hence one in each of the first three buckets.
    EXPECT_EQ(
        rig.presenter.report(),
        "dxgi: 2 presents, 1 skipped (queue too long), queue deepened 0 times (to 1 at most), 0 s deeper than 1, "
        "ending at 1; game thread in AcquireSync mean 3.33 max 4.0 ms copy mean 1.00 max 1.0 ms Present mean 4.00 "
        "max 5.0 ms; pending at present 0:1 1:1 2:1 3+:0 unknown:0\n");
}

TEST(DxgiPresentRules, DestructionPrintsTheReport) {
    // The inner scope ends before the output is collected, so the destructor's report is part of
    // it. The script is declared first there and so outlives the presenter.
    auto run = [](int presents) {
        testing::internal::CaptureStdout();
        {
            Script script;
            DxgiPresenter p;
            p.state->swap_chain = std::make_shared<FakeSwapChain>(script);
            p.state->device_context = std::make_shared<FakeDeviceContext>(script);
            DxgiPresenter::SharedImage image;
            image.texture = std::make_shared<FakeTexture>();
            image.keyed_mutex = std::make_shared<FakeMutex>(script);
            p.state->shared.push_back(std::move(image));
            p.state->clock = [&] { return script.now; };
            for (int i = 0; i < presents; ++i) EXPECT_TRUE(p.present(0, 0));
        }
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(run(0), "");
    const std::string out = run(3);
    // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
    // rest of the line open.
    EXPECT_EQ(out.rfind("dxgi: 3 presents, 0 skipped", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(DxgiPresentRules, AdapterNamesAreCutWholeAt127Bytes) {
    EXPECT_EQ(detail::utf8_from_utf16(u"llvmpipe", 127), "llvmpipe");
    // The second character is two UTF-16 units, a surrogate pair, and becomes four bytes; the
    // first is one unit and becomes two.
    EXPECT_EQ(detail::utf8_from_utf16(u"\u00e9\U0001F600", 127), "\xc3\xa9\xf0\x9f\x98\x80");
    // The replacement character U+FFFD takes its place, three bytes long.
    EXPECT_EQ(detail::utf8_from_utf16(u"a\xd800z", 127), "a\xef\xbf\xbdz") << "a lone surrogate";
    std::u16string long_name(126, u'x');
    long_name += u"\u00e9";  // two bytes that would end at byte 128
    // 126 bytes plus 2 is over the limit of 127, so the last character is left out whole and not
    // cut after its first byte.
    EXPECT_EQ(detail::utf8_from_utf16(long_name, 127), std::string(126, 'x'));
}

}  // namespace
}  // namespace quarl::render::vk
