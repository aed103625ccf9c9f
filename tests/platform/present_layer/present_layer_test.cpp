// The presentation layer's own rules: the keyed mutex hand-over, the flip
// queue's buffers and present counts, adapter identities and result texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/present_layer/factory.h"
#include "platform/present_layer/flip_queue.h"
#include "platform/present_layer/keyed_mutex.h"
#include "platform/present_layer/result.h"

namespace quarl::platform::present {
namespace {

using namespace std::chrono_literals;

// With a timeout of 0 an acquire answers at once, so one thread can play both sides. The key
// passed to a release is the one the next acquire has to name: after release_sync(1) key 0 times
// out and key 1 succeeds, and release_sync(0) hands the mutex back.
TEST(KeyedMutex, KeysAlternateBetweenTwoSides) {
    LocalKeyedMutex m;
    EXPECT_EQ(m.acquire_sync(1, 0), kWaitTimeout) << "a fresh mutex waits for key 0";
    ASSERT_EQ(m.acquire_sync(0, 0), kOk);
    EXPECT_EQ(m.acquire_sync(0, 0), kWaitTimeout) << "held";
    ASSERT_EQ(m.release_sync(1), kOk);
    EXPECT_EQ(m.release_sync(1), kAccessDenied) << "not held any more";
    EXPECT_EQ(m.acquire_sync(0, 0), kWaitTimeout);
    ASSERT_EQ(m.acquire_sync(1, 0), kOk);
    ASSERT_EQ(m.release_sync(0), kOk);
    EXPECT_EQ(m.acquire_sync(0, 0), kOk);
}

TEST(KeyedMutex, AnAcquireWaitsForTheOtherSidesRelease) {
    LocalKeyedMutex m;
    ASSERT_EQ(m.acquire_sync(0, 0), kOk);
    std::atomic<bool> got{false};
    std::thread other([&] {
        // The 5 s limit is far above the 20 ms the main thread holds the mutex, so a time-out here
        // means the release never woke this waiter.
        EXPECT_EQ(m.acquire_sync(1, 5000), kOk);
        got = true;
        // Leaves the mutex free under key 0, so the acquire of key 1 after the join has nothing to
        // get and must run into its timeout.
        m.release_sync(0);
    });
    // Gives the other thread time to reach its wait. If it starts later than that the test still
    // passes, but no longer exercises a blocked acquire.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got);
    ASSERT_EQ(m.release_sync(1), kOk);
    other.join();
    EXPECT_TRUE(got);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.acquire_sync(1, 50), kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms) << "the wait lasts its timeout";
}

// The acquiring side runs the callback, inside acquire_sync, and not the releasing one. The
// callback here returns at once instead of waiting, so a false answer has to end the acquire as a
// time-out after a single call.
TEST(KeyedMutex, AReleaseAfterWorkTakesEffectWhenTheWorkIsDone) {
    LocalKeyedMutex m;
    ASSERT_EQ(m.acquire_sync(0, 0), kOk);
    bool done = false;
    u32 asked_timeout = 0;
    int waits = 0;
    ASSERT_EQ(m.release_after(1,
                              [&](u32 timeout_ms) {
                                  ++waits;
                                  asked_timeout = timeout_ms;
                                  return done;
                              }),
              kOk);
    EXPECT_EQ(m.acquire_sync(1, 300), kWaitTimeout) << "the work is still running";
    EXPECT_EQ(waits, 1);
    EXPECT_GT(asked_timeout, 200u) << "the wait gets what is left of the acquirer's timeout";
    EXPECT_LE(asked_timeout, 300u);
    done = true;
    // This acquire runs the callback a second time and sees the work done, which publishes key 1.
    // It still times out because it asked for key 0.
    EXPECT_EQ(m.acquire_sync(0, 0), kWaitTimeout) << "the work finished with key 1, not 0";
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(m.acquire_sync(1, 0), kOk);
    EXPECT_EQ(waits, 2) << "once seen done, the wait is not run again";
    EXPECT_EQ(m.release_after(0, nullptr), kOk) << "without work it is a plain release";
    EXPECT_EQ(m.acquire_sync(0, 0), kOk);
    LocalKeyedMutex idle;
    // Finished work does not excuse a release by someone who never acquired.
    EXPECT_EQ(idle.release_after(1, [](u32) { return true; }), kAccessDenied);
}

// Each entry goes through present, take and shown. The counts start at 1, and the last present
// count minus the shown one is the number still waiting: 3 - 1 = 2 after the first refresh.
TEST(FlipQueue, OnePresentPerRefreshAndTheCountsBehindIt) {
    FlipQueue q(5);
    u32 shown = 0;
    EXPECT_FALSE(q.statistics(&shown)) << "nothing on screen yet";
    EXPECT_FALSE(q.take(true)) << "nothing queued";
    for (u32 i = 1; i <= 3; ++i) EXPECT_EQ(q.present(1, false), i);
    EXPECT_EQ(q.last_present_count(), 3u);
    EXPECT_FALSE(q.take(false)) << "between refreshes nothing is shown";
    auto e = q.take(true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->present_count, 1u);
    q.shown(*e);
    ASSERT_TRUE(q.statistics(&shown));
    EXPECT_EQ(q.last_present_count() - shown, 2u) << "two presents wait";
    e = q.take(true);
    q.shown(*e);
    e = q.take(true);
    q.shown(*e);
    ASSERT_TRUE(q.statistics(&shown));
    EXPECT_EQ(shown, 3u);
    EXPECT_EQ(q.shown_frames(), 3u);
    EXPECT_EQ(q.dropped_frames(), 0u);
}

// Four queued presents and the back buffer make five. After the first refresh it is three queued,
// one on screen and the back buffer, still five; the second refresh leaves two queued and so one
// buffer free.
TEST(FlipQueue, BuffersInUseLimitThePresents) {
    FlipQueue q(5);
    // Back buffer plus queued ones; nothing on screen yet.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(q.can_present(16));
        q.present(1, false);
    }
    EXPECT_FALSE(q.can_present(16)) << "all five buffers are in use";
    auto e = q.take(true);
    q.shown(*e);
    EXPECT_FALSE(q.can_present(16)) << "the buffer on screen stays in use";
    e = q.take(true);
    q.shown(*e);
    EXPECT_TRUE(q.can_present(16)) << "the first one left the screen";
    EXPECT_FALSE(q.can_present(2)) << "two presents wait: the latency limit";
    // The back buffer is never one that waits or is on screen.
    const u32 back = q.back_buffer();
    while (auto next = q.take(true)) {
        EXPECT_NE(next->buffer, back);
        q.shown(*next);
    }
}

