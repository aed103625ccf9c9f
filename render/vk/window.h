// The host window of the windowed run: one SDL window with its Vulkan
// Context and two parts, the swapchain (what is presented) and the host
// input (events, host actions, controller ports, gamepads, the bindings and
// their capture). The window itself keeps what both share: the queue that
// carries events from the main thread to the game thread, fullscreen
// switching and whether the game runs on a thread of its own.
//
// Threads: open, close and pump_events on the main thread; poll, the
// swapchain's frames and the input's queries on the game thread;
// set_fullscreen on either. The event queue's mutex is the only lock.
#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "render/vk/context.h"
#include "render/vk/host_input.h"
#include "render/vk/sdl_layer.h"
#include "render/vk/swapchain.h"
#include "runtime/types.h"

namespace quarl::render::vk {

// What the front end decides for the window, given once to open.
struct WindowSettings {
    std::string title;
    int width = 0, height = 0;
    bool validation = false;
    bool fullscreen = false;
    PresentMode present_mode = PresentMode::vsync;
    PresentPath present_path = PresentPath::unnamed;
    InputSettings input;
};

class Window {
public:
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window();

    // SDL, the window, the Vulkan context, the input and the swapchain;
    // fullscreen last when asked for.
    Expected<void> open(const WindowSettings& settings);
    // Releases everything, in the reverse order.
    void close();

    Swapchain& swapchain() { return swapchain_; }
    const Swapchain& swapchain() const { return swapchain_; }
    HostInput& input() { return input_; }
    const HostInput& input() const { return input_; }
    Context& context() { return context_; }
    const Context& context() const { return context_; }

    // The events since the last call (from the queue while the game runs on
    // a thread of its own, else from SDL) handed to the input; false once
    // the window is to close.
    bool poll();
    // The game thread's side of the queue: every event pump_events has put
    // there, in order.
    std::vector<SDL_Event> take_events();
    // Main thread: waits up to the timeout for an event, then moves it and
    // every waiting one into the queue.
    void pump_events(int timeout_ms);
    // While set, fullscreen changes asked for off the main thread are handed
    // to it, and poll reads the queue.
    void set_threaded(bool on) { threaded_ = on; }
    // Either thread.
    void set_fullscreen(bool on);
    bool fullscreen() const { return fullscreen_; }
    float display_refresh_hz() const;
    // The SDL window, null before open.
    SDL_Window* sdl_window() const { return window_; }

private:
    struct EventQueue {
        std::mutex mutex;
        std::vector<SDL_Event> events;
    };

    void request_fullscreen(bool on);

    SDL_Window* window_ = nullptr;
    Context context_;
    Swapchain swapchain_;
    HostInput input_;
    bool threaded_ = false;
    std::shared_ptr<EventQueue> events_;
    bool fullscreen_ = false;  // last requested state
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

}  // namespace quarl::render::vk
