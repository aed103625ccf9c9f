// The presentation pass on lavapipe: pictures drawn into an off-screen
// stand-in for the window's pass and read back, with the validation layer
// counting messages. The push constants are checked on the pure helper.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "render/vk/presenter.h"
#include "render/vk/swapchain.h"
#include "tests/render/vk/vk_test_support.h"

namespace quarl::render::vk {
namespace {

// ---------------------------------------------------------------------------
// Push constants.

struct ConstantsCase {
    const char* name;
    u32 width, height;  // picture
    u32 out_width, out_height;
    bool blend;
    u8 fit_mode;
    // 0 stands for no forced aspect; the picture's own is used then.
    float forced_aspect;
    // Size of the picture relative to the output on each axis: below 1 leaves bars, above 1 crops.
    float scale[2];
    // Picture texels per output pixel: 640 texels spread over 1440 columns give 0.4444.
    float source_per_pixel[2];
};

// With A the picture's aspect and D the output's, 640x480 on 1080p has A = 1.3333 and D = 1.7778.
// The normal fit leaves bars at the sides and a width of A / D = 0.75. Fit mode 1 fills the width
// and makes the height D / A = 1.3333, so 480 texels cover 1440 lines, 0.3333 per pixel. With
// blending the picture covers the whole output, whatever the fit mode and forced aspect say.
TEST(PresentConstantsTest, FitAndSamplingRatios) {
    const ConstantsCase cases[] = {
        {"640x480 on 1080p: pillarbox", 640, 480, 1920, 1080, false, 0, 0.0f, {0.75f, 1.0f}, {0.4444444f, 0.4444444f}},
        {"render scale 4 on 1080p", 2560, 1920, 1920, 1080, false, 0, 0.0f, {0.75f, 1.0f}, {1.7777778f, 1.7777778f}},
        {"same aspect: letterbox branch, no bars",
         1280,
         720,
         1920,
         1080,
         false,
         0,
         0.0f,
         {1.0f, 1.0f},
         {0.6666667f, 0.6666667f}},
        {"tall output: letterbox", 640, 480, 640, 960, false, 0, 0.0f, {1.0f, 0.5f}, {1.0f, 1.0f}},
        {"overlay stretches", 640, 480, 1920, 1080, true, 0, 0.0f, {1.0f, 1.0f}, {0.3333333f, 0.4444444f}},
        {"overlay ignores the fit values", 640, 480, 1920, 1080, true, 1, 2.0f, {1.0f, 1.0f}, {0.3333333f, 0.4444444f}},
        {"fit mode 1 crops", 640, 480, 1920, 1080, false, 1, 0.0f, {1.0f, 1.3333334f}, {0.3333333f, 0.3333333f}},
        {"fit mode 2 stretches", 640, 480, 1920, 1080, false, 2, 0.0f, {1.0f, 1.0f}, {0.3333333f, 0.4444444f}},
        {"forced aspect replaces the picture's",
         640,
         480,
         1920,
         1080,
         false,
         0,
         16.0f / 9.0f,
         {1.0f, 1.0f},
         {0.3333333f, 0.4444444f}},
    };
    for (const ConstantsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The fit settings are globals that present_constants reads. They go back to 0 straight
        // after the call, before the checks, so later cases and tests start from the defaults.
        present_fit_mode = c.fit_mode;
        present_forced_aspect = c.forced_aspect;
        const PresentConstants pc = present_constants(c.width, c.height, {c.out_width, c.out_height}, c.blend);
        present_fit_mode = 0;
        present_forced_aspect = 0.0f;
        EXPECT_FLOAT_EQ(pc.scale[0], c.scale[0]);
        EXPECT_FLOAT_EQ(pc.scale[1], c.scale[1]);
        EXPECT_EQ(pc.offset[0], 0.0f);
        EXPECT_EQ(pc.offset[1], 0.0f);
        EXPECT_FLOAT_EQ(pc.texel_size[0], 1.0f / c.width);
        EXPECT_FLOAT_EQ(pc.texel_size[1], 1.0f / c.height);
        // The table holds these ratios rounded to seven places, hence the tolerance.
        EXPECT_NEAR(pc.source_per_pixel[0], c.source_per_pixel[0], 1e-6);
        EXPECT_NEAR(pc.source_per_pixel[1], c.source_per_pixel[1], 1e-6);
        // 1 keeps the source alpha for the overlay's blend; with 0 the picture is drawn opaque.
        EXPECT_EQ(pc.keep_alpha[0], c.blend ? 1.0f : 0.0f);
        EXPECT_EQ(pc.keep_alpha[1], 0.0f);
    }
}

TEST(PresentConstantsTest, ExactAspectScalesByOne) {
    // D equal to A takes the letterbox branch with D / A, exactly 1.
    for (const VkExtent2D out : {VkExtent2D{1920, 1080}, VkExtent2D{1280, 720}, VkExtent2D{3840, 2160}}) {
        // The three outputs share the picture's 16:9 ratio, so the scale can be compared without a
        // tolerance. A value just under 1 could uncover a line at the edge.
        const PresentConstants pc = present_constants(640, 360, out, false);
        EXPECT_EQ(pc.scale[0], 1.0f);
        EXPECT_EQ(pc.scale[1], 1.0f);
    }
}

// ---------------------------------------------------------------------------
// GPU harness: the window's pass (its surface format and a depth buffer,
// both cleared), ending in transfer-source layout instead of the present
// layout and followed by a read-back, since there is no swapchain here.

constexpr VkFormat kOutputFormat = VK_FORMAT_B8G8R8A8_UNORM;

using Rgba = std::array<int, 4>;

// Red goes into the lowest byte, so on a little-endian host the bytes in memory are R, G, B, A,
// the order of VK_FORMAT_R8G8B8A8_UNORM. Arguments have to be 0 to 255; a larger one would spill
// into the next channel.
u32 pack(int r, int g, int b, int a) {
    return static_cast<u32>(r) | static_cast<u32>(g) << 8 | static_cast<u32>(b) << 16 | static_cast<u32>(a) << 24;
}
Rgba unpack(u32 c) {
    return {static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF),
            static_cast<int>(c >> 24)};
}

// The same seed gives the same picture, and different seeds tell pictures apart when a test mixes
// them up on purpose. The arithmetic wraps modulo 2^32, which is well defined for unsigned types.
std::vector<u32> noise_picture(u32 w, u32 h, u32 seed) {
    std::vector<u32> p(static_cast<size_t>(w) * h);
    u32 s = seed;
    for (u32& c : p) {
        s = s * 1664525u + 1013904223u;
        // A rotation right by 8 bits: the upper 24 bits become the colour and the low byte the
        // alpha.
        c = s >> 8 | (s & 0xFF) << 24;  // alpha varies too
    }
    return p;
}

std::vector<u32> checker_picture(u32 w, u32 h) {
    std::vector<u32> p(static_cast<size_t>(w) * h);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
            p[static_cast<size_t>(y) * w + x] = ((x + y) & 1) ? pack(255, 255, 255, 255) : pack(0, 0, 0, 255);
    return p;
}

// Owns the render pass; the device is borrowed and must still exist when this is destroyed. Output
// takes both the pass and the depth format from here, so its framebuffer matches the pass.
class WindowLikePass {
public:
    VkDevice device = VK_NULL_HANDLE;
    VkRenderPass pass = VK_NULL_HANDLE;
    VkFormat depth_format = VK_FORMAT_UNDEFINED;

