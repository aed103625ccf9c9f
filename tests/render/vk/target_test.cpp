// Render targets on lavapipe with validation on: guest framebuffer images
// with their eviction, the load pass and the clip clear, the synchronous
// read-back of a directly presented picture, the blit for previews, a GPU
// that does not finish in time, and the timing lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/render/vk/render_test_support.h"

namespace quarl::render::vk::test {
namespace {

// The stream must be closed before text and size are read, because open_memstream brings them up
// to date on a flush or close. The buffer is malloc memory owned by the caller, so it is copied
// into the string and then freed.
std::string printed(const std::function<void(std::FILE*)>& print) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    print(out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

TEST(PrintMetric, Lines) {
    EXPECT_EQ(printed([](std::FILE* f) { print_metric("GPU render+uploads", {}, f); }),
              "metrics: GPU render+uploads unavailable\n");
    // The samples arrive unsorted, so print_metric has to order them itself. The percentiles fit
    // index p x (n - 1) rounded down: for five samples p95 is 0.95 x 4 = 3.8, index 3, which is
    // the value 4 and not the maximum 5.
    EXPECT_EQ(printed([](std::FILE* f) {
                  print_metric("x", {5, 1, 3, 2, 4}, f);
              }),
              "metrics: x samples 5 mean 3.000 p50 3.000 p95 4.000 p99 4.000 max 5.000 ms\n");
    EXPECT_EQ(printed([](std::FILE* f) { print_metric("one", {0.25}, f); }),
              "metrics: one samples 1 mean 0.250 p50 0.250 p95 0.250 p99 0.250 max 0.250 ms\n");
    // 101 samples 0..100: p95 and p99 are the samples at 95 and 99.
    std::vector<double> ramp;
    // Pushed from high to low, so a percentile taken without sorting would come out at the wrong
    // end: p95 would be 5 instead of 95.
    for (int i = 100; i >= 0; --i) ramp.push_back(i);
    EXPECT_EQ(printed([&](std::FILE* f) { print_metric("ramp", ramp, f); }),
              "metrics: ramp samples 101 mean 50.000 p50 50.000 p95 95.000 p99 99.000 max 100.000 ms\n");
}

class Target_ : public RenderTest {
protected:
    // One opaque quad in a single colour, covering the whole target unless a rectangle is given.
    // Colours go in as 0xAARRGGBB and are read back as R, G, B, A bytes, so 0xFFFF0000 is compared
    // with {255, 0, 0, 255}. A partial rectangle leaves pixels that show whether the pass loaded
    // or cleared the old picture.
    static DisplayList fill(u32 argb, float x0 = 0, float y0 = 0, float x1 = kWidth, float y1 = kHeight) {
        DisplayList list;
        add_quad(list, kListOpaque, {.x0 = x0, .y0 = y0, .x1 = x1, .y1 = y1, .base = argb});
        return list;
    }
};

// After a refused create the target must still answer its other calls with false or null, because
// nothing behind it was made.
TEST_F(Target_, CreateRefusesAnEmptySize) {
    Target t;
    const auto made = t.create(*context_, 0, 48);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, "an offscreen target needs a non-empty size");
    EXPECT_FALSE(t.select_guest_target(0x100000));
    EXPECT_FALSE(t.render(*renderer_, fill(0xFFFFFFFF), default_params()));
    EXPECT_EQ(t.pixels(), nullptr);
}

// Follows one target through several guest addresses. The current image sits in t.colour under
// t.address, and images switched away from wait in t.others. The order of the selects matters,
// since it decides which image is evicted further down.
TEST_F(Target_, GuestFramebufferImages) {
    Target t;
    const auto t_made = t.create(*context_, kWidth, kHeight);
    ASSERT_TRUE(t_made) << t_made.error().message;
    const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
    EXPECT_EQ(t.pixels(), nullptr) << "nothing rendered yet";

    // The first switch only relabels the empty image.
    const VkImage first_image = t.colour.image;
    ASSERT_TRUE(t.select_guest_target(0x100000));
    EXPECT_EQ(t.colour.image, first_image);
    EXPECT_TRUE(t.others.empty());
    EXPECT_EQ(t.address, 0x100000u);
    // Having an address is not the same as having a picture: has_contents turns true after a
    // render into that image.
    EXPECT_FALSE(t.has_contents(0x100000));
    ASSERT_TRUE(draw(t, fill(0xFFFF0000)));
    EXPECT_TRUE(t.has_contents(0x100000));

    ASSERT_TRUE(t.select_guest_target(0x200000));
    EXPECT_NE(t.colour.image, first_image);
    EXPECT_FALSE(t.has_contents(0x200000));
    EXPECT_TRUE(t.has_contents(0x100000));
    EXPECT_EQ(t.pixels(), nullptr) << "the new image holds nothing";
    ASSERT_TRUE(draw(t, fill(0xFF00FF00)));

    // Back to the first address: its picture again, preserved under a new draw.
    ASSERT_TRUE(t.select_guest_target(0x100000));
    EXPECT_EQ(t.colour.image, first_image);
    const u8* pixels = t.pixels();
    ASSERT_TRUE(pixels) << t.error;
    EXPECT_TRUE(near(pixel(pixels, 30, 30), red, 0));
    // With preserve on and the clip clear off, the small blue quad must land on the old picture.
    // Red at (30, 30) shows that the image was loaded and not cleared.
    RenderParams preserve = default_params();
    preserve.preserve = true;
    preserve.clear_clip = false;
    pixels = draw(t, fill(0xFF0000FF, 0, 0, 8, 8), preserve);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 2, 2), blue, 0));
    EXPECT_TRUE(near(pixel(pixels, 30, 30), red, 0));

    ASSERT_TRUE(t.select_guest_target(0x200000));
    pixels = t.pixels();
    ASSERT_TRUE(pixels) << t.error;
    EXPECT_TRUE(near(pixel(pixels, 30, 30), green, 0));

    // A third and a fourth address: the least recently used image goes.
    ASSERT_TRUE(t.select_guest_target(0x300000));
    EXPECT_EQ(t.others.size(), 2u);
    ASSERT_TRUE(draw(t, fill(0xFFFFFFFF)));
    // Up to two images wait beside the current one. This select parks 0x300000 as well, which
    // would make three, so one has to go. 0x200000 was in use after 0x100000, so 0x100000 is
    // dropped.
    ASSERT_TRUE(t.select_guest_target(0x400000));
    EXPECT_EQ(t.others.size(), 2u);
    EXPECT_EQ(t.others.count(0x100000), 0u) << "0x100000 was left longest ago";
    EXPECT_FALSE(t.has_contents(0x100000));
    EXPECT_TRUE(t.has_contents(0x200000));
    EXPECT_TRUE(t.has_contents(0x300000));
    // Bringing back a parked image does not disturb its contents: green was drawn before two
    // further switches.
    ASSERT_TRUE(t.select_guest_target(0x200000));
    pixels = t.pixels();
    ASSERT_TRUE(pixels) << t.error;
    EXPECT_TRUE(near(pixel(pixels, 30, 30), green, 0));
    // The address is known from earlier but its image is gone, so the select makes a fresh one,
    // and the old red must not show through has_picture.
    ASSERT_TRUE(t.select_guest_target(0x100000));
    EXPECT_FALSE(t.has_picture) << "an evicted address starts empty";

    // destroy() returns the target to the state before create: no address, no parked images, and
    // selects are refused again.
    t.destroy();
    EXPECT_EQ(t.address, 0u);
    EXPECT_TRUE(t.others.empty());
    EXPECT_FALSE(t.select_guest_target(0x100000));
}

