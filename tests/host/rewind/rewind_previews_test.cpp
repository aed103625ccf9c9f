// The rewind preview ring: the budget and picture-size rules as tables, and
// capture, eviction, take-over and drops with real images on lavapipe (the
// validation layer on, no message allowed). The blit fills each picture
// with a clear, as the main target's blit would.
#include "host/rewind/rewind_previews.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/rewind/stream_text.h"
#include "tests/render/vk/vk_test_support.h"

namespace quarl::host {
namespace {

// Pins the clamp edges: 512 MiB / 8 is exactly the 64 MiB floor, and eight bytes more gives the
// first budget above it. The largest u64 checks that a huge heap ends at the 2 GiB cap instead of
// wrapping.
TEST(RewindPreviewRules, BudgetIsAnEighthOfTheHeapWithinItsBounds) {
    struct Case {
        u64 heap;
        u64 budget;
    };
    constexpr u64 MiB = u64{1} << 20, GiB = u64{1} << 30;
    const Case cases[] = {
        {0, 64 * MiB},          // no device-local heap at all
        {256 * MiB, 64 * MiB},  // an eighth is 32 MiB: raised
        {512 * MiB, 64 * MiB},  // exactly the floor
        {512 * MiB + 8, 64 * MiB + 1},
        {1 * GiB, 128 * MiB},
        {8 * GiB, 1 * GiB},
        {16 * GiB, 2 * GiB},  // exactly the cap
        {64 * GiB, 2 * GiB},
        {~u64{0}, 2 * GiB},
    };
    for (const Case& c : cases) EXPECT_EQ(preview_budget_for_heap(c.heap), c.budget) << c.heap;
}

TEST(RewindPreviewRules, PictureSizeFollowsTheShownPictureAndItsCaps) {
    // Inputs are the shown size, the resolution option (0 when none is given) and the preview
    // budget; width and height are the expected picture.
    struct Case {
        u32 w, h, resolution;
        u64 budget;
        u32 width, height;
    };
    constexpr u64 MiB = u64{1} << 20;
    // Width is settled first and height follows from the shown shape, cut to a whole number: 2302
    // * 2160 / 3840 = 1294.875 becomes 1294. For 2000x1 the result would be 1920 / 2000, so 0,
    // which is why the height has a minimum of 1. A zero on either side gives 0x0 rather than a
    // one-pixel picture.
    const Case cases[] = {
        {640, 480, 0, 2048 * MiB, 640, 480},         // never wider than what is shown
        {1920, 1080, 0, 64 * MiB, 640, 360},         // the budget term (407) is raised to 640
        {3840, 2160, 0, 2048 * MiB, 1920, 1080},     // no --resolution: 1,920 at most
        {3840, 2160, 3840, 2048 * MiB, 2302, 1294},  // the budget term, height truncated
        {8000, 2000, 8000, 2048 * MiB, 2560, 640},   // 2,560 at most
        {320, 240, 0, 64 * MiB, 320, 240},           // below the floor: still the shown width
        {1, 1000, 0, 2048 * MiB, 1, 1000},
        {2000, 1, 0, 2048 * MiB, 1920, 1},  // height at least 1
        {0, 480, 0, 2048 * MiB, 0, 0},      // nothing shown: no picture
        {640, 0, 0, 2048 * MiB, 0, 0},
    };
    for (const Case& c : cases) {
        const PreviewSize s = preview_size(c.w, c.h, c.resolution, c.budget);
        EXPECT_EQ(s.width, c.width) << c.w << "x" << c.h << " res " << c.resolution;
        EXPECT_EQ(s.height, c.height) << c.w << "x" << c.h << " res " << c.resolution;
    }
    // The charge is four per pixel plus a fixed 262144 for each picture: 1228800 + 262144 =
    // 1490944 here. The eviction test below builds its budget from this figure.
    EXPECT_EQ(preview_charge(640, 480), 640u * 480 * 4 + 262144);
}

using test::read_all;

// The Vulkan context is made once and shared by the suite, while each test gets its own ring and
// output file. Tests therefore start with no pictures and no budget fixed by an earlier capture.
class RewindPreviewGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        render::vk::test::use_lavapipe();
        render::vk::set_gpu_choice("auto");
        context_ = new render::vk::Context;
        // A failure here leaves context_ non-null but without a device, so SetUp checks the device
        // as well and stops each test before it records commands.
        if (const auto made = context_->create({}, true); !made)
            ADD_FAILURE() << "context on lavapipe: " << made.error().message;
    }
    static void TearDownTestSuite() {
        delete context_;
        context_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(QUARL_LAVAPIPE_ICD)) << "lavapipe's ICD file is missing";
        ASSERT_NE(context_, nullptr);
        ASSERT_NE(context_->device, nullptr) << "no context (its failure is reported by the suite's set-up)";
        ASSERT_NE(context_->debug_messenger, VK_NULL_HANDLE) << "validation layer missing";
        // The message count runs on across tests in the shared context, so each test compares
        // against its own starting value instead of zero.
        messages_before_ = render::vk::debug_message_count();
        ring_.rewind_previews = true;
        ring_.set_context(context_);
    }
    void TearDown() override {
        // Releasing before the count is compared means that messages raised while the images are
        // destroyed also fail the test. It also has to happen while the suite's context still
        // exists.
        ring_.release();
        EXPECT_EQ(render::vk::debug_message_count(), messages_before_) << "validation messages";
        std::fclose(out_);
    }

    // A presented frame shown at w x h; true when a picture was taken.
    bool present(u64 cycles, u64 frame, u32 w = 640, u32 h = 480) {
        // Sets up a frame that the ring should accept, provided the guest frame is even and the
        // cycles are newer than the last picture. Tests of refused frames fill in a PreviewFrame
        // themselves.
        PreviewFrame f;
        f.cycles = cycles;
        f.guest_frame = frame;
        f.shown_width = w;
        f.shown_height = h;
        f.showing_render = true;
        return capture(f);
    }
    bool capture(const PreviewFrame& f) {
        bool taken = false;
        // The lambda writes the result through a reference while the commands are being recorded;
        // a failed submission is reported separately from a frame the ring declined.
        EXPECT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) { taken = ring_.capture(f, cmd, fill_, out_); }));
        return taken;
    }

    // Recomputes the total from the pictures now in the ring, so a charge not added on capture or
    // not taken off on eviction, take-over or drop shows up as a difference from preview_bytes.
    u64 charges() const {
        u64 sum = 0;
        for (const RewindPreview& p : ring_.previews) sum += preview_charge(p.width, p.height);
        return sum;
    }

    // The main target's blit stands in as a clear of the whole picture.
    PreviewBlit fill_ = [](VkCommandBuffer cmd, render::vk::Image& picture, u32, u32) {
        // Starting from the undefined layout discards the old contents, so the same barrier serves
        // a new image and one taken over from an evicted picture. The clear needs the
        // transfer-destination layout.
        render::vk::image_barrier(cmd, picture.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                  VK_PIPELINE_STAGE_TRANSFER_BIT);
        const VkClearColorValue colour{{0.25f, 0.5f, 0.75f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, picture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
        // Leaves the picture in the layout for sampling, and makes the clear's write visible to
        // later shader reads.
        render::vk::image_barrier(cmd, picture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                                  VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                  VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    };

    static render::vk::Context* context_;
    RewindPreviews ring_;
    std::FILE* out_ = std::tmpfile();
    u64 messages_before_ = 0;
};

render::vk::Context* RewindPreviewGpu::context_ = nullptr;

TEST_F(RewindPreviewGpu, FirstCaptureFixesTheBudgetAndReportsOnce) {
    // Worked out from the same heap the ring should consult, because this test sets no budget of
    // its own.
    const u64 budget = preview_budget_for_heap(largest_device_local_heap(context_->physical_device));
    ASSERT_TRUE(present(1000, 2, 1280, 720));
    EXPECT_EQ(ring_.preview_budget, budget);
    const PreviewSize size = preview_size(1280, 720, 0, budget);
    ASSERT_TRUE(present(2000, 4, 1280, 720));
    // Empties the ring, so the third capture is again the first picture in it. The two report
    // lines must still appear just once, and the ring ends with one picture.
    ring_.drop_after(0);
    ASSERT_TRUE(present(3000, 6, 1280, 720));
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "rewind: GPU preview budget %llu MiB; no CPU framebuffer readback\n"
                  "rewind: full-colour GPU pictures %ux%u\n",
                  static_cast<unsigned long long>(budget >> 20), size.width, size.height);
    EXPECT_EQ(read_all(out_), expected);
    ASSERT_EQ(ring_.previews.size(), 1u);
    const RewindPreview& p = ring_.previews.back();
    EXPECT_EQ(p.cycles, 3000u);
    EXPECT_EQ(p.guest_frame, 6u);
    EXPECT_EQ(p.width, size.width);
    EXPECT_EQ(p.height, size.height);
    EXPECT_NE(p.picture.image, VK_NULL_HANDLE);
    EXPECT_EQ(ring_.preview_bytes, preview_charge(size.width, size.height));
}

TEST_F(RewindPreviewGpu, FramesThatAreNotTaken) {
    ASSERT_TRUE(present(1000, 2));
    struct Case {
        const char* name;
        u64 cycles, frame;
        bool previewing, rebuilt, rendered, enabled;
    };
    // Each row differs from an acceptable frame in a single input, so a refusal can be put down to
    // that input. The cycles row uses 1000, equal to the picture already held: equal counts as not
    // newer.
    const Case cases[] = {
        {"odd guest frame", 5000, 3, false, false, true, true},
        {"previews being shown", 5000, 4, true, false, true, true},
        {"targets just rebuilt", 5000, 4, false, true, true, true},
        {"shown from a video-memory decode", 5000, 4, false, false, false, true},
        {"not newer than the newest", 1000, 4, false, false, true, true},
        {"previews off", 5000, 4, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ring_.rewind_previews = c.enabled;
        PreviewFrame f;
        f.cycles = c.cycles;
        f.guest_frame = c.frame;
        f.shown_width = 640;
        f.shown_height = 480;
        f.previewing = c.previewing;
        f.target_rebuilt = c.rebuilt;
        f.showing_render = c.rendered;
        EXPECT_FALSE(capture(f));
        EXPECT_EQ(ring_.previews.size(), 1u);
    }
    ring_.rewind_previews = true;
    // The same cycles and frame number as in the refused rows are now accepted, which shows that
    // the refusals left nothing behind in the ring.
    EXPECT_TRUE(present(5000, 4));
}

// Over budget the oldest goes; a picture of the same size hands its image
// on, one of another size does not.
TEST_F(RewindPreviewGpu, BudgetEvictsTheOldestAndReusesAnEqualImage) {
    const u64 charge = preview_charge(640, 480);
    // Room for three 640x480 pictures: 3 * 1490944 + 100 = 4472932. The spare 100 is far less than
    // another picture, so the fourth capture must evict.
    ring_.set_budget(3 * charge + 100);
    for (u64 i = 0; i < 3; ++i) ASSERT_TRUE(present(1000 * (i + 1), 2 * i));
    EXPECT_EQ(ring_.taken_over, 0u);
    ASSERT_EQ(ring_.previews.size(), 3u);

    // The handle is noted before the capture that evicts its picture, so that it can be compared
    // with the newest picture's image afterwards.
    const VkImage oldest = ring_.previews.front().picture.image;
    ASSERT_TRUE(present(4000, 6));
    ASSERT_EQ(ring_.previews.size(), 3u);
    EXPECT_EQ(ring_.previews.front().cycles, 2000u);
    EXPECT_EQ(ring_.previews.back().picture.image, oldest) << "the evicted image is taken over";
    EXPECT_EQ(ring_.taken_over, 1u);
    EXPECT_EQ(ring_.preview_bytes, charges());
    EXPECT_LE(ring_.preview_bytes, ring_.preview_budget);

    // 1280x720 shown gives 640x360 pictures: the oldest is freed, a new one made.
    ASSERT_TRUE(present(5000, 8, 1280, 720));
    EXPECT_EQ(ring_.taken_over, 1u);
    ASSERT_EQ(ring_.previews.size(), 3u);
    EXPECT_EQ(ring_.previews.front().cycles, 3000u);
    EXPECT_EQ(ring_.previews.back().height, 360u);
    EXPECT_EQ(ring_.preview_bytes, charges());

    // Only as many go as make room: one large picture leaves for a small one.
    ASSERT_TRUE(present(6000, 10, 1280, 720));
    // A 640x360 picture is charged 1183744. The ring held two large and one small, 4165632 in all;
    // adding another makes 5349376, over budget, and evicting one large picture brings it to
    // 3858432. Evicting a second would be needless.
    ASSERT_EQ(ring_.previews.size(), 3u);
    EXPECT_EQ(ring_.previews.front().cycles, 4000u);
    EXPECT_EQ(ring_.taken_over, 1u) << "the oldest was of another size";
    EXPECT_EQ(ring_.preview_bytes, charges());
    EXPECT_LE(ring_.preview_bytes, ring_.preview_budget);
}

TEST_F(RewindPreviewGpu, PicturesOlderThanFifteenSecondsAreEvicted) {
    struct Case {
        u64 age;
        std::size_t kept;
    };
    // The limit is inclusive: a picture exactly at the maximum age stays, and one cycle more
    // removes it.
    const Case cases[] = {{kPreviewMaxAgeCycles, 2}, {kPreviewMaxAgeCycles + 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        // The second case starts again at the same base cycles, which the ring would refuse as not
        // newer if the first case's pictures were still there.
        ring_.drop_after(0);
        const u64 base = 1000000;
        ASSERT_TRUE(present(base, 2));
        ASSERT_TRUE(present(base + c.age, 4));
        EXPECT_EQ(ring_.previews.size(), c.kept);
        EXPECT_EQ(ring_.previews.back().cycles, base + c.age);
        EXPECT_EQ(ring_.preview_bytes, charges());
    }
}

TEST_F(RewindPreviewGpu, DropRemovesFromTheNewestDown) {
    for (u64 i = 1; i <= 4; ++i) ASSERT_TRUE(present(10 * i, 2 * i));
    // The bound itself is dropped too: of 10, 20, 30 and 40, both 30 and 40 go. For the same
    // reason a bound of 0 empties the ring.
    ring_.drop_after(30);
    ASSERT_EQ(ring_.previews.size(), 2u);
    EXPECT_EQ(ring_.previews.back().cycles, 20u);
    EXPECT_EQ(ring_.preview_bytes, charges());
    ring_.drop_after(21);
    EXPECT_EQ(ring_.previews.size(), 2u) << "nothing at or after 21";
    ring_.drop_after(0);
    EXPECT_TRUE(ring_.previews.empty());
    EXPECT_EQ(ring_.preview_bytes, 0u);
    // Newness is judged against the pictures still held, not the highest cycles ever seen, so a
    // guest that went back in time can be captured again.
    ASSERT_TRUE(present(5, 2)) << "after a drop, older cycles are taken again";
}

}  // namespace
}  // namespace quarl::host
