// The window's presentation half: the Vulkan surface and swapchain (or the
// DXGI presenter's two shared images in its place), the depth buffer,
// presentation render pass and framebuffers, and two frames in flight. It
// draws on the window's Context and SDL window, which outlive it.
//
// Threads: open and destroy on the main thread before the game thread
// starts and after it has been joined; every other operation on the game
// thread.
#pragma once

#include <vulkan/vulkan.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/present_choice.h"
#include "render/vk/context.h"
#include "render/vk/dxgi_presenter.h"
#include "render/vk/sdl_layer.h"
#include "runtime/types.h"

namespace quarl::render::vk {

using platform::PresentMode;
using platform::PresentPath;

inline constexpr u32 kFramesInFlight = 2;
inline constexpr u32 kRenderFinishedCount = 8;

class Swapchain {
public:
    Swapchain() = default;
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;
    ~Swapchain() { destroy(); }

    // The surface of `window` on `context`, the frames in flight and the
    // first images: through the DXGI presenter when `path` asks for it and
    // it can be made (else with a line on standard error), otherwise the
    // Vulkan swapchain.
    Expected<void> open(Context& context, SDL_Window* window, PresentMode mode, PresentPath path);
    // Everything open made, the surface included; the Context stays.
    void destroy();
    // "Vulkan swapchain" or the DXGI presenter's description.
    std::string present_path_name() const;

    // Per presented frame. False from acquire: nothing can be drawn this
    // time; false from present: the caller rebuilds.
    bool acquire(u32* image_index, VkCommandBuffer* command_buffer);
    bool present(u32 image_index);
    bool rebuild();
    // The last presented image as packed 8-bit R, G, B rows.
    bool read_back_presented(std::vector<u8>* rgb, u32* width, u32* height);

    // What the presentation pass draws into.
    VkExtent2D extent() const { return {extent_[0], extent_[1]}; }
    VkRenderPass render_pass() const { return render_pass_; }
    VkFramebuffer framebuffer(u32 image_index) const { return framebuffers_.at(image_index); }
    VkFormat format() const { return format_; }
    const std::vector<VkImage>& images() const { return images_; }
    std::size_t framebuffer_count() const { return framebuffers_.size(); }
    bool has_swapchain() const { return swapchain_ != VK_NULL_HANDLE; }
    // Why the last rebuild or acquire failed.
    const std::string& error() const { return error_; }
    // The DXGI presenter, null on the Vulkan path.
    const DxgiPresenter* dxgi() const { return dxgi_.get(); }

private:
    bool recreate_swapchain();
    bool create_swapchain();
    bool create_depth_buffer(u32 image_count);
    void destroy_swapchain();
    VkPresentModeKHR choose_present_mode();
    void window_pixel_size(int* width, int* height) const;

    Context* context_ = nullptr;
    SDL_Window* window_ = nullptr;
    PresentMode present_mode_ = PresentMode::vsync;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;  // null on the DXGI path and while the window has no area
    VkFormat format_ = VK_FORMAT_UNDEFINED;
    u32 extent_[2] = {0, 0};
    std::vector<VkImage> images_;
    std::vector<VkImageView> views_;
    std::vector<VkFramebuffer> framebuffers_;
    VkRenderPass render_pass_ = VK_NULL_HANDLE;
    Image depth_;
    VkFormat depth_format_ = VK_FORMAT_UNDEFINED;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> command_buffers_;
    std::vector<VkFence> fences_;
    std::vector<VkSemaphore> image_available_;
    std::vector<VkSemaphore> render_finished_;
    u32 frame_ = 0;
    u32 last_image_ = 0;
    std::string error_;
    std::unique_ptr<DxgiPresenter> dxgi_;
};

// Pure decisions of swapchain set-up and per-frame results, kept apart so
// they can be checked against surfaces this machine cannot produce.
namespace detail {

// The surface's current extent, or (when its width is 0xFFFFFFFF) the
// window's pixel size clamped per axis to the image extent limits.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, int window_width, int window_height);
// Minimum + 1, lowered to a non-zero maximum.
u32 choose_image_count(const VkSurfaceCapabilitiesKHR& caps);
// FIFO for present mode 0; otherwise the wanted mode when listed, else FIFO
// with a line on standard error.
VkPresentModeKHR choose_present_mode(PresentMode present_mode, const std::vector<VkPresentModeKHR>& available);
// B8G8R8A8_UNORM with sRGB-nonlinear when listed, else the first format.
VkSurfaceFormatKHR choose_format(const std::vector<VkSurfaceFormatKHR>& formats);
inline u32 render_finished_index(u32 image_index) { return image_index % kRenderFinishedCount; }

enum class AcquireOutcome { Draw, OutOfDate, Failed };
AcquireOutcome classify_acquire(VkResult result);
inline bool present_succeeded(VkResult result) { return result == VK_SUCCESS; }

// The window's presentation pass: the colour image of `format` cleared and
// left in `final_layout`, a depth buffer of `depth_format` cleared. With
// `read_back` a transfer that reads the colour may follow the pass (for a
// stand-in image that is read back instead of presented). Null on failure.
VkRenderPass make_present_pass(VkDevice device, VkFormat format, VkFormat depth_format, VkImageLayout final_layout,
                               bool read_back);

// Test seam: when set, replaces the window's pixel size as acquire and
// create_swapchain read it (a window without area cannot be made on X11).
void set_pixel_size_override(std::function<void(int*, int*)> override_size);

}  // namespace detail

}  // namespace quarl::render::vk