    ~WindowLikePass() {
        if (pass) vkDestroyRenderPass(device, pass, nullptr);
    }

    bool create(Context& context) {
        device = context.device;
        depth_format = pick_depth_format(context.physical_device);
        // Fails before a pass exists, so the destructor finds a null handle and does nothing.
        if (depth_format == VK_FORMAT_UNDEFINED) return false;
        // The final layout is the source layout of a copy, so the read-back can follow the end of
        // the pass.
        pass =
            detail::make_present_pass(device, kOutputFormat, depth_format, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, true);
        return pass != VK_NULL_HANDLE;
    }
};

// One output image standing in for a swapchain image, with its read-back.
class Output {
public:
    u32 width = 0, height = 0;
    Image colour, depth;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    Buffer readback;

    ~Output() {
        // This body runs before the member images are destroyed, so the framebuffer goes before
        // the views it refers to.
        if (framebuffer) vkDestroyFramebuffer(colour.device, framebuffer, nullptr);
    }

    // The colour image is both drawn to and copied from, hence its two usages. The read-back size
    // is computed in 64 bits at 4 bytes per pixel: 1920 x 1080 gives 8,294,400 bytes.
    bool create(Context& context, const WindowLikePass& pass, u32 w, u32 h) {
        width = w;
        height = h;
        if (!colour.create(context, kOutputFormat, w, h,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT) ||
            !depth.create(context, pass.depth_format, w, h, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                          VK_IMAGE_ASPECT_DEPTH_BIT) ||
            !readback.create(context, u64{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT))
            return false;
        // The order is that of the pass's attachments, colour 0 and depth 1. The clear values in
        // begin() follow the same order, so a change to one needs a change to the other.
        VkImageView attached[2] = {colour.view, depth.view};
        VkFramebufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        info.renderPass = pass.pass;
        info.attachmentCount = 2;
        info.pAttachments = attached;
        info.width = w;
        info.height = h;
        info.layers = 1;
        return vkCreateFramebuffer(context.device, &info, nullptr, &framebuffer) == VK_SUCCESS;
    }

    // As the windowed run does: begin the pass, viewport and scissor over the
    // whole output.
    void begin(VkCommandBuffer cmd, const WindowLikePass& pass, const float clear[4]) const {
        VkClearValue clears[2]{};
        std::memcpy(clears[0].color.float32, clear, sizeof(float) * 4);
        clears[1].depthStencil = {0.0f, 0};
        VkRenderPassBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin.renderPass = pass.pass;
        begin.framebuffer = framebuffer;
        begin.renderArea = {{0, 0}, {width, height}};
        begin.clearValueCount = 2;
        begin.pClearValues = clears;
        vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
        // Viewport and scissor are command buffer state and do not carry over to the next command
        // buffer, so they are set whenever a pass is begun here.
        const VkViewport viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        const VkRect2D scissor{{0, 0}, {width, height}};
        vkCmdSetScissor(cmd, 0, 1, &scissor);
    }

    void end_and_read(VkCommandBuffer cmd) const {
        // The pass has to end first: a copy may not be recorded inside a render pass, and the end
        // is what moves the image to the transfer-source layout. at() gives the new pixels once
        // the submission has finished.
        vkCmdEndRenderPass(cmd);
        copy_image_to_host(cmd, colour.image, readback.buffer, width, height);
    }

    VkExtent2D extent() const { return {width, height}; }

    // R, G, B, A of a read-back pixel (the image holds B, G, R, A).
    Rgba at(u32 x, u32 y) const {
        // Rows are packed without padding: in an output 64 wide, pixel (10, 1) starts at byte (64
        // + 10) * 4 = 296. The coordinates must lie inside the output.
        const u8* p = static_cast<const u8*>(readback.mapped) + (u64{y} * width + x) * 4;
        return {p[2], p[1], p[0], p[3]};
    }
};

// Compares the four channels one by one, alpha too; a difference equal to the tolerance still
// passes.
bool near(const Rgba& a, const Rgba& b, int tolerance) {
    for (int i = 0; i < 4; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

std::string text(const Rgba& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
           std::to_string(c[3]) + ")";
}

// Distance of a source position from the nearest texel edge; taps closer
// than this to an edge may land on either texel, so the model skips them.
bool on_texel_edge(double position) {
    // The fraction is tested at both ends: 3.0004 gives 0.0004 and 2.9996 gives 0.9996, and both
    // count as on the edge at 3.
    const double f = position - std::floor(position);
    return f < 1e-3 || f > 1.0 - 1e-3;
}

// Fixture for the GPU tests: it makes one pass on the base class's context and offers helpers that
// draw a frame and compare it. An ASSERT in a helper returns from that helper alone, so the
// calling test carries on.
class PresenterTest : public test::LavapipeTest {
protected:
    void SetUp() override {
        // Comes first, as pass_ is made on the context that the base class provides.
        LavapipeTest::SetUp();
        ASSERT_TRUE(pass_.create(*context_));
    }

    // Records upload + pass + draw_uploaded + read-back into one submission.
    void present_upload(Presenter& presenter, Output& out, const std::vector<u32>& picture, u32 w, u32 h,
                        const float clear[4]) {
        // Kept and checked after the submission, so a refused upload or draw still leaves a
        // complete command buffer with the pass ended.
        bool uploaded = false, drawn = false;
        const auto submitted = context_->submit_once([&](VkCommandBuffer cmd) {
            // Has to come before begin(): the upload records a copy, which is not allowed inside a
            // render pass.
            uploaded = presenter.upload(cmd, picture.data(), w, h);
            out.begin(cmd, pass_, clear);
            drawn = presenter.draw_uploaded(cmd, out.extent());
            out.end_and_read(cmd);
        });
        ASSERT_TRUE(submitted) << submitted.error().message;
        ASSERT_TRUE(uploaded) << presenter.error;
        ASSERT_TRUE(drawn);
    }

    // A caller-owned sampled image holding `picture`, in shader-read layout.
    void make_view_image(Image& image, const std::vector<u32>& picture, u32 w, u32 h) {
        ASSERT_TRUE(image.create(*context_, VK_FORMAT_R8G8B8A8_UNORM, w, h,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT));
        // Lives until the end of this function, which is long enough provided that submit_once
        // returns after the GPU has finished. The read-backs rely on the same.
        Buffer source;
        ASSERT_TRUE(source.create(*context_, u64{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
        ASSERT_TRUE(source.write(picture.data(), u64{w} * h * 4));
        const auto submitted = context_->submit_once([&](VkCommandBuffer cmd) {
            // UNDEFINED as the old layout lets the previous contents be dropped, which does no
            // harm because the copy fills the whole image.
            image_barrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                          VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT);
            // Row length and image height stay 0, which tells Vulkan that the buffer's rows are
            // packed tightly at the width of the copy.
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {w, h, 1};
            vkCmdCopyBufferToImage(cmd, source.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            // Without this barrier the fragment shader could sample before the copy's writes are
            // visible, and from an image in the wrong layout.
            image_barrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
        });
        ASSERT_TRUE(submitted) << submitted.error().message;
    }

    // Every output pixel of a 1:1 present (output the picture's size) shows
    // the picture with alpha 1.
    void expect_same_picture(const Output& out, const std::vector<u32>& picture, const char* what) {
        u32 wrong = 0;
        for (u32 y = 0; y < out.height; ++y)
            for (u32 x = 0; x < out.width; ++x) {
                // The output's width serves as the picture's row length, so the two must be the
                // same size. At 1:1 a pixel's centre falls on a texel's centre, far from the
                // edges, so the colours can be compared exactly.
                Rgba want = unpack(picture[static_cast<size_t>(y) * out.width + x]);
                want[3] = 255;
                if (out.at(x, y) != want) ++wrong;
            }
        EXPECT_EQ(wrong, 0u) << what;
    }

    WindowLikePass pass_;
};

constexpr float kClear[4] = {0.2f, 0.4f, 0.6f, 1.0f};
// kClear in 8 bits: 0.2 x 255 = 51, 0.4 x 255 = 102, 0.6 x 255 = 153.
const Rgba kClearRgba = {51, 102, 153, 255};

TEST_F(PresenterTest, PillarboxKeepsClearColourAndShowsThePicture) {
    Presenter presenter;
    const auto presenter_made = presenter.create(*context_, pass_.pass);
    ASSERT_TRUE(presenter_made) << presenter_made.error().message;
    Output out;
    ASSERT_TRUE(out.create(*context_, pass_, 1920, 1080));
    // In noise, neighbouring texels nearly always differ, so a shift by one texel shows up as a
    // mass of wrong pixels.
    const std::vector<u32> picture = noise_picture(640, 480, 7);
    present_upload(presenter, out, picture, 640, 480, kClear);

    // 640 x 480 fills 1440 x 1080 in the middle: bars of 240 columns.
    u32 bar_wrong = 0, picture_wrong = 0, checked = 0;
    for (u32 y = 0; y < 1080; ++y) {
        for (u32 x = 0; x < 1920; ++x) {
            const Rgba got = out.at(x, y);
            if (x < 240 || x >= 1680) {
                if (got != kClearRgba) ++bar_wrong;
                continue;
            }
            // The pixel's centre mapped back to the picture, 640 texels over 1440 columns. Column
            // 240 gives 0.22, so texel 0; column 244 gives exactly 2.0, the border of texels 1 and
            // 2, and is left out.
            const double sx = (x - 240 + 0.5) * 640.0 / 1440.0;
            const double sy = (y + 0.5) * 480.0 / 1080.0;
            if (on_texel_edge(sx) || on_texel_edge(sy)) continue;
            Rgba want = unpack(picture[static_cast<size_t>(sy) * 640 + static_cast<size_t>(sx)]);
            want[3] = 255;  // the frame presenter shows the picture opaque
            ++checked;
            // The count goes up for each mismatch, but just the first three are printed.
            if (got != want && ++picture_wrong <= 3)
                ADD_FAILURE() << "at " << x << "," << y << " got " << text(got) << " want " << text(want);
        }
    }
    EXPECT_EQ(bar_wrong, 0u);
    EXPECT_EQ(picture_wrong, 0u);
    // Guards against a model that leaves out too much. One column in nine and one row in nine fall
    // on a texel edge, so 1280 x 960 = 1,228,800 pixels are compared.
    EXPECT_GT(checked, 1000000u);
}

TEST_F(PresenterTest, LargerPictureIsBoxFilteredTwoByTwo) {
    Presenter presenter;
    const auto presenter_made = presenter.create(*context_, pass_.pass);
    ASSERT_TRUE(presenter_made) << presenter_made.error().message;
    Output out;
    ASSERT_TRUE(out.create(*context_, pass_, 1920, 1080));
    // 2560 texels on 1440 columns are 1.78 per pixel, a ratio at which two taps are taken on each
    // axis.
    const std::vector<u32> picture = noise_picture(2560, 1920, 11);
    present_upload(presenter, out, picture, 2560, 1920, kClear);

    // CPU model: taps half a texel either side of the pixel's centre, nearest
    // texel each, averaged.
    u32 wrong = 0, checked = 0;
    // Steps of 3 leave 480 x 360 = 172,800 pixels to compare, well above the 100,000 asked for
    // below.
    for (u32 y = 0; y < 1080; y += 3) {
        for (u32 x = 240; x < 1680; x += 3) {
            // u and v count in texels. For the first column u = 0.89, so its taps fall at 0.39 and
            // 1.39, in texels 0 and 1.
            const double u = (x - 240 + 0.5) / 1440.0 * 2560.0;
            const double v = (y + 0.5) / 1080.0 * 1920.0;
            const double xs[2] = {u - 0.5, u + 0.5}, ys[2] = {v - 0.5, v + 0.5};
            if (on_texel_edge(xs[0]) || on_texel_edge(xs[1]) || on_texel_edge(ys[0]) || on_texel_edge(ys[1])) continue;
            int sum[3] = {0, 0, 0};
            for (double ty : ys)
                for (double tx : xs) {
                    const Rgba t = unpack(picture[static_cast<size_t>(ty) * 2560 + static_cast<size_t>(tx)]);
                    for (int i = 0; i < 3; ++i) sum[i] += t[i];
                }
            const Rgba want = {static_cast<int>(std::lround(sum[0] / 4.0)), static_cast<int>(std::lround(sum[1] / 4.0)),
                               static_cast<int>(std::lround(sum[2] / 4.0)), 255};
            ++checked;
            const Rgba got = out.at(x, y);
            // An average may end in a half: a sum of 510 gives 127.5, which lround takes to 128
            // while the GPU may store 127. The tolerance of 1 allows both.
            if (!near(got, want, 1) && ++wrong <= 3)
                ADD_FAILURE() << "at " << x << "," << y << " got " << text(got) << " want " << text(want);
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(checked, 100000u);
    // The outermost columns lie inside the two bars, where the filter must not spread the picture.
    EXPECT_EQ(out.at(0, 540), kClearRgba);
    EXPECT_EQ(out.at(1919, 540), kClearRgba);
}

TEST_F(PresenterTest, TapCountFollowsTheSamplingRatio) {
    // A one-pixel checkerboard on a 100 x 100 output: one tap gives black or
    // white, n x n taps the checker's average over n x n texels.
    struct Case {
        u32 size;
        int low, high;  // range of every output pixel's red
    };
    const Case cases[] = {
        {104, -1, -1},    // 1.04: one tap, each pixel 0 or 255
        {200, 127, 128},  // 2:1 exactly: 2 x 2 taps
        {220, 113, 142},  // 2.2: 3 x 3 taps, 4 or 5 of 9 white
        {450, 127, 128},  // 4.5 is held to 4 x 4 taps; 5 x 5 would give 122 or 133
    };
    // One presenter serves the four sizes, so each later case also replaces the uploaded image of
    // the one before.
    Presenter presenter;
    const auto presenter_made = presenter.create(*context_, pass_.pass);
    ASSERT_TRUE(presenter_made) << presenter_made.error().message;
    Output out;
    ASSERT_TRUE(out.create(*context_, pass_, 100, 100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        present_upload(presenter, out, checker_picture(c.size, c.size), c.size, c.size, kClear);
        u32 outside = 0;
        for (u32 y = 0; y < 100; ++y)
            for (u32 x = 0; x < 100; ++x) {
                const int r = out.at(x, y)[0];
                // A negative low selects the black-or-white test; otherwise the range includes
                // both ends. For 3 x 3 taps the ends are 4 / 9 x 255 = 113.3 and 5 / 9 x 255 =
                // 141.7. With 2 x 2 or 4 x 4 taps half the texels are white, and 127.5 may round
                // either way.
                const bool ok =
                    c.low < 0 ? (r == 0 || r == 255) : (r == c.low || r == c.high || (r > c.low && r < c.high));
                if (!ok) ++outside;
            }
        EXPECT_EQ(outside, 0u);
    }
}

TEST_F(PresenterTest, OverlayFillsTheOutputAndBlendsPremultipliedOver) {
    Presenter overlay;
    // Set before create, so that the pipeline made there is the blending one.
    overlay.blend = true;
    const auto overlay_made = overlay.create(*context_, pass_.pass);
    ASSERT_TRUE(overlay_made) << overlay_made.error().message;
    Output out;
    ASSERT_TRUE(out.create(*context_, pass_, 1920, 1080));
    // Premultiplied colours with alpha 128 in the picture's first quarter
    // columns and alpha 64 in the rest.
    std::vector<u32> picture(640 * 480);
    // In premultiplied colours no channel exceeds the alpha: 100 and 50 stay under 128, 30 and 60
    // under 64.
    for (u32 y = 0; y < 480; ++y)
        for (u32 x = 0; x < 640; ++x) picture[y * 640 + x] = x < 160 ? pack(100, 50, 0, 128) : pack(0, 30, 60, 64);
    // An opaque target would stay at alpha 255 under this blend and hide a mistake in the alpha
    // channel. With 0.4, or 102, a wrong factor shows.
    const float clear[4] = {0.2f, 0.4f, 0.6f, 0.4f};
    present_upload(overlay, out, picture, 640, 480, clear);

    // src + dst x (1 - src alpha), alpha as well; column 160 of the picture
    // lands on output column 480 when stretched.
    auto over = [](const Rgba& src, const Rgba& dst) {
        Rgba r;
        // On the left, 1 - 128 / 255 = 0.498 of the target remains: red is 100 + 51 x 0.498 = 125
        // and alpha 128 + 102 x 0.498 = 179.
        for (int i = 0; i < 4; ++i) r[i] = static_cast<int>(std::lround(src[i] + dst[i] * (1.0 - src[3] / 255.0)));
        return r;
    };
    const Rgba dst = {51, 102, 153, 102};
    const Rgba left = over({100, 50, 0, 128}, dst), right = over({0, 30, 60, 64}, dst);
    u32 wrong = 0;
    for (u32 y = 0; y < 1080; ++y)
        for (u32 x = 0; x < 1920; ++x) {
            const Rgba& want = x < 480 ? left : right;
            if (!near(out.at(x, y), want, 1) && ++wrong <= 3)
                ADD_FAILURE() << "at " << x << "," << y << " got " << text(out.at(x, y)) << " want " << text(want);
        }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(PresenterTest, UploadReusesTheImageAndDrawsOnTheStagedCopy) {
    Presenter presenter;
    const auto presenter_made = presenter.create(*context_, pass_.pass);
    ASSERT_TRUE(presenter_made) << presenter_made.error().message;
    Output out;
    ASSERT_TRUE(out.create(*context_, pass_, 64, 48));
    const std::vector<u32> first = noise_picture(64, 48, 1), second = noise_picture(64, 48, 2);
    present_upload(presenter, out, first, 64, 48, kClear);
    expect_same_picture(out, first, "first upload");
    // Compared after a second upload of the same size: unchanged handles mean that the image and
    // its descriptor set were reused.
    const VkImage image = presenter.image;
    const VkDescriptorSet set = presenter.image_set;
    present_upload(presenter, out, second, 64, 48, kClear);
    expect_same_picture(out, second, "second upload at the same size");
    EXPECT_EQ(presenter.image, image);
    EXPECT_EQ(presenter.image_set, set);

    // The callback draws into the staged copy, never into the caller's pixels.
    const std::vector<u32> caller = first;
    bool called = false, uploaded = false;
    ASSERT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) {
        // The callback works on host memory that the GPU copies from afterwards, so what it draws
        // reaches the output although `caller` stays as it was.
        uploaded = presenter.upload(cmd, caller.data(), 64, 48, [&](u32* pixels, u32 w, u32 h) {
            called = true;
            EXPECT_EQ(w, 64u);
            EXPECT_EQ(h, 48u);
            EXPECT_NE(pixels, caller.data());
            for (u32 x = 0; x < w; ++x) pixels[x] = pack(255, 0, 255, 255);  // top row
        });
        out.begin(cmd, pass_, kClear);
        presenter.draw_uploaded(cmd, out.extent());
        out.end_and_read(cmd);
    }));
    ASSERT_TRUE(uploaded);
    EXPECT_TRUE(called);
    EXPECT_EQ(caller, first);
    EXPECT_EQ(out.at(10, 0), (Rgba{255, 0, 255, 255}));
    // Index 64 + 10 is column 10 of the second row, the first row that the callback left alone.
    Rgba below = unpack(first[64 + 10]);
    below[3] = 255;
    EXPECT_EQ(out.at(10, 1), below);

    // A new size makes a new image of that size.
    const std::vector<u32> small = noise_picture(32, 24, 3);
    present_upload(presenter, out, small, 32, 24, kClear);
    EXPECT_EQ(presenter.image_width, 32u);
    EXPECT_EQ(presenter.image_height, 24u);
    Rgba want = unpack(small[5 * 32 + 7]);
    want[3] = 255;
    // Each texel covers 2 x 2 output pixels here. Pixel (14, 10) has its centre at (14.5 / 2, 10.5
    // / 2) = (7.25, 5.25), inside texel (7, 5).
    EXPECT_EQ(out.at(7 * 2, 5 * 2), want);
}

TEST_F(PresenterTest, RefusesWhatCannotBeDrawnAndDestroysTwice) {
    Presenter presenter;
    // Nothing made yet.
    EXPECT_FALSE(presenter.upload(VK_NULL_HANDLE, nullptr, 1, 1));
    // Has to be harmless on a presenter that was not created.
    presenter.destroy();
    const auto presenter_made = presenter.create(*context_, pass_.pass);
    ASSERT_TRUE(presenter_made) << presenter_made.error().message;
    Output out;
    ASSERT_TRUE(out.create(*context_, pass_, 16, 16));
    const std::vector<u32> picture = noise_picture(16, 16, 5);
    // They start as true, so a false below has to come from the call itself.
    bool results[5] = {true, true, true, true, true};
    ASSERT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) {
        // Null pixels, zero width and zero height are tried one at a time with the other arguments
        // valid, so that each check is tested by itself.
        results[0] = presenter.upload(cmd, nullptr, 16, 16);
        results[1] = presenter.upload(cmd, picture.data(), 0, 16);
        results[2] = presenter.upload(cmd, picture.data(), 16, 0);
        out.begin(cmd, pass_, kClear);
        // None of the three uploads succeeded, so there is no picture to draw. The pass still
        // runs, which leaves the clear colour to compare with.
        results[3] = presenter.draw_uploaded(cmd, out.extent());
        results[4] = presenter.draw_view(cmd, VK_NULL_HANDLE, 16, 16, out.extent());
        out.end_and_read(cmd);
    }));
    for (bool r : results) EXPECT_FALSE(r);
    EXPECT_FALSE(presenter.uploaded);
    EXPECT_EQ(out.at(8, 8), kClearRgba);  // nothing drawn

    presenter.destroy();
    presenter.destroy();
    // The handles and the context are null again, as before the first create, so the same object
    // can be created and used once more.
    EXPECT_EQ(presenter.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(presenter.context, nullptr);
    const auto made_again = presenter.create(*context_, pass_.pass);
    ASSERT_TRUE(made_again) << made_again.error().message;
    present_upload(presenter, out, picture, 16, 16, kClear);
    expect_same_picture(out, picture, "after a second create");
}

TEST_F(PresenterTest, DrawsACallersView) {
    Presenter presenter;
    const auto presenter_made = presenter.create(*context_, pass_.pass);
    ASSERT_TRUE(presenter_made) << presenter_made.error().message;
    Image target;
    const std::vector<u32> picture = noise_picture(64, 48, 9);
    make_view_image(target, picture, 64, 48);
    Output out;
    // The output's aspect is twice the picture's, so the width scale is 0.5: the picture takes 64
    // of 128 columns, one texel per pixel, and can be compared exactly.
    ASSERT_TRUE(out.create(*context_, pass_, 128, 48));  // pillarbox of 32 columns each side
    bool drawn = false;
    ASSERT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) {
        out.begin(cmd, pass_, kClear);
        drawn = presenter.draw_view(cmd, target.view, 64, 48, out.extent());
        out.end_and_read(cmd);
    }));
    ASSERT_TRUE(drawn);
    EXPECT_EQ(presenter.bound_view, target.view);
    u32 wrong = 0;
    for (u32 y = 0; y < 48; ++y)
        for (u32 x = 0; x < 128; ++x) {
            Rgba want = kClearRgba;
            if (x >= 32 && x < 96) {
                want = unpack(picture[y * 64 + (x - 32)]);
                want[3] = 255;
            }
            if (out.at(x, y) != want) ++wrong;
        }
    EXPECT_EQ(wrong, 0u);
}

// Two frames in flight as the window records them: the second frame is
// recorded, with its own picture and view, while the first is still pending
// (held on an event the host sets only afterwards). Each read-back must show
// its own frame's picture.
TEST_F(PresenterTest, PendingFrameKeepsItsPictureAndView) {
    VkDevice device = context_->device;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets each command buffer be reset by itself at the start of a round.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = context_->queue_family;
    ASSERT_EQ(vkCreateCommandPool(device, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBuffer cmds[2] = {};
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 2;
    ASSERT_EQ(vkAllocateCommandBuffers(device, &alloc, cmds), VK_SUCCESS);
    VkFence fences[2] = {};
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // The fences start unsignalled, so the status of fences[0] tells whether the first frame is
    // still pending.
    for (VkFence& f : fences) ASSERT_EQ(vkCreateFence(device, &fence_info, nullptr, &f), VK_SUCCESS);
    VkEvent gate = VK_NULL_HANDLE;
    VkEventCreateInfo event_info{};
    event_info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    ASSERT_EQ(vkCreateEvent(device, &event_info, nullptr, &gate), VK_SUCCESS);

    // Two presenters, so that the two ways of drawing are tested apart: `frame` shows uploaded
    // pictures, `viewer` the caller's views.
    Presenter frame, viewer;
    const auto frame_made = frame.create(*context_, pass_.pass);
    ASSERT_TRUE(frame_made) << frame_made.error().message;
    const auto viewer_made = viewer.create(*context_, pass_.pass);
    ASSERT_TRUE(viewer_made) << viewer_made.error().message;
    constexpr u32 kW = 64, kH = 48;
    const std::vector<u32> pictures[2] = {noise_picture(kW, kH, 21), noise_picture(kW, kH, 22)};
    const std::vector<u32> view_pictures[2] = {noise_picture(kW, kH, 31), noise_picture(kW, kH, 32)};
    Image views[2];
    make_view_image(views[0], view_pictures[0], kW, kH);
    make_view_image(views[1], view_pictures[1], kW, kH);
    // Per frame: one output shows the uploaded picture, one the view.
    Output uploaded_out[2], view_out[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(uploaded_out[i].create(*context_, pass_, kW, kH));
        ASSERT_TRUE(view_out[i].create(*context_, pass_, kW, kH));
    }

    // The second round starts after the first has finished on the GPU, so it also tests the
    // presenters once their earlier frames are done.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 2; ++i) {
            VkCommandBuffer cmd = cmds[i];
            // Allowed because the previous round ended by waiting for both fences; a pending
            // command buffer must not be reset.
            ASSERT_EQ(vkResetCommandBuffer(cmd, 0), VK_SUCCESS);
            VkCommandBufferBeginInfo begin{};
            begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
            ASSERT_EQ(vkBeginCommandBuffer(cmd, &begin), VK_SUCCESS);
            if (i == 0) {
                // The commands recorded after this wait until the host sets the event, hence HOST
                // as the source stage and ALL_COMMANDS as the destination. The second frame has no
                // such wait.
                vkCmdWaitEvents(cmd, 1, &gate, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                                nullptr, 0, nullptr, 0, nullptr);
            }
            // Alternate which picture goes to which frame between rounds.
            const int p = (i + round) % 2;
            // For i = 1 this takes in new pixels while frame 0, held at the gate, has not yet
            // copied its own. With one staging buffer for both frames, the first output would show
            // the second picture.
            ASSERT_TRUE(frame.upload(cmd, pictures[p].data(), kW, kH)) << frame.error;
            uploaded_out[i].begin(cmd, pass_, kClear);
            ASSERT_TRUE(frame.draw_uploaded(cmd, uploaded_out[i].extent()));
            uploaded_out[i].end_and_read(cmd);
            view_out[i].begin(cmd, pass_, kClear);
            // The view has the same problem: a descriptor set used by a pending command buffer
            // must not be rewritten in the ordinary way, so the second view needs a set that frame
            // 0 does not use.
            ASSERT_TRUE(viewer.draw_view(cmd, views[p].view, kW, kH, view_out[i].extent()));
            view_out[i].end_and_read(cmd);
            ASSERT_EQ(vkEndCommandBuffer(cmd), VK_SUCCESS);
            VkSubmitInfo submit{};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cmd;
            // Submitted inside the loop, so that frame 0 is already pending when frame 1 is
            // recorded.
            ASSERT_EQ(vkQueueSubmit(context_->queue, 1, &submit, fences[i]), VK_SUCCESS);
        }
        // Without this check the test could pass with no overlap between the frames. It has to
        // stand after both submissions and before the gate is opened.
        ASSERT_EQ(vkGetFenceStatus(device, fences[0]), VK_NOT_READY)
            << "the first frame ran before the second was recorded";
        ASSERT_EQ(vkSetEvent(device, gate), VK_SUCCESS);
        // VK_TRUE waits for both fences, for at most 10 s. After that the read-backs are complete,
        // and the fences and the event may be reset.
        ASSERT_EQ(vkWaitForFences(device, 2, fences, VK_TRUE, 10'000'000'000ull), VK_SUCCESS);
        ASSERT_EQ(vkResetFences(device, 2, fences), VK_SUCCESS);
        // Closes the gate again; left set, it would let the first frame of the next round run at
        // once.
        ASSERT_EQ(vkResetEvent(device, gate), VK_SUCCESS);
        for (int i = 0; i < 2; ++i) {
            // The same formula as when recording, so the expected picture follows the swap.
            const int p = (i + round) % 2;
            expect_same_picture(uploaded_out[i], pictures[p],
                                i == 0 ? "pending frame's upload" : "later frame's upload");
            expect_same_picture(view_out[i], view_pictures[p], i == 0 ? "pending frame's view" : "later frame's view");
        }
    }

    // Both fences were waited for in the last round, so the GPU no longer uses these objects.
    // Destroying the pool at the end frees its two command buffers as well.
    frame.destroy();
    viewer.destroy();
    vkDestroyEvent(device, gate, nullptr);
    for (VkFence f : fences) vkDestroyFence(device, f, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
}

}  // namespace
}  // namespace quarl::render::vk
