// The host window of the windowed run: one SDL window with a Vulkan surface,
// the embedded Context, the swapchain with its depth buffer, presentation
// render pass and framebuffers, two frames in flight, the queue that carries
// window events from the main thread to the game thread, fullscreen
// switching and a read-back of the presented picture. It also holds the
// sampled input state (host actions, controller ports, gamepads, rumble).
//
// Threads: create/destroy and pump_events on the main thread; acquire,
// present, rebuild, read_back_presented, poll and the input queries on the
// game thread. The EventQueue's mutex is the only lock.
#pragma once

#include <vulkan/vulkan.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input/bindings.h"
#include "render/vk/context.h"
#include "render/vk/dxgi_presenter.h"
#include "render/vk/input.h"
#include "platform/present_choice.h"
#include "render/vk/sdl_layer.h"
#include "runtime/types.h"

namespace quarl::render::vk {

using platform::PresentMode;
using platform::PresentPath;

inline constexpr u32 kFramesInFlight = 2;
inline constexpr u32 kRenderFinishedCount = 8;

class Window {
public:
    struct EventQueue {
        std::mutex mutex;
        std::vector<SDL_Event> events;
    };

    std::function<bool(const SDL_Event*)> event_hook;
    float rumble_scale = 1.0f;
    SDL_Window* window = nullptr;
    Context context;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    u32 extent[2] = {0, 0};
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    std::vector<VkFramebuffer> framebuffers;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    Image depth;
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> command_buffers;
    std::vector<VkFence> fences;
    std::vector<VkSemaphore> image_available;
    std::vector<VkSemaphore> render_finished;
    u32 frame = 0;
    u32 last_image = 0;
    bool held[kHostActionCount] = {};
    bool pressed[kHostActionCount] = {};
    bool alive = true;
    bool threaded = false;
    std::shared_ptr<EventQueue> events;
    bool fullscreen = false;
    std::string error;  // why the last swapchain rebuild or acquire failed
    quarl::host::Bindings bindings;
    ResolvedTable resolved;
    bool control_down[kPorts][kControls] = {};
    float control_values[kPorts][kControls] = {};
    float trigger_ramp_values[kPorts][kControls] = {};
    u64 last_poll_ns = 0;
    std::vector<sdl::Gamepad*> gamepads;
    std::vector<std::string> device_names;
    bool capturing = false;
    bool captured = false;
    bool capture_escaped = false;
    bool escape_closes = true;
    bool pad_back_opens_bindings = true;
    bool input_suppressed = false;
    PresentMode present_mode = PresentMode::vsync;
    PresentPath present_path = PresentPath::unnamed;
    std::unique_ptr<DxgiPresenter> dxgi;  // null on the Vulkan path
    quarl::host::Binding captured_binding;

    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    // Set-up and teardown (main thread, before the game thread exists).
    Expected<void> create(const std::string& title, int width, int height, bool validation);
    void destroy();
    std::string present_path_name() const;

    // Per presented frame (game thread).
    bool acquire(u32* image_index, VkCommandBuffer* command_buffer);
    bool present(u32 image_index);
    bool rebuild();
    bool read_back_presented(std::vector<u8>* rgb, u32* width, u32* height);
    float display_refresh_hz() const;

    // Main thread: moves waiting SDL events into the EventQueue.
    void pump_events(int timeout_ms);
    // Either thread.
    void set_fullscreen(bool on);

    // Input (game thread).
    bool poll();
    bool action_held(HostAction action) const { return held[static_cast<u32>(action)]; }
    bool action_pressed(HostAction action) const { return pressed[static_cast<u32>(action)]; }
    bool control_pressed(u32 port, u32 control) const;
    float control_value(u32 port, u32 control) const;
    void apply_bindings(const quarl::host::Bindings& b);
    // Resolves one slot by SDL name; keyboard slots take only keys, gamepad
    // slots only buttons and axes. Unknown names give no binding.
    static ResolvedBinding resolve(bool keyboard_slot, quarl::host::BindingKind kind, const std::string& name,
                                   s32 direction);
    void open_gamepads();
    void start_capture();
    void cancel_capture();
    bool take_captured_binding(quarl::host::Binding* binding, bool* escaped);
    void rumble(u32 gamepad, float strength, u32 duration_ms);

    bool recreate_swapchain();
    bool create_swapchain();
    bool create_depth_buffer(u32 image_count);
    void destroy_swapchain();
    VkPresentModeKHR choose_present_mode();

private:
    void request_fullscreen(bool on);
    void window_pixel_size(int* width, int* height) const;
};

// bindings.txt in the per-user configuration folder (quarlon/quarlon under
// APPDATA or the XDG configuration folder); "" when there is none. Creates
// nothing: saving the bindings makes the folder.
std::string default_bindings_path();
// Where an older version kept bindings.txt: the per-user data folder
// (quarlon/quarlon under APPDATA or the XDG data folder). Read by nothing.
std::string former_bindings_path();
// The compositor's last vertical blank and refresh period; this platform has
// no compositor timing source, so always false.
bool composition_timing(u64* vblank_ns, u64* period_ns);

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
