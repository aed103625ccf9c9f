/*
 * Draws display lists into an offscreen colour image and hands the result on as host-readable
 * pixels or as a blit into another image, with CPU and GPU timings kept for a summary. There is
 * one command buffer and one fence, so render and read_back both go through wait before recording
 * again. Each guest address can own a colour image: select_guest_target swaps the chosen one into
 * the current members and parks the previous one in a map, while depth, render passes and size are
 * shared. The layout member follows the current image between submissions, and later barriers
 * start from it.
 */
#include "render/vk/target.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "render/vk/renderer.h"

namespace quarl::render {

// Percentiles are read from a sorted copy at index (n - 1) * p, truncated and not interpolated.
// With 10 samples p50 reads index 4 (from 4.5), and p95 and p99 both read index 8 (from 8.55 and
// 8.91). The early return for an empty list also keeps n - 1 from wrapping and the mean from
// dividing by zero.
void print_metric(const std::string& name, const std::vector<double>& samples, std::FILE* out) {
    if (samples.empty()) {
        std::fprintf(out, "metrics: %s unavailable\n", name.c_str());
        return;
    }
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : sorted) sum += v;
    const size_t n = sorted.size();
    const auto at = [&](double p) { return sorted[static_cast<size_t>(static_cast<double>(n - 1) * p)]; };
    std::fprintf(out, "metrics: %s samples %zu mean %.3f p50 %.3f p95 %.3f p99 %.3f max %.3f ms\n", name.c_str(), n,
                 sum / static_cast<double>(n), at(0.5), at(0.95), at(0.99), sorted.back());
}

}  // namespace quarl::render