TEST_F(Target_, PreserveAndClipClear) {
    Target t;
    const auto t_made = t.create(*context_, kWidth, kHeight);
    ASSERT_TRUE(t_made) << t_made.error().message;
    RenderParams params = default_params();
    // There is no earlier picture to load at this point, and loading an image that was never
    // written would give undefined pixels. The background must therefore come out opaque black.
    params.preserve = true;
    // Never rendered: the clear pass, whatever preserve asks.
    const u8* pixels = draw(t, fill(0xFFFF0000, 0, 0, 8, 8), params);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 30, 30), {0, 0, 0, 255}, 0));
    EXPECT_TRUE(near(pixel(pixels, 2, 2), {255, 0, 0, 255}, 0));

    // A full red picture to start from, so that the following pass has something to keep outside
    // the clip.
    ASSERT_TRUE(draw(t, fill(0xFFFF0000)));
    params.clip_enabled = true;
    // The rectangle is x, y, width, height, so it covers 16 to 31 on both axes. The checks sit on
    // both sides of that edge: (31, 31) is cleared and (32, 31) is not.
    params.clip = {16, 16, 16, 16};
    params.clear_clip = true;
    // The display list is empty, so every change in the picture comes from the clip clear alone.
    pixels = draw(t, DisplayList{}, params);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 16, 16), {0, 0, 0, 255}, 0)) << "the clip rectangle is cleared";
    EXPECT_TRUE(near(pixel(pixels, 31, 31), {0, 0, 0, 255}, 0));
    EXPECT_TRUE(near(pixel(pixels, 32, 31), {255, 0, 0, 255}, 0)) << "the rest keeps the picture";
    EXPECT_TRUE(near(pixel(pixels, 15, 16), {255, 0, 0, 255}, 0));

    ASSERT_TRUE(draw(t, fill(0xFF00FF00)));
    params.clear_clip = false;
    // The quad covers 0 to 19 and the clip 16 to 31, so white may appear where both overlap, 16 to
    // 19. (10, 10) is inside the quad but cut by the scissor; (24, 24) is inside the clip but not
    // under the quad, and stays green because clear_clip is off.
    pixels = draw(t, fill(0xFFFFFFFF, 0, 0, 20, 20), params);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 18, 18), {255, 255, 255, 255}, 0)) << "drawn inside the clip";
    EXPECT_TRUE(near(pixel(pixels, 10, 10), {0, 255, 0, 255}, 0)) << "scissored outside it";
    EXPECT_TRUE(near(pixel(pixels, 24, 24), {0, 255, 0, 255}, 0)) << "kept without the clear";
}

