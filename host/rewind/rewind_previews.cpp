/*
 * Keeps a ring of GPU copies of presented frames and draws one back into the window while
 * rewinding. Capturing sizes the picture, evicts from the front until the byte budget and age
 * limit hold, lets the caller's blit fill the image and appends it; a rewind cuts entries from the
 * back. The code relies on entries staying in ascending cycle order and on preview_bytes matching
 * the charges of the queued pictures. An image may still be read by submitted commands, so a shown
 * preview sets gpu_may_read_, which makes the next eviction wait.
 */
#include "host/rewind/rewind_previews.h"

#include <algorithm>
#include <cmath>

#include "render/vk/presenter.h"
#include "render/vk/window.h"

namespace quarl::host {

u64 preview_budget_for_heap(u64 largest_heap) {
    // An 8 GiB heap gives 1 GiB; a 24 GiB one would give 3 GiB and is held to 2 GiB. With no
    // device-local heap the 0 becomes the 64 MiB minimum.
    return std::clamp<u64>(largest_heap / 8, kPreviewBudgetMin, kPreviewBudgetMax);
}

u64 largest_device_local_heap(VkPhysicalDevice physical_device) {
    if (!physical_device) return 0;
    VkPhysicalDeviceMemoryProperties props{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &props);
    u64 largest = 0;
    for (u32 i = 0; i < props.memoryHeapCount; ++i)
        if (props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            largest = std::max<u64>(largest, props.memoryHeaps[i].size);
    return largest;
}

PreviewSize preview_size(u32 shown_width, u32 shown_height, u32 resolution_width, u64 budget) {
    if (shown_width == 0 || shown_height == 0) return {};
    const u32 resolution = resolution_width ? resolution_width : kPreviewDefaultResolutionWidth;
    const double aspect = static_cast<double>(shown_width) / shown_height;
    // Solves width * height * 4 = budget / 180 for the width, so about 180 pictures fit before the
    // fixed charge is counted. A 4:3 picture with 1 GiB gives about 1410 pixels; with 64 MiB it
    // gives about 352, which the minimum width raises to 640.
    const double by_budget = std::sqrt(aspect * static_cast<double>(budget) / 720.0);
    // The budget term is bounded by the other caps, so the cast cannot overflow.
    const u32 budget_width = std::max<u32>(kPreviewMinWidth, static_cast<u32>(std::min(by_budget, 1e9)));
    PreviewSize size;
    // The minimum width lifts the budget term alone: a picture shown 320 wide stays 320 and is not
    // enlarged.
    size.width = std::min({kPreviewMaxWidth, shown_width, resolution, budget_width});
    size.height = std::max<u32>(1, static_cast<u32>(static_cast<u64>(size.width) * shown_height / shown_width));
    return size;
}

RewindPreviews::~RewindPreviews() { release(); }

bool RewindPreviews::capture(const PreviewFrame& frame, VkCommandBuffer cmd, const PreviewBlit& blit, std::FILE* out) {
    if (!rewind_previews || frame.previewing || frame.target_rebuilt || !frame.showing_render ||
        (frame.guest_frame & 1) != 0)
        return false;
    // Cycles must rise strictly along the ring: the age subtraction below would wrap otherwise,
    // and drop_after stops at the first older entry.
    if (!previews.empty() && previews.back().cycles >= frame.cycles) return false;
    if (!context_ || !context_->device || !blit) return false;

    if (preview_budget == 0) {
        preview_budget = preview_budget_for_heap(largest_device_local_heap(context_->physical_device));
        std::fprintf(out, "rewind: GPU preview budget %zu MiB; no CPU framebuffer readback\n",
                     static_cast<std::size_t>(preview_budget >> 20));
    }
    const PreviewSize size =
        preview_size(frame.shown_width, frame.shown_height, frame.resolution_width, preview_budget);
    if (size.width == 0) return false;
    if (!size_reported_) {
        size_reported_ = true;
        std::fprintf(out, "rewind: full-colour GPU pictures %ux%u\n", size.width, size.height);
    }

    const u64 charge = preview_charge(size.width, size.height);
    render::vk::Image picture;
    bool took_over = false;
    // An empty ring ends the loop even when one charge exceeds the budget, so a single oversized
    // picture is still taken.
    while (!previews.empty() &&
           (preview_bytes + charge > preview_budget || frame.cycles - previews.front().cycles > kPreviewMaxAgeCycles)) {
        // A recent picture may still be read by a submitted frame (or one just
        // shown while rewinding): let the GPU finish before reusing or freeing it.
        if (previews.size() < 8 || gpu_may_read_) {
            vkQueueWaitIdle(context_->queue);
            gpu_may_read_ = false;
        }
        RewindPreview& oldest = previews.front();
        if (!took_over && oldest.width == size.width && oldest.height == size.height) {
            picture = std::move(oldest.picture);
            took_over = true;
            ++taken_over;
        }
        preview_bytes -= preview_charge(oldest.width, oldest.height);
        oldest.picture.destroy();
        previews.pop_front();
    }
    if (!took_over &&
        !picture.create(*context_, VK_FORMAT_R8G8B8A8_UNORM, size.width, size.height,
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT)) {
        ++create_failures;
        return false;
    }
    blit(cmd, picture, size.width, size.height);
    // Charged after the image exists, so a failed create leaves the sum matching the queue.
    preview_bytes += charge;
    RewindPreview& added = previews.emplace_back();
    added.cycles = frame.cycles;
    added.guest_frame = frame.guest_frame;
    added.width = size.width;
    added.height = size.height;
    added.picture = std::move(picture);
    return true;
}

void RewindPreviews::drop_after(u64 cycles) {
    // After release the ring is empty, so the destructor's second pass returns here without
    // touching the device.
    if (previews.empty()) return;
    if (context_ && context_->device) vkDeviceWaitIdle(context_->device);
    gpu_may_read_ = false;
    while (!previews.empty() && previews.back().cycles >= cycles) {
        preview_bytes -= preview_charge(previews.back().width, previews.back().height);
        previews.back().picture.destroy();
        previews.pop_back();
    }
}

void RewindPreviews::release() {
    drop_after(0);
    preview_bytes = 0;
}

bool RewindPreviews::show(const RewindPreview& preview, render::vk::Window& window, render::vk::Presenter& presenter) {
    if (window.context().queue) vkQueueWaitIdle(window.context().queue);
    render::vk::Swapchain& swapchain = window.swapchain();
    u32 index = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    // With no image to draw into, this preview is skipped and the rebuild's result is returned.
    if (!swapchain.acquire(&index, &cmd)) return swapchain.rebuild();
    const VkExtent2D extent = swapchain.extent();
    VkClearValue clear[2]{};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = swapchain.render_pass();
    begin.framebuffer = swapchain.framebuffer(index);
    begin.renderArea.extent = extent;
    begin.clearValueCount = 2;
    begin.pClearValues = clear;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(extent.width), static_cast<float>(extent.height),
                              0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, extent};
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    presenter.draw_view(cmd, preview.picture.view, preview.width, preview.height, extent);
    vkCmdEndRenderPass(cmd);
    // Makes the next eviction in capture wait even when the ring holds eight or more pictures.
    gpu_may_read_ = true;
    return swapchain.present(index);
}

}  // namespace quarl::host
