/*
 * Brings up and takes down the SDL window with its Vulkan context, swapchain and host input, and
 * passes events and fullscreen changes between threads. While the game has a thread of its own,
 * pump_events fills a mutex-guarded queue on the main thread and poll empties it through
 * take_events; otherwise poll reads SDL directly. Fullscreen requests travel the other way, as
 * callbacks run on the main thread. The queue is made in open, so pump_events does nothing before
 * that.
 */
#include "render/vk/window.h"

#include "platform/present_layer/compositor_clock.h"
#include "platform/user_files.h"

namespace quarl::render::vk {

namespace {

// Allocated by request_fullscreen and freed by the callback, so it outlives the call that queued
// it.
struct FullscreenRequest {
    SDL_Window* window;
    bool on;
};

void apply_fullscreen_request(void* data) {
    auto* request = static_cast<FullscreenRequest*>(data);
    sdl::set_window_fullscreen(request->window, request->on);
    delete request;
}

}  // namespace

std::string default_bindings_path() {
    const std::string base = platform::user_folder(platform::UserFolder::config);
    if (base.empty()) return {};
    return base + "/quarlon/quarlon/bindings.txt";
}

std::string former_bindings_path() {
    const std::string base = platform::user_folder(platform::UserFolder::data);
    if (base.empty()) return {};
    return base + "/quarlon/quarlon/bindings.txt";
}

bool composition_timing(u64* vblank_ns, u64* period_ns) {
    // The display's rate for the stand-in grid, read once: the front end asks
    // only after its window is up.
    static const float display_hz = sdl::first_display_refresh_hz();
    return present::composition_timing(display_hz, vblank_ns, period_ns);
}

Window::~Window() { close(); }

Expected<void> Window::open(const WindowSettings& settings) {
    sdl::init_gamepad();
    if (!sdl::init_video()) {
        // The text is read before the shutdown call, which could replace it.
        Error failed{"SDL_Init: " + sdl::error_text()};
        sdl::quit_gamepad();
        return failed;
    }
    window_ = sdl::create_window(settings.title, settings.width, settings.height);
    events_ = std::make_shared<EventQueue>();
    if (!window_) {
        Error failed{"SDL_CreateWindow: " + sdl::error_text()};
        sdl::quit_gamepad();
        sdl::quit_video();
        return failed;
    }
    context_.dxgi_wanted = settings.present_path == PresentPath::dxgi;
    // From here on a failure leaves window_ set, so close, which the destructor runs, still
    // releases the window and SDL.
    if (Expected<void> made = context_.create(sdl::vulkan_instance_extensions(window_), settings.validation); !made)
        return made;
    input_.open(settings.input);
    if (Expected<void> made = swapchain_.open(context_, window_, settings.present_mode, settings.present_path); !made)
        return made;
    if (settings.fullscreen) set_fullscreen(true);
    return {};
}

void Window::close() {
    // A fullscreen request still queued would reach a destroyed window.
    if (sdl::is_main_thread()) sdl::run_main_thread_callbacks();
    swapchain_.destroy();
    context_.destroy();
    input_.close();
    // Nulling window_ keeps a second close, such as the destructor's after an explicit one, from
    // shutting SDL down twice.
    if (window_) {
        sdl::destroy_window(window_);
        window_ = nullptr;
        sdl::quit_gamepad();
        sdl::quit_video();
    }
}

std::vector<SDL_Event> Window::take_events() {
    std::vector<SDL_Event> taken;
    if (events_) {
        std::lock_guard<std::mutex> lock(events_->mutex);
        taken.swap(events_->events);
    }
    return taken;
}

bool Window::poll() {
    std::vector<SDL_Event> taken;
    if (threaded_) {
        taken = take_events();
    } else {
        SDL_Event event;
        while (sdl::poll_event(&event)) taken.push_back(event);
    }
    return input_.poll(taken, [this] {
        if (window_) set_fullscreen(!fullscreen_);
    });
}

float Window::display_refresh_hz() const { return sdl::display_refresh_hz(window_); }

void Window::pump_events(int timeout_ms) {
    if (!events_) return;
    SDL_Event event;
    if (!sdl::wait_event_timeout(&event, timeout_ms)) return;
    // Locked only after the wait, so the game thread can take events while this one sleeps.
    std::lock_guard<std::mutex> lock(events_->mutex);
    events_->events.push_back(event);
    while (sdl::poll_event(&event)) events_->events.push_back(event);
}

void Window::request_fullscreen(bool on) {
    sdl::run_on_main_thread(apply_fullscreen_request, new FullscreenRequest{window_, on});
}

void Window::set_fullscreen(bool on) {
    if (!window_) return;
    if (threaded_ && !sdl::is_main_thread()) {
        // Recorded before the main thread acts, so two quick toggles from windowed queue true and
        // then false, not true twice.
        fullscreen_ = on;
        request_fullscreen(on);
        return;
    }
    // On this path the state changes only when SDL accepts the switch.
    if (sdl::set_window_fullscreen(window_, on)) fullscreen_ = on;
}

}  // namespace quarl::render::vk