TEST_F(Target_, DirectPresentReadsBackOnDemand) {
    DisplayList list;
    // Overlapping opaque quads and a blended one, so that the byte comparison below also covers
    // depth and blending.
    add_quad(list, kListOpaque, {.base = 0xFF102030});
    add_quad(list, kListOpaque, {.x0 = 5, .y0 = 7, .x1 = 40, .y1 = 30, .z = 2.0f, .base = 0xFFC08040});
    add_quad(list, kListTranslucent, {.x0 = 20, .z = 3.0f, .base = 0x80FFFFFF, .tsp = tsp_blend(4, 5) | kTspUseAlpha});

    Target direct;
    // Without readback the render records no copy to host memory and leaves the image ready for
    // sampling. pixels() then has to make the copy itself when it is asked.
    direct.readback = false;
    const auto direct_made = direct.create(*context_, kWidth, kHeight);
    ASSERT_TRUE(direct_made) << direct_made.error().message;
    // These renders call Target::render directly, so the test closes the texture cache's previous
    // frame itself, which moves the cache to its next upload slot.
    renderer_->texture_cache.end_frame();
    ASSERT_TRUE(direct.render(*renderer_, list, default_params())) << direct.error;
    EXPECT_FALSE(direct.readback_recorded);
    EXPECT_EQ(direct.layout, static_cast<u32>(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    const u8* sampled = direct.pixels();
    ASSERT_TRUE(sampled) << direct.error;
    EXPECT_EQ(direct.layout, static_cast<u32>(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)) << "left for the presenter";
    // Copied out at once, so the comparison does not depend on how long the target keeps its
    // mapped memory unchanged.
    const std::vector<u8> from_direct(sampled, sampled + kWidth * kHeight * 4);

    const u8* copied = draw(list);
    ASSERT_TRUE(copied);
    // The read-back on demand and the ordinary path must agree in every byte, with no tolerance.
    EXPECT_EQ(std::memcmp(from_direct.data(), copied, from_direct.size()), 0);
    // (10, 10) lies in the second quad and left of the translucent one, which starts at x = 20, so
    // its colour is the unblended 0xC08040.
    EXPECT_TRUE(near(pixel(copied, 10, 10), {0xC0, 0x80, 0x40, 255}, 0));

    // Rendering again after the read-back uses the same image.
    renderer_->texture_cache.end_frame();
    ASSERT_TRUE(direct.render(*renderer_, list, default_params())) << direct.error;
    // render() returning true does not show that the GPU got through the work, so the wait checks
    // that the submission after the read-back completes too.
    ASSERT_TRUE(direct.wait());
}

// The destination of a blit, copied back through a one-shot submission.
std::vector<u8> blit_and_read(Context& ctx, Target& t, u32 w, u32 h) {
    Image image;
    // The sampled usage is needed although nothing samples the image: Vulkan allows the
    // SHADER_READ_ONLY layout, in which the blit leaves it, on images with such a usage.
    if (!image.create(ctx, VK_FORMAT_R8G8B8A8_UNORM, w, h,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                      VK_IMAGE_ASPECT_COLOR_BIT)) {
        ADD_FAILURE() << "image";
        return {};
    }
    Buffer buffer;
    // Widened to 64 bits before the multiplication, at four bytes per pixel.
    if (!buffer.create(ctx, u64{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT)) {
        ADD_FAILURE() << "buffer";
        return {};
    }
    const auto submitted = ctx.submit_once([&](VkCommandBuffer cmd) {
        t.blit_to(cmd, image, w, h);
        // The old layout named here is the one blit_to must leave behind. A mismatch would be a
        // validation error and could lose the pixels before the copy.
        image_barrier(cmd, image.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        copy_image_to_host(cmd, image.image, buffer.buffer, w, h);
    });
    if (!submitted) ADD_FAILURE() << "submit: " << submitted.error().message;
    const u8* bytes = static_cast<const u8*>(buffer.mapped);
    return {bytes, bytes + u64{w} * h * 4};
}

TEST_F(Target_, BlitToASmallerImage) {
    Target t;
    t.readback = false;
    const auto t_made = t.create(*context_, kWidth, kHeight);
    ASSERT_TRUE(t_made) << t_made.error().message;
    // Blitting before the first render has no source picture, and the destination must still be
    // given defined pixels.
    std::vector<u8> empty = blit_and_read(*context_, t, 16, 12);
    ASSERT_EQ(empty.size(), 16u * 12 * 4);
    EXPECT_TRUE(near(pixel(empty.data(), 8, 6, 16), {0, 0, 0, 255}, 0)) << "nothing rendered: black";

    DisplayList list;
    // Red on the left up to x = 32 and blue to the right. The samples at x = 2 and x = 13 of the
    // small image are well away from the seam, so filtering cannot mix the colours and a tolerance
    // of 0 holds.
    add_quad(list, kListOpaque, {.x0 = 0, .x1 = 32, .base = 0xFFFF0000});
    add_quad(list, kListOpaque, {.x0 = 32, .base = 0xFF0000FF});
    renderer_->texture_cache.end_frame();
    ASSERT_TRUE(t.render(*renderer_, list, default_params())) << t.error;
    ASSERT_TRUE(t.wait());
    const std::vector<u8> small = blit_and_read(*context_, t, 16, 12);
    ASSERT_EQ(small.size(), 16u * 12 * 4);
    EXPECT_TRUE(near(pixel(small.data(), 2, 6, 16), {255, 0, 0, 255}, 0));
    EXPECT_TRUE(near(pixel(small.data(), 13, 6, 16), {0, 0, 255, 255}, 0));
    // The target's own image is left as it was, still readable.
    EXPECT_EQ(t.layout, static_cast<u32>(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // The blit has to put the source image back into its sampling layout, or this read-back would
    // start from the wrong one.
    const u8* pixels = t.pixels();
    ASSERT_TRUE(pixels) << t.error;
    EXPECT_TRUE(near(pixel(pixels, 50, 20), {0, 0, 255, 255}, 0));
}

// Stands in for vkWaitForFences through Target::wait_for_fences. It reports a timeout at once
// whatever the timeout asked for, so the test sees a hung GPU without spending a second on it.
VkResult VKAPI_PTR never_finishes(VkDevice, uint32_t, const VkFence*, VkBool32, uint64_t) { return VK_TIMEOUT; }

TEST_F(Target_, FrameNotFinishedWithinASecond) {
    Target t;
    const auto t_made = t.create(*context_, kWidth, kHeight);
    ASSERT_TRUE(t_made) << t_made.error().message;
    ASSERT_TRUE(draw(t, fill(0xFFFF0000)));
    ASSERT_TRUE(draw(t, fill(0xFF00FF00)));  // the next render waits first

    renderer_->texture_cache.end_frame();
    // This submission is real and stays outstanding. The stub goes in afterwards, so the next
    // render is the one whose wait fails.
    ASSERT_TRUE(t.render(*renderer_, fill(0xFF0000FF), default_params()));
    t.wait_for_fences = never_finishes;
    renderer_->texture_cache.end_frame();
    EXPECT_FALSE(t.render(*renderer_, fill(0xFFFFFFFF), default_params()));
    EXPECT_EQ(t.error, "the GPU did not finish the frame within a second");
    EXPECT_TRUE(t.submitted) << "the submission is still owed a wait";

    // While it is still not done, renders are dropped at once instead of
    // reusing a command buffer and fence that may be pending.
    const auto start = std::chrono::steady_clock::now();
    renderer_->texture_cache.end_frame();
    EXPECT_FALSE(t.render(*renderer_, fill(0xFFFFFFFF), default_params()));
    EXPECT_EQ(t.pixels(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    // Once it has finished, the next render goes on.
    t.wait_for_fences = vkWaitForFences;
    // The stub never waited for anything, so the device is drained for real before the command
    // buffer is used again.
    vkDeviceWaitIdle(context_->device);
    // The two white renders that were refused must have left no trace: loading the old picture
    // shows blue from the last accepted frame, with white just in the new 8 x 8 corner.
    const u8* pixels = draw(t, fill(0xFFFFFFFF, 0, 0, 8, 8), [] {
        RenderParams p = default_params();
        p.preserve = true;
        p.clear_clip = false;
        return p;
    }());
    ASSERT_TRUE(pixels) << t.error;
    EXPECT_TRUE(near(pixel(pixels, 2, 2), {255, 255, 255, 255}, 0));
    EXPECT_TRUE(near(pixel(pixels, 30, 30), {0, 0, 255, 255}, 0)) << "the late frame's picture is kept";
}

// The first wait for a frame gives up after its second, as a loaded
// machine's lavapipe may make it; later waits are answered as they come.
bool late_once_done = false;
VkResult VKAPI_PTR late_once(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all, uint64_t timeout) {
    // A wait with a timeout of zero is a poll and goes to the real function, so it cannot use up
    // the single late answer.
    if (timeout > 0 && !late_once_done) {
        late_once_done = true;
        return VK_TIMEOUT;
    }
    return vkWaitForFences(device, count, fences, all, timeout);
}

TEST_F(Target_, ALateFrameIsWaitedFor) {
    Target t;
    const auto t_made = t.create(*context_, kWidth, kHeight);
    ASSERT_TRUE(t_made) << t_made.error().message;
    // Installed before the first draw, so that frame's wait is the one that times out; the draw
    // has to wait again instead of giving up.
    t.wait_for_fences = late_once;
    const u8* pixels = draw(t, fill(0xFF00FF00));
    // Without this check the test would also pass if the wait never went through the replaced
    // pointer.
    EXPECT_TRUE(late_once_done);
    ASSERT_TRUE(pixels) << t.error;
    EXPECT_TRUE(near(pixel(pixels, 30, 30), {0, 255, 0, 255}, 0));
    t.wait_for_fences = vkWaitForFences;
}

TEST_F(Target_, TimingSamples) {
    Target t;
    const auto t_made = t.create(*context_, kWidth, kHeight);
    ASSERT_TRUE(t_made) << t_made.error().message;
    const std::string none = printed([&](std::FILE* f) { t.print_metrics(f); });
    EXPECT_EQ(none, "metrics: CPU render recording unavailable\nmetrics: GPU render+uploads unavailable\n");
    ASSERT_TRUE(draw(t, fill(0xFFFF0000)));
    ASSERT_TRUE(draw(t, fill(0xFF00FF00)));
    ASSERT_TRUE(t.read_back());  // a read-back is not a render: no GPU sample of its own
    // One CPU sample for each render, taken while recording, and none for the read-back.
    EXPECT_EQ(t.cpu_ms.size(), 2u);
    const std::string lines = printed([&](std::FILE* f) { t.print_metrics(f); });
    // Just the text before the numbers is compared, because the times differ from run to run.
    EXPECT_NE(lines.find("metrics: CPU render recording samples 2 mean "), std::string::npos) << lines;
    // Without a query pool there are no GPU times to count, so the GPU checks are left out.
    if (t.query_pool) {
        EXPECT_EQ(t.gpu_ms.size(), 2u);
        EXPECT_NE(lines.find("metrics: GPU render+uploads samples 2 mean "), std::string::npos) << lines;
    }
}

}  // namespace
}  // namespace quarl::render::vk::test