namespace quarl::render::vk {

namespace {

// Four bytes per pixel; the readback buffer size in create depends on that.
constexpr VkFormat kColourFormat = VK_FORMAT_R8G8B8A8_UNORM;
// These are plain integers because the layout member is one too, with 0 standing for
// VK_IMAGE_LAYOUT_UNDEFINED, an image not yet rendered to.
constexpr u32 kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;  // 5
constexpr u32 kTransferSource = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;  // 6
// The text spells out the limit that wait passes as kWaitNs, so the two have to change together.
constexpr const char* kTimeout = "the GPU did not finish the frame within a second";

// Decides whether the depth image's view also needs the stencil aspect.
bool has_stencil(VkFormat format) {
    return format == VK_FORMAT_D32_SFLOAT_S8_UINT || format == VK_FORMAT_D24_UNORM_S8_UINT;
}

// Builds the clearing pass or, with load, the one that keeps the existing colour. They differ only
// in the colour load operation and initial layout, which Vulkan ignores for render pass
// compatibility, so one framebuffer serves both.
VkRenderPass make_pass(VkDevice device, VkFormat depth_format, bool load) {
    VkAttachmentDescription attachments[2]{};
    attachments[0].format = kColourFormat;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // UNDEFINED lets the driver drop the old pixels, which suits a clear. The load variant expects
    // the image to be in COLOR_ATTACHMENT_OPTIMAL already, and render issues the barrier that puts
    // it there.
    attachments[0].initialLayout = load ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[0].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    attachments[1].format = depth_format;
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    // Depth is cleared in both variants and not stored, so even a render that preserves colour
    // starts with fresh depth. That is what lets all guest images share a single depth image.
    attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;

    const VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour_ref;
    subpass.pDepthStencilAttachment = &depth_ref;

    VkSubpassDependency dependencies[2]{};
    // The shared depth image and the colour image were last written or read
    // by the previous render, a copy or the presenter.
    dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[0].dstSubpass = 0;
    dependencies[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT |
                                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                   VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    dependencies[0].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1] = kColourThenTransferRead;

    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 2;
    info.pDependencies = dependencies;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(device, &info, nullptr, &pass) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pass;
}

}  // namespace

Target::~Target() { destroy(); }

// Pairs a colour view with the shared depth view, so depth and clear_pass must exist first and the
// view must have the target's size. On failure out is null, which destroy skips.
bool Target::make_framebuffer(VkImageView view, VkFramebuffer& out) {
    const VkImageView views[2] = {view, depth.view};
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = clear_pass;
    info.attachmentCount = 2;
    info.pAttachments = views;
    info.width = width;
    info.height = height;
    info.layers = 1;
    out = VK_NULL_HANDLE;
    if (vkCreateFramebuffer(context->device, &info, nullptr, &out) != VK_SUCCESS) {
        out = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Can be called on a live target, since it starts by destroying what is there. An error return
// leaves the parts built so far in place; the next create or destroy releases them, which is why
// each failed handle is set back to null. The timing samples are not reset.
Expected<void> Target::create(Context& ctx, u32 target_width, u32 target_height) {
    destroy();
    context = &ctx;
    width = target_width;
    height = target_height;
    if (width == 0 || height == 0) return Error{"an offscreen target needs a non-empty size"};
    const VkDevice device = ctx.device;
    if (!colour.create(
            ctx, kColourFormat, width, height,
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
            VK_IMAGE_ASPECT_COLOR_BIT)) {
        return Error{"could not create the offscreen colour attachment"};
    }
    // The undefined format is tested before depth.create runs, so that one error covers both a
    // device without a usable format and a failed allocation.
    const VkFormat depth_format = pick_depth_format(ctx.physical_device);
    const VkImageAspectFlags depth_aspect =
        VK_IMAGE_ASPECT_DEPTH_BIT | (has_stencil(depth_format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    if (depth_format == VK_FORMAT_UNDEFINED ||
        !depth.create(ctx, depth_format, width, height, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, depth_aspect)) {
        return Error{"could not create the offscreen depth attachment"};
    }
    clear_pass = make_pass(device, depth_format, false);
    if (!clear_pass) return Error{"vkCreateRenderPass failed for the offscreen target"};
    load_pass = make_pass(device, depth_format, true);
    if (!load_pass) return Error{"vkCreateRenderPass failed for partial framebuffer rendering"};
    if (!make_framebuffer(colour.view, framebuffer))
        return Error{"vkCreateFramebuffer failed for the offscreen target"};

    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets the single command buffer be recorded again for each submission without resetting the
    // whole pool.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = ctx.queue_family;
    if (vkCreateCommandPool(device, &pool_info, nullptr, &command_pool) != VK_SUCCESS) {
        command_pool = VK_NULL_HANDLE;
        return Error{"vkCreateCommandPool failed for the offscreen target"};
    }
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &alloc, &command_buffer) != VK_SUCCESS) {
        command_buffer = VK_NULL_HANDLE;
        return Error{"vkAllocateCommandBuffers failed for the offscreen target"};
    }
    // The fence starts unsignalled; wait does not look at it until submitted is set.
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(device, &fence_info, nullptr, &fence) != VK_SUCCESS) {
        fence = VK_NULL_HANDLE;
        return Error{"vkCreateFence failed for the offscreen target"};
    }
    // Widening to u64 first keeps the product from wrapping in 32 bits. A 640 by 480 target needs
    // 640 * 480 * 4 = 1228800 bytes.
    if (!readback_buffer.create(ctx, u64{width} * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT)) {
        return Error{"could not allocate the readback buffer"};
    }
    // Zero valid bits means the queue cannot write timestamps. Timing is optional: without a query
    // pool rendering goes on and no GPU samples are collected.
    if (ctx.timestamp_valid_bits > 0 && ctx.timestamp_period > 0.0f) {
        VkQueryPoolCreateInfo query_info{};
        query_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        query_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        query_info.queryCount = 2;
        if (vkCreateQueryPool(device, &query_info, nullptr, &query_pool) != VK_SUCCESS) query_pool = VK_NULL_HANDLE;
    }
    return {};
}

// Safe to repeat, as every handle is nulled and context is cleared last. The Context must still
// hold its device when this runs on a created target. The cpu_ms and gpu_ms samples survive, so
// metrics can be printed afterwards.
void Target::destroy() {
    if (context && context->device) {
        const VkDevice device = context->device;
        // No time limit here: nothing may be destroyed while the GPU uses it.
        vkDeviceWaitIdle(device);
        if (query_pool) vkDestroyQueryPool(device, query_pool, nullptr);
        if (fence) vkDestroyFence(device, fence, nullptr);
        // Destroying the pool also frees command_buffer, which is therefore only nulled below.
        if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
        if (framebuffer) vkDestroyFramebuffer(device, framebuffer, nullptr);
        for (auto& [guest_address, image] : others) {
            if (image.framebuffer) vkDestroyFramebuffer(device, image.framebuffer, nullptr);
            image.colour.destroy();
        }
        if (clear_pass) vkDestroyRenderPass(device, clear_pass, nullptr);
        if (load_pass) vkDestroyRenderPass(device, load_pass, nullptr);
    }
    query_pool = VK_NULL_HANDLE;
    fence = VK_NULL_HANDLE;
    command_pool = VK_NULL_HANDLE;
    command_buffer = VK_NULL_HANDLE;
    framebuffer = VK_NULL_HANDLE;
    others.clear();
    clear_pass = load_pass = VK_NULL_HANDLE;
    readback_buffer.destroy();
    colour.destroy();
    depth.destroy();
    address = 0;
    has_picture = false;
    layout = 0;
    use_counter = 0;
    pixels_ready = false;
    submitted = false;
    readback_recorded = false;
    stalled_ = false;
    timestamps_written_ = false;
    context = nullptr;
}

// Makes the image of guest_address the current one, creating it on first use. The current address
// is never a key in others: an image leaves the map when it becomes current and returns under its
// old address when another replaces it. If creation fails, the previous selection stays as it was.
bool Target::select_guest_target(u32 guest_address) {
    if (!context || !colour.image) return false;
    if (guest_address == address) return true;
    // Nothing has been drawn and nothing is parked, so the image made by create is simply given
    // this address instead of allocating a second one.
    if (!has_picture && others.empty()) {
        address = guest_address;
        return true;
    }
    GuestImage entry;
    if (auto node = others.extract(guest_address)) {
        entry = std::move(node.mapped());
    } else {
        if (!entry.colour.create(
                *context, kColourFormat, width, height,
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                VK_IMAGE_ASPECT_COLOR_BIT)) {
            error = "could not allocate guest framebuffer colour target";
            return false;
        }
        if (!make_framebuffer(entry.colour.view, entry.framebuffer)) {
            entry.colour.destroy();
            error = "could not create guest framebuffer target";
            return false;
        }
    }
    // After the swaps entry holds the image that was current until now, with its own layout and
    // picture flag. Leaving out either of these would make later barriers or has_contents describe
    // the wrong image.
    std::swap(colour, entry.colour);
    std::swap(framebuffer, entry.framebuffer);
    std::swap(layout, entry.layout);
    std::swap(has_picture, entry.has_picture);
    // Stamped at parking time, so the smallest last_use belongs to the image that has been parked
    // longest.
    entry.last_use = ++use_counter;
    others[address] = std::move(entry);
    address = guest_address;
    // The readback buffer still belongs to the image just parked. Clearing both flags makes pixels
    // record a new copy from the newly selected one.
    pixels_ready = false;
    readback_recorded = false;

    if (others.size() > kMaxOtherImages) {
        // The image about to be dropped may still be used by submitted work, so the queue has to
        // drain before its framebuffer and memory go. The entry parked above has the highest stamp
        // and is not the one chosen while older ones exist.
        vkQueueWaitIdle(context->queue);
        auto oldest = others.begin();
        for (auto it = others.begin(); it != others.end(); ++it) {
            if (it->second.last_use < oldest->second.last_use) oldest = it;
        }
        if (oldest->second.framebuffer) vkDestroyFramebuffer(context->device, oldest->second.framebuffer, nullptr);
        oldest->second.colour.destroy();
        others.erase(oldest);
    }
    return true;
}

// Finishes the outstanding submission, if there is one, and collects its GPU time. On false,
// submitted stays set, so callers must not touch the command buffer or fence; a later call looks
// again.
bool Target::wait() {
    if (!submitted) return true;
    const VkDevice device = context->device;
    // After a timeout the submission may still run: look without blocking,
    // and leave it alone (a pending command buffer or fence must not be
    // reused) until it has finished.
    const u64 timeout = stalled_ ? 0 : kWaitNs;
    const VkResult result = wait_for_fences(device, 1, &fence, VK_TRUE, timeout);
    if (result != VK_SUCCESS) {
        stalled_ = true;
        error = kTimeout;
        return false;
    }
    submitted = false;
    stalled_ = false;
    if (!query_pool || !timestamps_written_) return true;
    timestamps_written_ = false;
    u64 stamps[2] = {0, 0};
    // The fence has signalled, so the results should be ready without a wait flag. If they cannot
    // be read, only this sample is lost and the wait still counts as a success.
    if (vkGetQueryPoolResults(device, query_pool, 0, 2, sizeof(stamps), stamps, sizeof(u64), VK_QUERY_RESULT_64_BIT) !=
        VK_SUCCESS) {
        return true;
    }
    const u32 bits = context->timestamp_valid_bits;
    // Masking the difference handles a counter that wrapped between the stamps. With 36 valid
    // bits, a start of 2^36 - 10 and an end of 5 give 15 ticks. The 64-bit case is separate
    // because shifting a u64 by 64 is undefined.
    const u64 mask = bits >= 64 ? std::numeric_limits<u64>::max() : (u64{1} << bits) - 1;
    if (gpu_ms.size() < kMaxSamples) {
        // timestamp_period is nanoseconds per tick, so 2500000 ticks at a period of 1.0 become 2.5
        // ms. Once kMaxSamples is reached, new samples are dropped and the earliest are kept.
        gpu_ms.push_back(static_cast<double>((stamps[1] - stamps[0]) & mask) * context->timestamp_period / 1e6);
    }
    return true;
}

// Both callers have come through wait, so the fence is not pending when it is reset. submitted is
// set only once the queue has accepted the work; otherwise wait would block on a fence that
// nothing signals.
bool Target::finish_submission(VkCommandBuffer cmd) {
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS) {
        error = "vkEndCommandBuffer failed";
        return false;
    }
    vkResetFences(context->device, 1, &fence);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (vkQueueSubmit(context->queue, 1, &submit, fence) != VK_SUCCESS) {
        error = "vkQueueSubmit failed";
        return false;
    }
    submitted = true;
    return true;
}

// Records and submits one frame without waiting for it to finish; the wait at the top is for the
// previous one. A false return before submission leaves layout and has_picture as they were.
bool Target::render(Renderer& renderer, const DisplayList& list, const RenderParams& params) {
    if (!context || !command_buffer) return false;
    if (!wait()) return false;
    // Taken after the wait, so the CPU sample covers recording and submission but not time spent
    // on the previous frame.
    const auto start = std::chrono::steady_clock::now();
    const VkCommandBuffer cmd = command_buffer;
    if (begin_one_time(cmd) != VK_SUCCESS) {
        error = "vkBeginCommandBuffer failed";
        return false;
    }
    if (query_pool) {
        vkCmdResetQueryPool(cmd, query_pool, 0, 2);
        vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, query_pool, 0);
    }

