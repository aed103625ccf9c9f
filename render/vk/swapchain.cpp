/*
 * Shows frames in a window by one of two routes: a Vulkan swapchain, or images shared with a DXGI
 * presenter when that was asked for and could be set up. open makes the surface, command buffers
 * and synchronisation objects once; recreate_swapchain makes what depends on the size, and acquire
 * repeats that when the window's size changes. A frame is a successful acquire, recording by the
 * caller, then present, with frame_ switching between two slots that each hold a command buffer, a
 * fence and an acquire semaphore. destroy_swapchain must run before each recreation, because the
 * create steps overwrite handles and append to lists.
 */
#include "render/vk/swapchain.h"

#include <algorithm>
#include <cstdio>

#include "platform/env/switches.h"

namespace quarl::render::vk {

namespace {

// QUARL_SWAPCHAIN_TRACE: any value prints a line per swapchain creation.
// Looked up each time, so a test or a debugger can switch it mid-run.
bool swapchain_trace() { return env::flag<env::Switch::swapchain_trace>(); }

// QUARL_DXGI_LATEST beginning with "1": the DXGI path presents without vsync.
bool dxgi_latest() {
    // Read once, on the first call; later changes to the switch have no effect in this process.
    static const bool latest = env::flag<env::Switch::dxgi_latest>();
    return latest;
}

// One function for the whole process, so an override applies to every Swapchain. While it is
// empty, sizes come from SDL.
std::function<void(int*, int*)>& pixel_size_override() {
    static std::function<void(int*, int*)> override_size;
    return override_size;
}

VkFence make_fence(VkDevice device) {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Starts signalled because acquire waits on a slot's fence before anything was submitted with
    // it; otherwise the first frame would wait for ever.
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = VK_NULL_HANDLE;
    if (vkCreateFence(device, &info, nullptr, &fence) != VK_SUCCESS) return VK_NULL_HANDLE;
    return fence;
}

VkSemaphore make_semaphore(VkDevice device) {
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (vkCreateSemaphore(device, &info, nullptr, &semaphore) != VK_SUCCESS) return VK_NULL_HANDLE;
    return semaphore;
}

}  // namespace

namespace detail {

VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, int window_width, int window_height) {
    // A width of 0xFFFFFFFF is Vulkan's mark for a surface that takes its size from the swapchain.
    // With any other value the swapchain has to match the surface.
    if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
    auto clamp_axis = [](int size, u32 low, u32 high) {
        u32 value = size < 0 ? 0u : static_cast<u32>(size);
        // With limits 1 and 4096, a size of -5 becomes 0 and then 1, and 5000 becomes 4096. The
        // inner max keeps the bounds in order, since std::clamp is undefined when the upper one is
        // below the lower.
        return std::clamp(value, low, std::max(low, high));
    };
    return {clamp_axis(window_width, caps.minImageExtent.width, caps.maxImageExtent.width),
            clamp_axis(window_height, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

u32 choose_image_count(const VkSurfaceCapabilitiesKHR& caps) {
    // One image above the minimum makes it less likely that acquire waits for the display to
    // release one. A maxImageCount of 0 means no limit: a minimum of 2 with maximum 0 gives 3,
    // with maximum 2 it gives 2.
    u32 count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0 && caps.maxImageCount < count) count = caps.maxImageCount;
    return count;
}

VkPresentModeKHR choose_present_mode(PresentMode present_mode, const std::vector<VkPresentModeKHR>& available) {
    // FIFO is the one mode Vulkan requires of every surface that can present, so it needs no
    // lookup here and can serve as the fallback below.
    if (present_mode == PresentMode::vsync) return VK_PRESENT_MODE_FIFO_KHR;
    const VkPresentModeKHR wanted =
        present_mode == PresentMode::mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
    if (std::find(available.begin(), available.end(), wanted) != available.end()) return wanted;
    std::fprintf(stderr, "present mode not available on this surface; using vsync\n");
    return VK_PRESENT_MODE_FIFO_KHR;
}

VkSurfaceFormatKHR choose_format(const std::vector<VkSurfaceFormatKHR>& formats) {
    for (const VkSurfaceFormatKHR& f : formats) {
        // A UNORM format stores the shader's values as written, where an sRGB format would encode
        // them once more. The DXGI path sets this same format.
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return f;
    }
    if (formats.empty()) return {VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    return formats.front();
}

AcquireOutcome classify_acquire(VkResult result) {
    // A suboptimal acquire still hands over an image and signals the semaphore, so the frame has
    // to be drawn. Dropping it would leave that semaphore signalled with nothing waiting on it.
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) return AcquireOutcome::Draw;
    if (result == VK_ERROR_OUT_OF_DATE_KHR) return AcquireOutcome::OutOfDate;
    return AcquireOutcome::Failed;
}

VkRenderPass make_present_pass(VkDevice device, VkFormat format, VkFormat depth_format, VkImageLayout final_layout,
                               bool read_back) {
    VkAttachmentDescription attachments[2]{};
    attachments[0].format = format;
    attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // UNDEFINED accepts the image in whatever layout it has, fresh or already presented, at the
    // price of its old contents, which the clear replaces anyway.
    attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[0].finalLayout = final_layout;
    attachments[1].format = depth_format;
    attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
    attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    // Depth is needed only inside the pass, so the driver need not write it back to memory.
    attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachments[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour_ref;
    subpass.pDepthStencilAttachment = &depth_ref;
    VkSubpassDependency dependencies[2]{};
    dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[0].dstSubpass = 0;
    // present waits for the acquire semaphore at the colour output stage. Naming that stage as the
    // source puts the image's layout change after that wait; without it the change could start
    // while the image is still being shown.
    dependencies[0].srcStageMask =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
    dependencies[0].dstStageMask =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
    dependencies[0].srcAccessMask = 0;
    dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    dependencies[1] = kColourThenTransferRead;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    // Without read_back the second entry is filled in but not counted, so the driver never looks
    // at it.
    info.dependencyCount = read_back ? 2 : 1;
    info.pDependencies = dependencies;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(device, &info, nullptr, &pass) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pass;
}

void set_pixel_size_override(std::function<void(int*, int*)> override_size) {
    pixel_size_override() = std::move(override_size);
}

}  // namespace detail

void Swapchain::window_pixel_size(int* width, int* height) const {
    if (pixel_size_override()) {
        pixel_size_override()(width, height);
        return;
    }
    sdl::window_size_in_pixels(window_, width, height);
}

// An early error return leaves the objects made so far in the members. context_ is set first, so
// destroy can release them after a failed open.
Expected<void> Swapchain::open(Context& context, SDL_Window* window, PresentMode mode, PresentPath path) {
    context_ = &context;
    window_ = window;
    present_mode_ = mode;
    if (!sdl::create_surface(window, context.instance, &surface_)) {
        surface_ = VK_NULL_HANDLE;
        return Error{"SDL_Vulkan_CreateSurface: " + sdl::error_text()};
    }
    // Support depends on the queue family and the surface together, so it can be asked only once
    // the surface exists.
    VkBool32 can_present = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(context.physical_device, context.queue_family, surface_, &can_present) !=
            VK_SUCCESS ||
        !can_present) {
        return Error{"the graphics queue cannot present to this surface"};
    }

    VkDevice device = context.device;
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Each slot's buffer is recorded again on its next turn, so the buffers must be resettable one
    // by one rather than only with the whole pool.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = context.queue_family;
    // A missing pool, buffer, fence or semaphore would only show later as a
    // null handle handed to the driver: refuse the window instead.
    if (vkCreateCommandPool(device, &pool_info, nullptr, &command_pool_) != VK_SUCCESS) {
        command_pool_ = VK_NULL_HANDLE;
        return Error{"vkCreateCommandPool failed for the window"};
    }
    command_buffers_.assign(kFramesInFlight, VK_NULL_HANDLE);
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = command_pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = kFramesInFlight;
    if (vkAllocateCommandBuffers(device, &alloc, command_buffers_.data()) != VK_SUCCESS) {
        command_buffers_.clear();
        return Error{"vkAllocateCommandBuffers failed for the window"};
    }
    // Failures are gathered, not returned at once, so the lists reach full length with null in the
    // failed places. destroy can walk them as they are, since Vulkan ignores null handles there.
    bool synchronisation = true;
    for (u32 i = 0; i < kRenderFinishedCount; ++i) {
        render_finished_.push_back(make_semaphore(device));
        synchronisation = synchronisation && render_finished_.back() != VK_NULL_HANDLE;
    }
    for (u32 i = 0; i < kFramesInFlight; ++i) {
        fences_.push_back(make_fence(device));
        image_available_.push_back(make_semaphore(device));
        synchronisation =
            synchronisation && fences_.back() != VK_NULL_HANDLE && image_available_.back() != VK_NULL_HANDLE;
    }
    if (!synchronisation) return Error{"could not create the window's fences and semaphores"};

    // DXGI is optional: a missing native handle or a failed create leaves dxgi_ empty and prints
    // the reason, and recreate_swapchain then takes the Vulkan route.
    if (path == PresentPath::dxgi) {
        present::NativeWindow handle;
        std::string reason = "no HWND";
        if (sdl::native_x11(window, &handle.x_display, &handle.x_window)) {
            handle.refresh_hz = sdl::display_refresh_hz(window);
            auto made = DxgiPresenter::create(context, handle);
            if (made)
                dxgi_ = std::move(made).value();
            else
                reason = made.error().message;
        }
        if (!dxgi_) std::fprintf(stderr, "window: not presenting through DXGI: %s\n", reason.c_str());
    }
    bool made = recreate_swapchain();
    // The presenter exists but its images or what is built on them failed. The partial objects go
    // while dxgi_ is still alive, because the views refer to the presenter's images; with dxgi_
    // empty, the second attempt builds a Vulkan swapchain.
    if (!made && dxgi_) {
        std::fprintf(stderr, "window: DXGI presentation failed (%s); using the Vulkan swapchain\n", error_.c_str());
        destroy_swapchain();
        dxgi_.reset();
        error_.clear();
        made = recreate_swapchain();
    }
    // The swapchain is rebuilt during the run too, which reports through
    // error(); here its failure ends the set-up.
    if (!made) return Error{error_};
    return {};
}

void Swapchain::destroy() {
    // context_ is cleared at the end, so a second call, or one before open, does nothing.
    if (!context_) return;
    if (context_->device) {
        VkDevice device = context_->device;
        // Submitted frames may still use these fences, semaphores and command buffers, and Vulkan
        // forbids destroying them before that work is done.
        vkDeviceWaitIdle(device);
        destroy_swapchain();
        dxgi_.reset();
        for (VkFence f : fences_) vkDestroyFence(device, f, nullptr);
        for (VkSemaphore s : image_available_) vkDestroySemaphore(device, s, nullptr);
        for (VkSemaphore s : render_finished_) vkDestroySemaphore(device, s, nullptr);
        fences_.clear();
        image_available_.clear();
        render_finished_.clear();
        // Destroying the pool also frees its command buffers, so their list only needs clearing.
        if (command_pool_) vkDestroyCommandPool(device, command_pool_, nullptr);
        command_pool_ = VK_NULL_HANDLE;
        command_buffers_.clear();
    }
    // Vulkan requires the swapchain to be gone before its surface, so this follows
    // destroy_swapchain.
    if (surface_ && context_->instance) vkDestroySurfaceKHR(context_->instance, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
    context_ = nullptr;
    window_ = nullptr;
}

std::string Swapchain::present_path_name() const { return dxgi_ ? dxgi_->describe() : "Vulkan swapchain"; }

VkPresentModeKHR Swapchain::choose_present_mode() {
    if (present_mode_ == PresentMode::vsync) return VK_PRESENT_MODE_FIFO_KHR;
    u32 count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(context_->physical_device, surface_, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(context_->physical_device, surface_, &count, modes.data());
    // The second call sets count to the number it really wrote, so the list is cut to that and
    // holds no made-up entries.
    modes.resize(count);
    return detail::choose_present_mode(present_mode_, modes);
}

bool Swapchain::create_swapchain() {
    VkSurfaceCapabilitiesKHR caps{};
    // Asked again on each creation, because the current extent and its limits change with the
    // window.
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(context_->physical_device, surface_, &caps) != VK_SUCCESS) {
        error_ = "vkCreateSwapchainKHR failed";
        return false;
    }
    u32 count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(context_->physical_device, surface_, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(context_->physical_device, surface_, &count, formats.data());
    formats.resize(count);
    if (formats.empty()) {
        error_ = "vkCreateSwapchainKHR failed";
        return false;
    }
    const VkSurfaceFormatKHR chosen = detail::choose_format(formats);
    format_ = chosen.format;

    int window_width = 0, window_height = 0;
    window_pixel_size(&window_width, &window_height);
    // The seam stands in for a surface whose size follows the window.
    if (pixel_size_override()) {
        // Replaces the surface's own extent, so choose_extent passes a size such as 640x480
        // straight through without clamping it.
        caps.currentExtent = {static_cast<u32>(window_width), static_cast<u32>(window_height)};
    }
    const VkExtent2D e = detail::choose_extent(caps, window_width, window_height);
    extent_[0] = e.width;
    extent_[1] = e.height;
    // A minimised window can have size 0, for which Vulkan allows no swapchain. This counts as
    // success with swapchain_ left null: acquire gives no frame until the window has a size again,
    // which then differs from the stored 0 and triggers a rebuild.
    if (e.width == 0 || e.height == 0) return true;
    if (swapchain_trace()) {
        std::fprintf(stderr, "swapchain: %ux%u (window %dx%d)\n", e.width, e.height, window_width, window_height);
    }

    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface_;
    info.minImageCount = detail::choose_image_count(caps);
    info.imageFormat = chosen.format;
    info.imageColorSpace = chosen.colorSpace;
    info.imageExtent = e;
    info.imageArrayLayers = 1;
    // Transfer source is there for read_back_presented, which copies out of these images.
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = choose_present_mode();
    info.clipped = VK_TRUE;
    // The callers run destroy_swapchain before a new creation, so there is no old swapchain to
    // hand over.
    info.oldSwapchain = VK_NULL_HANDLE;
    if (vkCreateSwapchainKHR(context_->device, &info, nullptr, &swapchain_) != VK_SUCCESS) {
        swapchain_ = VK_NULL_HANDLE;
        error_ = "vkCreateSwapchainKHR failed";
        return false;
    }
    // The driver may create more images than minImageCount asked for, so the real number is
    // queried.
    u32 image_count = 0;
    vkGetSwapchainImagesKHR(context_->device, swapchain_, &image_count, nullptr);
    images_.resize(image_count);
    vkGetSwapchainImagesKHR(context_->device, swapchain_, &image_count, images_.data());
    images_.resize(image_count);
    return true;
}

// Also makes the render pass, then a view and a framebuffer for each image, all sharing the one
// depth buffer. On failure the finished part stays in the members for destroy_swapchain to
// release.
bool Swapchain::create_depth_buffer(u32 image_count) {
    depth_format_ = pick_depth_format(context_->physical_device);
    if (depth_format_ == VK_FORMAT_UNDEFINED) {
        error_ = "no supported depth format";
        return false;
    }
    if (!depth_.create(*context_, depth_format_, extent_[0], extent_[1], VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_DEPTH_BIT)) {
        error_ = "could not create the depth buffer";
        return false;
    }
    VkDevice device = context_->device;
    // The pass must leave the image in the layout its presenter expects: PRESENT_SRC for
    // vkQueuePresentKHR, GENERAL for the images shared with DXGI. read_back_presented relies on
    // the same choice.
    render_pass_ = detail::make_present_pass(device, format_, depth_format_,
                                             dxgi_ ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, false);
    if (render_pass_ == VK_NULL_HANDLE) {
        error_ = "vkCreateRenderPass failed for the window";
        return false;
    }
    // The DXGI path passes a fixed 2, so the smaller number keeps the loop inside images_.
    const u32 count = std::min<u32>(image_count, static_cast<u32>(images_.size()));
    for (u32 i = 0; i < count; ++i) {
        VkImageViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view_info.image = images_[i];
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view_info.format = format_;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view = VK_NULL_HANDLE;
        if (vkCreateImageView(device, &view_info, nullptr, &view) != VK_SUCCESS) {
            error_ = "vkCreateImageView failed for the window";
            return false;
        }
        // Stored before the framebuffer is made, so that destroy_swapchain still finds the view if
        // the next step fails.
        views_.push_back(view);
        VkImageView attached[2] = {view, depth_.view};
        VkFramebufferCreateInfo fb_info{};
        fb_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fb_info.renderPass = render_pass_;
        fb_info.attachmentCount = 2;
        fb_info.pAttachments = attached;
        fb_info.width = extent_[0];
        fb_info.height = extent_[1];
        fb_info.layers = 1;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        if (vkCreateFramebuffer(device, &fb_info, nullptr, &framebuffer) != VK_SUCCESS) {
            error_ = "vkCreateFramebuffer failed for the window";
            return false;
        }
        framebuffers_.push_back(framebuffer);
    }
    return true;
}

bool Swapchain::recreate_swapchain() {
    if (dxgi_) {
        int width = 0, height = 0;
        window_pixel_size(&width, &height);
        // The size is stored even when it is 0. acquire compares against it, so a window that gets
        // a size again is noticed.
        extent_[0] = width > 0 ? static_cast<u32>(width) : 0;
        extent_[1] = height > 0 ? static_cast<u32>(height) : 0;
        if (extent_[0] == 0 || extent_[1] == 0) return true;
        format_ = VK_FORMAT_B8G8R8A8_UNORM;
        std::string reason;
        if (!dxgi_->resize(extent_[0], extent_[1], &reason)) {
            error_ = reason;
            return false;
        }
        // The presenter keeps ownership of these images; destroy_swapchain only clears this list
        // and asks the presenter to release them.
        images_ = dxgi_->images;
        if (swapchain_trace()) std::fprintf(stderr, "swapchain: DXGI %ux%u\n", extent_[0], extent_[1]);
        return create_depth_buffer(2);
    }
    if (!create_swapchain()) return false;
    if (swapchain_) return create_depth_buffer(static_cast<u32>(images_.size()));
    return true;
}

void Swapchain::destroy_swapchain() {
    if (!context_ || !context_->device) return;
    VkDevice device = context_->device;
    vkDeviceWaitIdle(device);
    // Goes from user to used: framebuffers refer to views, and views to images that live in the
    // swapchain or the presenter.
    for (VkFramebuffer fb : framebuffers_) vkDestroyFramebuffer(device, fb, nullptr);
    for (VkImageView view : views_) vkDestroyImageView(device, view, nullptr);
    framebuffers_.clear();
    views_.clear();
    images_.clear();
    depth_.destroy();
    if (render_pass_) vkDestroyRenderPass(device, render_pass_, nullptr);
    render_pass_ = VK_NULL_HANDLE;
    if (swapchain_) vkDestroySwapchainKHR(device, swapchain_, nullptr);
    swapchain_ = VK_NULL_HANDLE;
    // The presenter itself is kept, so recreate_swapchain can call resize on it.
    if (dxgi_) dxgi_->release_shared_images();
}

bool Swapchain::rebuild() {
    destroy_swapchain();
    return recreate_swapchain();
}

bool Swapchain::acquire(u32* image_index, VkCommandBuffer* command_buffer) {
    // An open that failed early leaves fewer fences than slots, and indexing them by frame_ below
    // would run past the end.
    if (!context_ || !context_->device || fences_.size() < kFramesInFlight) return false;
    int width = 0, height = 0;
    window_pixel_size(&width, &height);
    // A size of 0 does not trigger a rebuild, so a window that is minimised keeps the images it
    // has. Going from 800x600 to 1024x600 differs in width alone and is enough.
    if (width > 0 && height > 0 && (static_cast<u32>(width) != extent_[0] || static_cast<u32>(height) != extent_[1])) {
        destroy_swapchain();
        recreate_swapchain();
    }
    // On the DXGI path swapchain_ stays null, so there images_ tells whether anything exists to
    // draw into.
    if (!swapchain_ && (!dxgi_ || images_.empty())) return false;

    VkDevice device = context_->device;
    // The slot's command buffer and acquire semaphore may be used again only when the GPU has
    // finished the slot's previous submission.
    vkWaitForFences(device, 1, &fences_[frame_], VK_TRUE, UINT64_MAX);
    u32 index = frame_;  // the DXGI path draws into shared image 0 or 1
    if (!dxgi_) {
        const VkResult result =
            vkAcquireNextImageKHR(device, swapchain_, UINT64_MAX, image_available_[frame_], VK_NULL_HANDLE, &index);
        switch (detail::classify_acquire(result)) {
        case detail::AcquireOutcome::Draw: break;
        case detail::AcquireOutcome::OutOfDate: return false;
        case detail::AcquireOutcome::Failed: error_ = "vkAcquireNextImageKHR failed"; return false;
        }
    }
    // Reset only once an image is in hand, because the submit in present is what signals the fence
    // again. The early returns above leave it signalled, so the next acquire of this slot does not
    // hang.
    vkResetFences(device, 1, &fences_[frame_]);
    VkCommandBuffer cmd = command_buffers_[frame_];
    begin_one_time(cmd);
    *image_index = index;
    *command_buffer = cmd;
    return true;
}

// Has to follow a successful acquire: frame_ still names the slot whose command buffer was begun
// there, and its fence is reset and ready for this submit.
bool Swapchain::present(u32 image_index) {
    VkDevice device = context_->device;
    VkCommandBuffer cmd = command_buffers_[frame_];
    vkEndCommandBuffer(cmd);
    // After a failed submit the fence that acquire reset would never be
    // signalled, and the next acquire of this slot would wait for ever; the
    // acquisition's semaphore stays signalled. Give the slot fresh ones so
    // the rebuild can go on.
    auto renew_slot = [&] {
        // The semaphore and fence may be destroyed only when no queue work refers to them any
        // more.
        vkDeviceWaitIdle(device);
        vkDestroyFence(device, fences_[frame_], nullptr);
        fences_[frame_] = make_fence(device);
        vkDestroySemaphore(device, image_available_[frame_], nullptr);
        image_available_[frame_] = make_semaphore(device);
    };
    bool ok = false;
    if (dxgi_) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        // No semaphores here, as the image did not come from vkAcquireNextImageKHR. The
        // presenter's keyed-mutex record for this image goes along with the submit instead.
        if (submit_with_keyed_mutex(device, context_->queue, submit, fences_[frame_],
                                    dxgi_->keyed_mutex_info(image_index)) != VK_SUCCESS) {
            renew_slot();
        } else {
            // PresentMode::immediate gives 2 whatever the switch says. Mailbox and vsync both give
            // 1 with the switch on and 0 with it off.
            const u32 mode = present_mode_ == PresentMode::immediate ? 2 : dxgi_latest() ? 1 : 0;
            ok = dxgi_->present(image_index, mode);
        }
        // Runs after a failed submit too: renew_slot has replaced the slot's fence and semaphore,
        // so moving on leaves nothing stuck behind.
        last_image_ = image_index;
        frame_ = 1 - frame_;
        return ok;
    }
    // Chosen by image rather than by frame slot. The slot's fence covers only the submit, not the
    // present that waits on this semaphore, so a semaphore picked by slot could be signalled again
    // while still in use.
    const u32 finished = detail::render_finished_index(image_index);
    // Only colour output has to wait for the image, so vertex work may start before the display
    // has released it.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &image_available_[frame_];
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &render_finished_[finished];
    if (vkQueueSubmit(context_->queue, 1, &submit, fences_[frame_]) != VK_SUCCESS) {
        renew_slot();
    } else {
        VkPresentInfoKHR info{};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &render_finished_[finished];
        info.swapchainCount = 1;
        info.pSwapchains = &swapchain_;
        info.pImageIndices = &image_index;
        ok = detail::present_succeeded(vkQueuePresentKHR(context_->queue, &info));
    }
    last_image_ = image_index;
    frame_ = 1 - frame_;
    return ok;
}

bool Swapchain::read_back_presented(std::vector<u8>* rgb, u32* width, u32* height) {
    // A rebuild can leave fewer images than before, or none, so the remembered index is checked
    // against the present list.
    if (images_.empty() || last_image_ >= images_.size()) return false;
    VkDevice device = context_->device;
    vkDeviceWaitIdle(device);
    const u32 w = extent_[0], h = extent_[1];
    Buffer buffer;
    // Four bytes for each pixel: 640x480 needs 1,228,800. Widening to 64 bits before multiplying
    // keeps large sizes from overflowing.
    if (!buffer.create(*context_, static_cast<u64>(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT)) return false;
    // present has already switched frame_, so this is the slot shown last. With the device idle
    // its buffer is free, while a frame being recorded in the other slot stays untouched.
    VkCommandBuffer cmd = command_buffers_[1 - frame_];
    begin_one_time(cmd);
    VkImage image = images_[last_image_];
    const VkImageLayout presented = dxgi_ ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    image_barrier(cmd, image, presented, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, VK_ACCESS_TRANSFER_READ_BIT,
                  VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    copy_image_to_host(cmd, image, buffer.buffer, w, h);
    // Puts the image back into the layout it was found in, so the presenter, or another read-back,
    // meets the state it expects.
    image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, presented, VK_ACCESS_TRANSFER_READ_BIT, 0,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    const KeyedMutexRecord* record = dxgi_ ? dxgi_->readback_mutex_info(last_image_) : nullptr;
    // Submitted without a fence, so the slot's own stays signalled for the next acquire. The queue
    // wait below takes its place and must end before the mapped memory is read.
    if (submit_with_keyed_mutex(device, context_->queue, submit, VK_NULL_HANDLE, record) != VK_SUCCESS) return false;
    vkQueueWaitIdle(context_->queue);
    if (!buffer.mapped) return false;
    const u8* bgra = static_cast<const u8*>(buffer.mapped);
    const size_t pixels = static_cast<size_t>(w) * h;
    rgb->resize(pixels * 3);
    // Swaps blue and red and drops the fourth byte: 10, 20, 30, 255 in the buffer becomes 30, 20,
    // 10 in rgb.
    for (size_t i = 0; i < pixels; ++i) {
        (*rgb)[i * 3 + 0] = bgra[i * 4 + 2];
        (*rgb)[i * 3 + 1] = bgra[i * 4 + 1];
        (*rgb)[i * 3 + 2] = bgra[i * 4 + 0];
    }
    *width = w;
    *height = h;
    return true;
}

}  // namespace quarl::render::vk
