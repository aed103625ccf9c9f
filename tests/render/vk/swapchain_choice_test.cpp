// The swapchain decisions a real X server and lavapipe cannot show: a
// surface that leaves the extent to the window, image count limits, a
// missing present mode, semaphore sharing and per-frame results.
#include <gtest/gtest.h>

#include "render/vk/swapchain.h"

namespace quarl::render::vk::detail {
namespace {

// Everything not set here stays zero from the c{} initialiser. The extent limits are fixed at 64 x
// 48 and 1920 x 1080, so the clamped sizes expected below come from these two lines.
VkSurfaceCapabilitiesKHR caps(u32 cur_w, u32 cur_h, u32 min_count, u32 max_count) {
    VkSurfaceCapabilitiesKHR c{};
    c.currentExtent = {cur_w, cur_h};
    c.minImageExtent = {64, 48};
    c.maxImageExtent = {1920, 1080};
    c.minImageCount = min_count;
    c.maxImageCount = max_count;
    return c;
}

TEST(SwapchainChoice, Extent) {
    struct Case {
        u32 cur_w, cur_h;
        int win_w, win_h;
        u32 want_w, want_h;
    };
    // A current extent of 0xFFFFFFFF on both axes is Vulkan's way of leaving the size to the
    // swapchain; any other value wins over the window, even 0 x 0. The window size must be clamped
    // while still signed: -5 turned into a u32 first would be huge and come out as 1920 instead of
    // 64.
    const Case cases[] = {
        {640, 480, 999, 999, 640, 480},  // the surface decides
        {0xFFFFFFFFu, 0xFFFFFFFFu, 800, 600, 800, 600},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 4000, 10, 1920, 48},  // clamped per axis
        {0xFFFFFFFFu, 0xFFFFFFFFu, -5, 600, 64, 600},
        {0, 0, 800, 600, 0, 0},  // minimised: no area
    };
    for (const Case& c : cases) {
        const VkExtent2D e = choose_extent(caps(c.cur_w, c.cur_h, 2, 0), c.win_w, c.win_h);
        EXPECT_EQ(e.width, c.want_w) << c.win_w;
        EXPECT_EQ(e.height, c.want_h) << c.win_h;
    }
}

TEST(SwapchainChoice, ImageCount) {
    // One image more than the minimum is asked for, then capped: 3 + 1 = 4 with a maximum of 0,
    // which Vulkan defines as no limit, while 3 + 1 against a maximum of 3 falls back to 3.
    EXPECT_EQ(choose_image_count(caps(1, 1, 3, 0)), 4u);  // no maximum
    EXPECT_EQ(choose_image_count(caps(1, 1, 2, 8)), 3u);
    EXPECT_EQ(choose_image_count(caps(1, 1, 3, 3)), 3u);  // lowered to the maximum
}

TEST(SwapchainChoice, PresentMode) {
    // FIFO is the one mode Vulkan requires of every surface, which makes it the fallback.
    const std::vector<VkPresentModeKHR> fifo_only = {VK_PRESENT_MODE_FIFO_KHR};
    const std::vector<VkPresentModeKHR> all = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                               VK_PRESENT_MODE_FIFO_KHR};
    testing::internal::CaptureStderr();
    EXPECT_EQ(choose_present_mode(PresentMode::vsync, all), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(choose_present_mode(PresentMode::mailbox, all), VK_PRESENT_MODE_MAILBOX_KHR);
    EXPECT_EQ(choose_present_mode(PresentMode::immediate, all), VK_PRESENT_MODE_IMMEDIATE_KHR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Reading the captured text ends the capture, so the fallback case has to start its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(choose_present_mode(PresentMode::mailbox, fifo_only), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "present mode not available on this surface; using vsync\n");
}

TEST(SwapchainChoice, FormatAndResults) {
    const VkSurfaceFormatKHR srgb{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR unorm{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    // The UNORM format wins although it is listed second, so list order does not decide; sRGB is
    // taken when nothing else is offered.
    EXPECT_EQ(choose_format({srgb, unorm}).format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(choose_format({srgb}).format, VK_FORMAT_B8G8R8A8_SRGB);

    EXPECT_EQ(classify_acquire(VK_SUCCESS), AcquireOutcome::Draw);
    // A suboptimal acquire still hands over a usable image, so the frame is drawn; the same code
    // from a present counts as not succeeded.
    EXPECT_EQ(classify_acquire(VK_SUBOPTIMAL_KHR), AcquireOutcome::Draw);
    EXPECT_EQ(classify_acquire(VK_ERROR_OUT_OF_DATE_KHR), AcquireOutcome::OutOfDate);
    EXPECT_EQ(classify_acquire(VK_ERROR_DEVICE_LOST), AcquireOutcome::Failed);
    EXPECT_TRUE(present_succeeded(VK_SUCCESS));
    EXPECT_FALSE(present_succeeded(VK_SUBOPTIMAL_KHR));  // leads to a rebuild
    EXPECT_FALSE(present_succeeded(VK_ERROR_OUT_OF_DATE_KHR));

    EXPECT_EQ(render_finished_index(3), 3u);
    // The index wraps at eight: 9 - 8 = 1.
    EXPECT_EQ(render_finished_index(9), 1u);  // more than eight images share by index
}

}  // namespace
}  // namespace quarl::render::vk::detail