TEST(FlipQueue, LatestAndTearingPresentsReplaceOlderOnes) {
    FlipQueue q(6);
    q.present(0, false);
    q.present(0, false);
    q.present(0, false);
    auto e = q.take(true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->present_count, 3u) << "a run of interval-0 presents is cut to its newest";
    EXPECT_EQ(q.dropped_frames(), 2u);
    q.shown(*e);

    // Present 4 waits for a refresh, but the tearing present 5 overtakes it, and the take between
    // refreshes drops 4 and returns 5.
    q.present(1, false);
    q.present(0, true);
    e = q.take(false);
    ASSERT_TRUE(e) << "a tearing present does not wait for the refresh";
    EXPECT_EQ(e->present_count, 5u);
    q.shown(*e);
    EXPECT_EQ(q.queued(), 0u);
    // Dropped presents free their buffers.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(q.can_present(16)) << i;
        q.present(1, false);
    }
    // The loop queued presents 6 to 9 and the reset drops them. The statistics then have to count
    // them as finished, or a caller would go on waiting for frames that can't appear.
    q.reset(3);
    EXPECT_EQ(q.queued(), 0u);
    EXPECT_EQ(q.back_buffer(), 0u);
    u32 shown = 0;
    ASSERT_TRUE(q.statistics(&shown));
    EXPECT_EQ(q.last_present_count() - shown, 0u) << "dropped presents do not wait any more";
    EXPECT_EQ(q.present(1, false), 10u) << "counts go on across a resize";
}

TEST(PresentLayer, AdapterIdentityFromVulkan) {
    VkPhysicalDeviceIDProperties id{};
    Luid luid;
    EXPECT_FALSE(luid_of(id, &luid)) << "neither LUID nor UUID";
    for (u8 i = 0; i < VK_UUID_SIZE; ++i) id.deviceUUID[i] = static_cast<u8>(i + 1);
    ASSERT_TRUE(luid_of(id, &luid));
    // Byte i is UUID byte i XOR byte i + 8, little-endian.
    EXPECT_EQ(luid.low, 0x08080808u);
    // The UUID bytes are 1 to 16. Bytes 0 to 6 give 8, as in 1 ^ 9 and 7 ^ 15, but byte 7 is 8 ^
    // 16 = 0x18 and lands at the top of the high half.
    EXPECT_EQ(luid.high, 0x18080808);
    // The UUID stays set, so this also shows that a valid LUID is preferred to the one derived
    // from it.
    id.deviceLUIDValid = VK_TRUE;
    const u8 bytes[VK_LUID_SIZE] = {0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0xff};
    std::memcpy(id.deviceLUID, bytes, sizeof bytes);
    ASSERT_TRUE(luid_of(id, &luid));
    EXPECT_EQ(luid.low, 0x12345678u);
    EXPECT_EQ(luid.high, -1);
}

TEST(PresentLayer, FailureTexts) {
    EXPECT_EQ(failure_text("ResizeBuffers", kInvalidArgument), "ResizeBuffers failed (0x80070057)");
    EXPECT_EQ(failure_text("CreateSharedHandle", kNoInterface), "CreateSharedHandle failed (0x80004002)");
    EXPECT_FALSE(failed(kWaitTimeout)) << "a timed-out wait is not an error";
    EXPECT_TRUE(failed(kDeviceHung));
}

}  // namespace
}  // namespace quarl::platform::present
