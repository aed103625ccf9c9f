/*
 * Checks device choice, instance planning and the context with its buffers, images and drawing.
 * The first tests pass made-up descriptions and name lists to the detail functions; the later ones
 * run on a real device through a context shared by the suite, whose fixture also fails a test for
 * validation messages. Tests that need other settings create a local context and leave the shared
 * one alone. GPU work is recorded in a callback to submit_once, and mapped memory is compared as
 * soon as that returns, so the comparisons rely on the work having finished by then.
 */
#include "render/vk/context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/render/vk/vk_test_support.h"

namespace quarl::render::vk {
namespace {

using detail::GpuDescription;

// These texts are compared in full, so a change to the wording in the program has to be made here
// too.
constexpr const char* kNoMatch = "no compatible GPU matches --gpu (use --list-gpus; Vulkan 1.1 required)";
constexpr const char* kAmbiguous = "GPU name is ambiguous; use --list-gpus and --gpu INDEX";

// Passing suitable as false removes only the swapchain; tests that need another defect change the
// field on the returned description.
GpuDescription gpu(const char* name, VkPhysicalDeviceType type, bool atomics = false, bool suitable = true) {
    GpuDescription d;
    d.name = name;
    d.type = type;
    d.api_version = VK_API_VERSION_1_3;
    d.has_swapchain = suitable;
    d.has_graphics_queue = true;
    d.fragment_stores_and_atomics = atomics;
    return d;
}

constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

// Device choice over described GPUs: the only way to check scoring and
// ambiguity here, where the one device is lavapipe.
TEST(VkChooseGpu, Table) {
    const std::vector<GpuDescription> one = {gpu("llvmpipe (LLVM 15)", kCpu)};
    const std::vector<GpuDescription> three = {gpu("Alpha Graphics 100", kIntegrated), gpu("Beta Card X", kDiscrete),
                                               gpu("Beta Card Y", kDiscrete, true)};
    GpuDescription old_api = gpu("Gamma Old", kDiscrete, true);
    old_api.api_version = VK_API_VERSION_1_0;
    GpuDescription no_graphics = gpu("Gamma Compute", kDiscrete, true);
    no_graphics.has_graphics_queue = false;
    // The three unsuitable entries are discrete with atomics, while the suitable one at index 1 is
    // integrated without them. Choosing 1 therefore shows that unsuitable devices are left out
    // before scores are compared.
    const std::vector<GpuDescription> mixed = {old_api, gpu("Gamma Card", kIntegrated), no_graphics,
                                               gpu("Gamma Headless", kDiscrete, true, false)};
    const std::vector<GpuDescription> equal = {gpu("First", kDiscrete, true), gpu("Second", kDiscrete, true)};

    // An expected value of -1 means that the choice must fail with the given error; otherwise the
    // error is empty.
    struct Case {
        const char* what;
        const std::vector<GpuDescription>* gpus;
        const char* choice;
        int expected;
        const char* error;
    };
    // Some rows separate the rules for numbers and names. "01" is read as index 1, but "1x" is not
    // a whole number, so it is looked for in the names and found in none. "beta card" fits entries
    // 1 and 2 and stays an error although auto would pick 2. "gamma" fits all four mixed names,
    // yet only entry 1 is suitable, so it is not ambiguous.
    const Case cases[] = {
        {"auto with one device", &one, "auto", 0, ""},
        {"index 0", &one, "0", 0, ""},
        {"index beyond the list", &one, "1", -1, kNoMatch},
        {"auto in capitals", &one, "AUTO", 0, ""},
        {"name part, any case", &one, "LLVM", 0, ""},
        {"name that matches nothing", &one, "nvidia", -1, kNoMatch},
        {"auto prefers atomics over a discrete type", &three, "auto", 2, ""},
        {"01 is index 1", &three, "01", 1, ""},
        {"1x is a name part", &three, "1x", -1, kNoMatch},
        {"index picks a lower score", &three, "0", 0, ""},
        {"name matching two is ambiguous even with a better score", &three, "beta card", -1, kAmbiguous},
        {"name matching one", &three, "card y", 2, ""},
        {"unsuitable devices are never chosen", &mixed, "auto", 1, ""},
        {"unsuitable devices do not count as matches", &mixed, "gamma", 1, ""},
        {"index of an unsuitable device", &mixed, "3", -1, kNoMatch},
        {"equal scores go to the first", &equal, "auto", 0, ""},
    };
    for (const Case& c : cases) {
        // A success is compared as its index with an empty error and a failure as -1 with its
        // message, so a row that ends the wrong way fails both checks.
        const Expected<int> chosen = detail::choose_gpu(*c.gpus, c.choice);
        EXPECT_EQ(chosen ? *chosen : -1, c.expected) << c.what;
        EXPECT_EQ(chosen ? "" : chosen.error().message, c.error) << c.what;
    }
    // An empty list has its own message, separate from a choice that matches nothing.
    const Expected<int> none = detail::choose_gpu({}, "auto");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no Vulkan device");
}

TEST(VkSuitability, NeedsApi11SwapchainAndGraphics) {
    GpuDescription d = gpu("x", kDiscrete);
    EXPECT_TRUE(detail::is_suitable(d));
    // 1.1.0 is the lowest version that passes.
    d.api_version = VK_MAKE_API_VERSION(0, 1, 1, 0);
    EXPECT_TRUE(detail::is_suitable(d));
    // A high patch number must not lift 1.0 over the limit: 1.0.255 still ranks below 1.1.0.
    d.api_version = VK_MAKE_API_VERSION(0, 1, 0, 255);
    EXPECT_FALSE(detail::is_suitable(d));
    // The description is rebuilt so that each check below has exactly one requirement missing.
    d = gpu("x", kDiscrete);
    d.has_swapchain = false;
    EXPECT_FALSE(detail::is_suitable(d));
    d = gpu("x", kDiscrete);
    d.has_graphics_queue = false;
    EXPECT_FALSE(detail::is_suitable(d));
}

TEST(VkPlanInstance, ExtensionsAndLayers) {
    const std::vector<const char*> window = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    const std::vector<std::string> full = {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_EXT_debug_utils",
                                           "VK_KHR_portability_enumeration"};
    const std::vector<std::string> no_debug = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    const std::vector<std::string> layers = {"VK_LAYER_MESA_overlay", "VK_LAYER_KHRONOS_validation"};

    // Joins the names so that text and order are compared rather than pointers. Each name is
    // followed by a space, which is why the expected strings end in one.
    auto names = [](const std::vector<const char*>& list) {
        std::string out;
        for (const char* n : list) out += std::string(n) + " ";
        return out;
    };

    auto p = detail::plan_instance(window, full, layers, true);
    // The window's extensions come first and the added ones follow. The overlay layer is on offer
    // too, but only the validation layer may be enabled.
    EXPECT_EQ(names(p.extensions),
              "VK_KHR_surface VK_KHR_xlib_surface VK_KHR_portability_enumeration VK_EXT_debug_utils ");
    EXPECT_EQ(names(p.layers), "VK_LAYER_KHRONOS_validation ");
    EXPECT_TRUE(p.portability);
    EXPECT_TRUE(p.messenger);

    // No debug utilities: validation is dropped entirely, layer included.
    p = detail::plan_instance(window, no_debug, layers, true);
    EXPECT_EQ(names(p.extensions), "VK_KHR_surface VK_KHR_xlib_surface ");
    EXPECT_TRUE(p.layers.empty());
    EXPECT_FALSE(p.messenger);
    // This list lacks the portability extension as well, so the flag must go off with it.
    EXPECT_FALSE(p.portability);

    // A missing layer is no error: the messenger still comes.
    p = detail::plan_instance({}, full, {}, true);
    EXPECT_EQ(names(p.extensions), "VK_KHR_portability_enumeration VK_EXT_debug_utils ");
    EXPECT_TRUE(p.layers.empty());
    EXPECT_TRUE(p.messenger);

    // Validation not asked; an extension the window already wants is not doubled.
    p = detail::plan_instance({"VK_KHR_portability_enumeration"}, full, layers, false);
    EXPECT_EQ(names(p.extensions), "VK_KHR_portability_enumeration ");
    EXPECT_TRUE(p.layers.empty());
    EXPECT_FALSE(p.messenger);
}

// ---------------------------------------------------------------------------
// On lavapipe

using test::LavapipeTest;

// Adds no members; its name groups the tests below into one suite, so they share a single context.
class VkContextTest : public LavapipeTest {};

TEST_F(VkContextTest, HeadlessContextWithValidation) {
    const Context& c = *context_;
    EXPECT_NE(c.instance, nullptr);
    EXPECT_NE(c.physical_device, nullptr);
    EXPECT_NE(c.queue, nullptr);
    EXPECT_NE(c.debug_messenger, nullptr) << "validation asked, debug utilities offered";
    EXPECT_NE(c.gpu_name.find("llvmpipe"), std::string::npos) << c.gpu_name;
    EXPECT_GE(c.max_image_size, 4096u);
    // Both values matter for timing: the period turns ticks into nanoseconds, and zero valid bits
    // would mean that the queue has no timestamps.
    EXPECT_GT(c.timestamp_period, 0.0f);
    EXPECT_GT(c.timestamp_valid_bits, 0u);
    EXPECT_TRUE(c.anisotropy);
    EXPECT_GE(c.max_anisotropy, 1.0f);
    EXPECT_FALSE(c.dxgi_interop);
    EXPECT_TRUE(device_is_suitable(c.physical_device));
    EXPECT_EQ(pick_depth_format(c.physical_device), VK_FORMAT_D32_SFLOAT_S8_UINT);
    // A type mask of 0 permits no memory type, so the search must fail; the mask with all bits set
    // leaves only the property to decide, and Vulkan guarantees a host-visible type.
    EXPECT_EQ(find_memory_type(c.physical_device, 0, 0), -1);
    EXPECT_GE(find_memory_type(c.physical_device, ~0u, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT), 0);
}

// The swapchain extension needs VK_KHR_surface on the instance: headless
// contexts go without it, a window's instance extensions bring it.
TEST_F(VkContextTest, SwapchainOnlyWithSurface) {
    // The lookup returns null for commands of an extension that was not enabled on the device,
    // which reveals the choice without opening a window.
    EXPECT_EQ(vkGetDeviceProcAddr(context_->device, "vkCreateSwapchainKHR"), nullptr);
    Context windowed;
    const auto made = windowed.create({VK_KHR_SURFACE_EXTENSION_NAME}, true);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_NE(windowed.debug_messenger, nullptr);
    EXPECT_NE(vkGetDeviceProcAddr(windowed.device, "vkCreateSwapchainKHR"), nullptr);
}

TEST_F(VkContextTest, GpuChoiceOnLavapipe) {
    struct Case {
        const char* choice;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {"llvmpipe", true, ""}, {"LLVM", true, ""},          {"0", true, ""}, {"AUTO", true, ""}, {"", true, ""},
        {"1", false, kNoMatch}, {"nvidia", false, kNoMatch},
    };
    for (const Case& c : cases) {
        // The choice is kept outside the context, so it has to be set before create() is called.
        set_gpu_choice(c.choice);
        Context ctx;
        const auto made = ctx.create({}, false);
        EXPECT_EQ(made.has_value(), c.ok) << "--gpu '" << c.choice << "'";
        EXPECT_EQ(made ? "" : made.error().message, c.error) << c.choice;
        if (!c.ok) {
            // A failed create leaves nothing behind.
            EXPECT_EQ(ctx.instance, nullptr);
            EXPECT_EQ(ctx.device, nullptr);
            EXPECT_EQ(ctx.physical_device, nullptr);
        }
    }
    // Put back for later tests. The loop uses only EXPECT checks, so a failing row does not skip
    // this line.
    set_gpu_choice("auto");
}

TEST_F(VkContextTest, DestroyTwiceAndCreateAgain) {
    Context ctx;
    const auto made = ctx.create({}, false);
    ASSERT_TRUE(made) << made.error().message;
    // The second call finds the handles already cleared and must do nothing, and the context must
    // still be usable for a new create().
    ctx.destroy();
    ctx.destroy();
    EXPECT_EQ(ctx.instance, nullptr);
    EXPECT_EQ(ctx.device, nullptr);
    EXPECT_EQ(ctx.queue, nullptr);
    EXPECT_EQ(ctx.physical_device, nullptr);
    const auto again = ctx.create({}, false);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(ctx.create({}, false)) << "create over a live context replaces it";
    EXPECT_NE(ctx.device, nullptr);
}

TEST_F(VkContextTest, ListGpus) {
    char* text = nullptr;
    std::size_t size = 0;
    // The stream allocates the text itself. The pointer and size are dependable only after a flush
    // or close, so the stream is closed before the text is copied, and the caller frees it.
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    const int status = list_gpus(out, stderr);
    std::fclose(out);
    const std::string listing(text, size);
    std::free(text);
    EXPECT_EQ(status, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(listing.rfind("GPU 0: llvmpipe (", 0), 0u) << listing;
    EXPECT_EQ(listing.find("[unsupported]"), std::string::npos) << listing;
    EXPECT_EQ(listing.back(), '\n');
}

TEST_F(VkContextTest, BufferGrowsOnlyAndChecksWrites) {
    Buffer b;
    EXPECT_TRUE(b.create(*context_, 0, VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) << "size 0 asks for nothing";
    EXPECT_EQ(b.buffer, nullptr);
    ASSERT_TRUE(b.create(*context_, 256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    ASSERT_NE(b.mapped, nullptr);
    EXPECT_EQ(b.capacity, 256u);
    const VkBuffer first = b.buffer;
    void* const first_map = b.mapped;
    // A smaller request must keep the same buffer, mapping and capacity, so handles already in use
    // stay valid.
    ASSERT_TRUE(b.create(*context_, 128, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    EXPECT_EQ(b.buffer, first);
    EXPECT_EQ(b.mapped, first_map);
    EXPECT_EQ(b.capacity, 256u);

    const std::vector<u8> zeros(256, 0);
    ASSERT_TRUE(b.write(zeros.data(), zeros.size()));  // fresh memory holds anything
    const u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 248 + 8 = 256, so this write ends exactly at the capacity.
    EXPECT_TRUE(b.write(bytes, 8, 248));
    EXPECT_EQ(static_cast<const u8*>(b.mapped)[255], 8);
    EXPECT_FALSE(b.write(bytes, 8, 249)) << "one byte past the end";
    // The offset is 2^64 - 3, and adding 8 wraps round to 5. A check that compared offset + size
    // with 256 would accept it.
    EXPECT_FALSE(b.write(bytes, 8, ~0ull - 2)) << "offset near 2^64 must not wrap";
    EXPECT_EQ(static_cast<const u8*>(b.mapped)[0], 0) << "a refused write changes nothing";
    EXPECT_TRUE(b.write(bytes, 0, 1000)) << "an empty write is always fine";

    // 4096 is more than the 256 held, so this time the buffer has to grow.
    ASSERT_TRUE(b.create(*context_, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_NE(b.mapped, nullptr);

    Buffer moved = std::move(b);
    EXPECT_EQ(b.buffer, nullptr);
    EXPECT_EQ(moved.capacity, 4096u);
    destroy_buffer(moved);
    destroy_buffer(moved);
    EXPECT_EQ(moved.capacity, 0u);
    EXPECT_EQ(moved.mapped, nullptr);
    // With capacity back at 0, a write must be refused instead of reaching the null mapping.
    EXPECT_FALSE(moved.write(bytes, 8, 0));
}

TEST_F(VkContextTest, BufferAndImageRoundTrip) {
    constexpr u32 kWidth = 37, kHeight = 19;  // odd sizes catch row-pitch mistakes
    constexpr u64 kBytes = u64{kWidth} * kHeight * 4;
    std::vector<u8> pattern(kBytes);
    // The first term alone would repeat every 256 bytes, so the second shifts each block: byte 0
    // is 1 and byte 256 is 14. Data displaced by a whole block therefore does not compare equal.
    for (u64 i = 0; i < kBytes; ++i) pattern[i] = static_cast<u8>(i * 7 + (i >> 8) * 13 + 1);

    Buffer upload, copy, readback;
    ASSERT_TRUE(upload.create(*context_, kBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    ASSERT_TRUE(copy.create(*context_, kBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    ASSERT_TRUE(readback.create(*context_, kBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    ASSERT_TRUE(upload.write(pattern.data(), kBytes));

    Image image;
    // The transfer flags serve the copies in and out. Sampled usage is needed for the view, since
    // Vulkan does not allow a view of an image that has transfer usage alone.
    ASSERT_TRUE(
        image.create(*context_, VK_FORMAT_R8G8B8A8_UNORM, kWidth, kHeight,
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT));
    EXPECT_NE(image.view, nullptr);

    const auto submitted = context_->submit_once([&](VkCommandBuffer cmd) {
        const VkBufferCopy whole{0, 0, kBytes};
        vkCmdCopyBuffer(cmd, upload.buffer, copy.buffer, 1, &whole);
        // Makes the copy visible to the CPU; without such a barrier the mapped memory need not
        // show what the GPU wrote.
        host_read_barrier(cmd, copy.buffer);

        // The image is new, so there are no contents to keep and no earlier access to wait for.
        test::image_barrier(cmd, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT);
        // The zero row length left in the region means tightly packed rows, here 37 * 4 = 148
        // bytes each.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kWidth, kHeight, 1};
        vkCmdCopyBufferToImage(cmd, upload.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // The upload must finish before the image is read back, and the image must change from
        // transfer destination to transfer source.
        test::image_barrier(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT);
        copy_image_to_host(cmd, image.image, readback.buffer, kWidth, kHeight);
    });
    ASSERT_TRUE(submitted) << submitted.error().message;

    EXPECT_EQ(std::memcmp(copy.mapped, pattern.data(), kBytes), 0) << "buffer copy";
    EXPECT_EQ(std::memcmp(readback.mapped, pattern.data(), kBytes), 0) << "through the image";

    // Moving must empty the source, or two objects would own the same handles. The repeated
    // destroy would also show up as a validation message if it released anything twice.
    Image moved = std::move(image);
    EXPECT_EQ(image.image, nullptr);
    destroy_image(moved);
    destroy_image(moved);
    EXPECT_EQ(moved.image, nullptr);
    EXPECT_EQ(moved.memory, nullptr);
    EXPECT_EQ(moved.view, nullptr);
}

TEST_F(VkContextTest, RenderPassClearsAndFillsScissor) {
    constexpr u32 kSize = 64;
    test::FillPipeline fill;
    ASSERT_TRUE(fill.create(*context_, VK_FORMAT_R8G8B8A8_UNORM, VK_NULL_HANDLE));
    Image target;
    ASSERT_TRUE(target.create(*context_, VK_FORMAT_R8G8B8A8_UNORM, kSize, kSize,
                              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT));
    Buffer readback;
    ASSERT_TRUE(readback.create(*context_, kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT));

    VkFramebufferCreateInfo fb_info{};

    fb_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    // The target has the same format that fill.create() was given, as the framebuffer and the
    // render pass must agree.
    fb_info.renderPass = fill.render_pass;
    fb_info.attachmentCount = 1;
    fb_info.pAttachments = &target.view;
    fb_info.width = kSize;
    fb_info.height = kSize;
    fb_info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateFramebuffer(context_->device, &fb_info, nullptr, &framebuffer), VK_SUCCESS);

    const auto submitted = context_->submit_once([&](VkCommandBuffer cmd) {
        VkClearValue clear{};
        clear.color = {{0.25f, 0.5f, 0.75f, 1.0f}};
        VkRenderPassBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin.renderPass = fill.render_pass;
        begin.framebuffer = framebuffer;
        // The clear covers the whole render area and is not limited by the scissor, so pixels
        // outside the scissor keep the clear colour.
        begin.renderArea = {{0, 0}, {kSize, kSize}};
        begin.clearValueCount = 1;
        begin.pClearValues = &clear;
        vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, fill.pipeline);
        // The viewport spans the whole target, which leaves the scissor as the only limit on the
        // triangle.
        const VkViewport viewport{0, 0, float(kSize), float(kSize), 0, 1};
        vkCmdSetViewport(cmd, 0, 1, &viewport);
        // Offset (16, 8) and size 32 by 24 cover x from 16 to 47 and y from 8 to 31.
        const VkRect2D scissor{{16, 8}, {32, 24}};
        vkCmdSetScissor(cmd, 0, 1, &scissor);
        const float colour[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        // Four floats make 16 bytes, which fills the fragment range declared in the pipeline
        // layout.
        vkCmdPushConstants(cmd, fill.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(colour), colour);
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdEndRenderPass(cmd);
        // The render pass has already left the image in transfer-source layout, so no barrier is
        // recorded in between.
        copy_image_to_host(cmd, target.image, readback.buffer, kSize, kSize);
    });
    ASSERT_TRUE(submitted) << submitted.error().message;
    // Freed by hand because it is a plain handle, and only after the submission that used it.
    vkDestroyFramebuffer(context_->device, framebuffer, nullptr);

    const u8* px = static_cast<const u8*>(readback.mapped);
    auto at = [&](u32 x, u32 y) {
        // Rows are packed, so pixel (16, 8) starts at byte (8 * 64 + 16) * 4 = 2112.
        const u8* p = px + (u64{y} * kSize + x) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // The clear colour scaled by 255 is 63.75, 127.5, 191.25 and 255. Since 127.5 may be stored as
    // 127 or 128, the comparison below allows a difference of 1.
    const std::vector<int> cleared = {64, 128, 191, 255};
    const std::vector<int> red = {255, 0, 0, 255};
    for (u32 y = 0; y < kSize; ++y) {
        for (u32 x = 0; x < kSize; ++x) {
            const bool inside = x >= 16 && x < 48 && y >= 8 && y < 32;
            const std::vector<int> got = at(x, y);
            const std::vector<int>& want = inside ? red : cleared;
            bool close = true;
            for (int i = 0; i < 4; ++i) close = close && std::abs(got[i] - want[i]) <= 1;
            // Stops at the first wrong pixel instead of reporting up to 4096 of them.
            ASSERT_TRUE(close) << "pixel " << x << "," << y << " is " << got[0] << " " << got[1] << " " << got[2] << " "
                               << got[3];
        }
    }
}

}  // namespace
}  // namespace quarl::render::vk