    // Has to come before the render pass begins, because Vulkan does not allow copy commands
    // inside one.
    renderer.prepare_textures(cmd, list);
    // Orders earlier fragment shader reads, such as sampling this colour image, before the new
    // colour writes. The pass's own dependency does not list the fragment shader stage but starts
    // from colour output, so it chains onto this barrier. Write after read needs ordering only,
    // hence no access masks.
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr, 0, nullptr);

    // Preserving needs earlier contents; an image still in layout 0 takes the clearing pass
    // instead.
    const bool load = params.preserve && layout != 0;
    if (load) {
        image_barrier(cmd, colour.image, static_cast<VkImageLayout>(layout), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                      VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                      VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    }
    VkClearValue clears[2]{};
    clears[0].color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    // Depth starts at 0.0, the low end of the viewport range, so a LESS compare would reject every
    // fragment. The load pass ignores the colour entry, but depth still needs its value at index
    // 1.
    clears[1].depthStencil = {0.0f, 0};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = load ? load_pass : clear_pass;
    pass.framebuffer = framebuffer;
    pass.renderArea = {{0, 0}, {width, height}};
    pass.clearValueCount = 2;
    pass.pClearValues = clears;
    vkCmdBeginRenderPass(cmd, &pass, VK_SUBPASS_CONTENTS_INLINE);

    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    VkRect2D scissor{{0, 0}, {width, height}};
    if (params.clip_enabled) {
        const TileRect r =
            scale_tile_clip(params.clip, params.view[0], params.view[1], params.view[2], params.view[3], width, height);
        scissor = {{static_cast<s32>(r.x), static_cast<s32>(r.y)}, {r.width, r.height}};
    }
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // Blackens just the scissored area of a preserved picture. Without load the whole image was
    // cleared already, and Vulkan does not accept an empty clear rectangle.
    if (load && params.clear_clip && scissor.extent.width > 0 && scissor.extent.height > 0) {
        VkClearAttachment clear{};
        clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        clear.colorAttachment = 0;
        clear.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkClearRect rect{scissor, 0, 1};
        vkCmdClearAttachments(cmd, 1, &clear, 1, &rect);
    }
    renderer.record_draws(cmd, list, params, width, height);
    vkCmdEndRenderPass(cmd);

    // The pass leaves the image in TRANSFER_SRC_OPTIMAL. The copy uses it in that layout, while
    // the other branch moves it on for sampling; the layout assignment below must match the branch
    // taken.
    if (readback) {
        copy_image_to_host(cmd, colour.image, readback_buffer.buffer, width, height);
    } else {
        image_barrier(cmd, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }
    if (query_pool) vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool, 1);
    if (!finish_submission(cmd)) return false;

    // Updated only after a successful submission, since commands that never ran change neither the
    // image nor its layout.
    timestamps_written_ = query_pool != VK_NULL_HANDLE;
    readback_recorded = readback;
    pixels_ready = false;
    has_picture = true;
    layout = readback ? kTransferSource : kShaderRead;
    if (cpu_ms.size() < kMaxSamples) {
        cpu_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return true;
}

// True only once something was rendered for that address; an image that was merely selected, or
// has been evicted, gives false.
bool Target::has_contents(u32 guest_address) const {
    if (guest_address == address) return has_picture;
    const auto it = others.find(guest_address);
    return it != others.end() && it->second.has_picture;
}

// If render already recorded a copy, waiting for it is enough; otherwise read_back submits one.
// The result is reused until the next render or target switch. The pointer leads into the mapped
// readback buffer, so a later copy overwrites what it shows. Null means no picture, no mapping or
// a failed copy.
const u8* Target::pixels() {
    if (!has_picture || !readback_buffer.mapped) return nullptr;
    if (!pixels_ready) {
        if (readback_recorded) {
            if (!wait()) return nullptr;
        } else if (!read_back()) {
            return nullptr;
        }
        pixels_ready = true;
    }
    return static_cast<const u8*>(readback_buffer.mapped);
}

// Copies the current image in a submission of its own and blocks until it is done.
bool Target::read_back() {
    if (!context || !command_buffer || !has_picture || layout == 0) return false;
    if (!wait()) return false;
    const VkCommandBuffer cmd = command_buffer;
    if (begin_one_time(cmd) != VK_SUCCESS) {
        error = "vkBeginCommandBuffer failed";
        return false;
    }
    const auto current = static_cast<VkImageLayout>(layout);
    // render leaves the image in one of two layouts, and the barrier has to name the access and
    // stage that go with it.
    const bool shader_read = layout == kShaderRead;
    const VkAccessFlags access = shader_read ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_TRANSFER_READ_BIT;
    const VkPipelineStageFlags stage =
        shader_read ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT : VK_PIPELINE_STAGE_TRANSFER_BIT;
    image_barrier(cmd, colour.image, current, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, access, VK_ACCESS_TRANSFER_READ_BIT,
                  stage, VK_PIPELINE_STAGE_TRANSFER_BIT);
    copy_image_to_host(cmd, colour.image, readback_buffer.buffer, width, height);
    // Returns the image to the layout it had, so the layout member stays true without an update.
    image_barrier(cmd, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, current, VK_ACCESS_TRANSFER_READ_BIT, access,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, stage);
    if (!finish_submission(cmd)) return false;
    // This submission writes no timestamps, so wait must not take a GPU sample from it.
    timestamps_written_ = false;
    return wait();
}

// Records into the caller's command buffer, outside any render pass, and scales the whole image:
// 640 by 480 into 1280 by 960 doubles each axis with linear filtering. The destination ends ready
// for shader reads and the source returns to its tracked layout. If either image is missing,
// nothing is recorded and the destination keeps its layout.
void Target::blit_to(VkCommandBuffer cmd, Image& destination, u32 destination_width, u32 destination_height) {
    if (!colour.image || !destination.image) return;
    // Starting from UNDEFINED discards the old contents, which is fine because the clear or blit
    // covers the destination. The broad stage and access masks avoid assuming how it was last
    // used.
    image_barrier(cmd, destination.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    if (layout == 0) {
        // Nothing rendered yet: the copy of an empty target is black.
        const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cmd, destination.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    } else {
        const auto current = static_cast<VkImageLayout>(layout);
        image_barrier(cmd, colour.image, current, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.srcOffsets[1] = {static_cast<s32>(width), static_cast<s32>(height), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.dstOffsets[1] = {static_cast<s32>(destination_width), static_cast<s32>(destination_height), 1};
        vkCmdBlitImage(cmd, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination.image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        image_barrier(cmd, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, current, VK_ACCESS_TRANSFER_READ_BIT,
                      VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    }
    image_barrier(cmd, destination.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
}

// The wait lets the last frame's GPU time join the samples. Its result is ignored: after a timeout
// the summary covers what was collected so far.
void Target::print_metrics(std::FILE* out) {
    wait();
    print_metric("CPU render recording", cpu_ms, out);
    print_metric("GPU render+uploads", gpu_ms, out);
}

}  // namespace quarl::render::vk
