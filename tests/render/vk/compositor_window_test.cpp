// The compositor's clock as the frame pacing sees it, in real windows on a
// private Xvfb server (which reports no refresh rate: 60 Hz) with lavapipe:
// while a DXGI-path window runs, the vertical blanks are its swap chain's
// ticks; a Vulkan-path window, and no window at all, see the process's grid.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/present_layer/compositor_clock.h"
#include "render/vk/window.h"
#include "tests/render/vk/window_test_support.h"

namespace quarl::render::vk {
namespace {

[[maybe_unused]] const auto* const kXvfb =
    ::testing::AddGlobalTestEnvironment(new test::XvfbEnvironment("quarl-compositor-"));

constexpr s64 kP60 = 16'666'666;

struct Sample {
    s64 vblank;
    s64 period;
    s64 asked_at;
};

Sample query() {
    u64 v = 0, p = 0;
    EXPECT_TRUE(composition_timing(&v, &p));
    return {static_cast<s64>(v), static_cast<s64>(p), platform::present::steady_clock_ns()};
}

// Samples over at least `ms` milliseconds and at least 12 samples (a busy
// machine may fit only a few into the time), presenting a frame between
// them when a window is given.
std::vector<Sample> samples(Window* w, int ms) {
    std::vector<Sample> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end || out.size() < 12) {
        out.push_back(query());
        if (w) test::clear_frame(*w, 0.2f, 0.4f, 0.6f);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return out;
}

s64 offset_on(s64 a, s64 b) { return ((a - b) % kP60 + kP60) % kP60; }

// Every sample: a 60 Hz period, a blank before the query and not long
// before it, all blanks on one grid, and the blanks moving on.
void expect_one_advancing_grid(const std::vector<Sample>& s, const char* what) {
    ASSERT_GE(s.size(), 10u) << what;
    for (const Sample& x : s) {
        EXPECT_EQ(x.period, kP60) << what;
        EXPECT_LE(x.vblank, x.asked_at) << what;
        // A presenting thread that wakes late on a busy machine publishes late:
        // allow a few periods.
        EXPECT_LT(x.asked_at - x.vblank, 6 * kP60) << what;
        EXPECT_EQ(offset_on(x.vblank, s.front().vblank), 0) << what;
    }
    EXPECT_GE(s.back().vblank - s.front().vblank, 5 * kP60) << what << ": the blanks did not move on";
}

class CompositorWindowTest : public test::WindowFixture {
protected:
    Window& open(PresentPath present_path) {
        win_ = std::make_unique<Window>();
        testing::internal::CaptureStderr();
        const auto made = win_->open(test::test_window("quarl compositor test", present_path));
        const std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(made) << made.error().message;
        EXPECT_EQ(lines, "") << "no fall-back to the swapchain";
        return *win_;
    }
    void close() {
        testing::internal::CaptureStdout();  // the presenter's report
        win_.reset();
        testing::internal::GetCapturedStdout();
    }
};

TEST_F(CompositorWindowTest, TheDxgiSwapChainsTicksAreTheBlanksWhileItRuns) {
    const std::vector<Sample> before = samples(nullptr, 120);
    expect_one_advancing_grid(before, "no window");

    Window& w = open(PresentPath::dxgi);
    ASSERT_NE(w.swapchain().dxgi(), nullptr);
    const std::vector<Sample> running = samples(&w, 300);
    expect_one_advancing_grid(running, "DXGI window");
    // The chain started at its own time: its ticks are not the process grid
    // (equal offsets would take a start to the nanosecond).
    EXPECT_NE(offset_on(running.front().vblank, before.front().vblank), 0);

    close();
    const std::vector<Sample> after = samples(nullptr, 120);
    expect_one_advancing_grid(after, "after the window");
    EXPECT_EQ(offset_on(after.front().vblank, before.front().vblank), 0) << "back on the process grid";
}

TEST_F(CompositorWindowTest, AVulkanSwapchainWindowSeesTheProcessGrid) {
    const Sample first = query();
    Window& w = open(PresentPath::unnamed);
    ASSERT_EQ(w.swapchain().dxgi(), nullptr);
    const std::vector<Sample> running = samples(&w, 150);
    expect_one_advancing_grid(running, "Vulkan window");
    EXPECT_EQ(offset_on(running.front().vblank, first.vblank), 0);
    close();
}

}  // namespace
}  // namespace quarl::render::vk
