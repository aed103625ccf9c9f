/*
 * Wraps SDL2 in plain functions that turn its integer results into bools, empty values or null,
 * and checks indices before they become SDL enums. Two pieces of state are shared by the whole
 * process: the main thread's id, recorded by the first successful init_video, and a mutex-guarded
 * queue of callbacks. Other threads add to that queue, and it is drained before and after the wait
 * in wait_event_timeout or by a direct call to run_main_thread_callbacks. Events pass through
 * unchanged, and the classifiers copy out fields only once the event type matches.
 */
#include "render/vk/sdl_layer.h"

#include <SDL2/SDL_syswm.h>
#include <SDL2/SDL_vulkan.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace quarl::render::vk::sdl {

namespace {

// Guards main_thread_id: the id is written before the release store and read after an acquire
// load, so a thread that sees true also sees the finished id.
std::atomic<bool> main_thread_known{false};
std::thread::id main_thread_id;

struct MainThreadQueue {
    std::mutex mutex;
    std::vector<std::pair<void (*)(void*), void*>> calls;
};

MainThreadQueue& main_queue() {
    static MainThreadQueue queue;
    return queue;
}

}  // namespace

bool init_gamepad() {
    // Face buttons by position, whatever a pad prints on them.
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_ClearError();
        return false;
    }
    return true;
}

bool init_video() {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    // SDL counts subsystem starts, so this may run more than once; the flag keeps the thread of
    // the first successful call as the main thread.
    if (!main_thread_known.load(std::memory_order_acquire)) {
        main_thread_id = std::this_thread::get_id();
        main_thread_known.store(true, std::memory_order_release);
    }
    return true;
}

void quit_gamepad() { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER); }
void quit_video() { SDL_QuitSubSystem(SDL_INIT_VIDEO); }

std::string error_text() {
    // Returned as a copy, because SDL reuses its own buffer for later errors.
    const char* text = SDL_GetError();
    return text ? text : "";
}

void clear_error() { SDL_ClearError(); }

SDL_Window* create_window(const std::string& title, int width, int height) {
    return SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                            SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
}

void destroy_window(SDL_Window* window) {
    if (window) SDL_DestroyWindow(window);
}

std::vector<const char*> vulkan_instance_extensions(SDL_Window* window) {
    unsigned count = 0;
    // The first call only asks for the count, the second fills an array of that size. The strings
    // belong to SDL and must not be freed.
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) return {};
    std::vector<const char*> names(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, names.data())) return {};
    names.resize(count);
    return names;
}

bool create_surface(SDL_Window* window, VkInstance instance, VkSurfaceKHR* surface) {
    return SDL_Vulkan_CreateSurface(window, instance, surface) == SDL_TRUE;
}

void window_size_in_pixels(SDL_Window* window, int* width, int* height) {
    int w = 0, h = 0;
    if (window) SDL_GetWindowSizeInPixels(window, &w, &h);
    *width = w < 0 ? 0 : w;
    *height = h < 0 ? 0 : h;
}

bool set_window_fullscreen(SDL_Window* window, bool on) {
    return SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0;
}

bool window_is_fullscreen(SDL_Window* window) {
    // SDL_WINDOW_FULLSCREEN_DESKTOP contains the SDL_WINDOW_FULLSCREEN bit, so this one test also
    // covers the mode set_window_fullscreen chooses.
    return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
}

float display_refresh_hz(SDL_Window* window) {
    if (!window) return 0.0f;
    int display = SDL_GetWindowDisplayIndex(window);
    if (display < 0) return 0.0f;
    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0.0f;
    return mode.refresh_rate > 0 ? static_cast<float>(mode.refresh_rate) : 0.0f;
}

float first_display_refresh_hz() {
    SDL_DisplayMode mode{};
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || SDL_GetCurrentDisplayMode(0, &mode) != 0) return 0.0f;
    return mode.refresh_rate > 0 ? static_cast<float>(mode.refresh_rate) : 0.0f;
}

void* native_hwnd(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_WINDOWS)
    SDL_SysWMinfo info;
    // SDL reads this version to learn the struct's layout, so it has to be filled in before the
    // query.
    SDL_VERSION(&info.version);
    if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_WINDOWS) {
        return info.info.win.window;
    }
#else
    (void)window;
#endif
    return nullptr;
}

bool native_x11(SDL_Window* window, void** display, unsigned long* x_window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    // One SDL build can hold both X11 and Wayland drivers, so the subsystem tag must match before
    // the x11 member of the union is read.
    if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
        *display = info.info.x11.display;
        *x_window = info.info.x11.window;
        return true;
    }
#else
    (void)window;
#endif
    *display = nullptr;
    *x_window = 0;
    return false;
}

bool is_main_thread() {
    return main_thread_known.load(std::memory_order_acquire) && std::this_thread::get_id() == main_thread_id;
}

// The pointer is queued as it is, so what it points to must stay valid until the callback has run.
// A call made on the main thread is queued too, not run at once.
void run_on_main_thread(void (*callback)(void*), void* data) {
    MainThreadQueue& queue = main_queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.calls.emplace_back(callback, data);
}

void run_main_thread_callbacks() {
    MainThreadQueue& queue = main_queue();
    std::vector<std::pair<void (*)(void*), void*>> calls;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        // Taking the whole batch releases the lock before the callbacks run, so a callback may
        // itself call run_on_main_thread without deadlock. What it adds lands in the emptied queue
        // and waits for the next drain.
        calls.swap(queue.calls);
    }
    for (auto& [callback, data] : calls) callback(data);
}

bool wait_event_timeout(SDL_Event* event, int timeout_ms) {
    run_main_thread_callbacks();
    // Queuing a callback does not wake this wait, so it can be held up for the full timeout_ms
    // when no event comes.
    bool got = SDL_WaitEventTimeout(event, timeout_ms) == 1;
    // Requests that arrived during the wait run now rather than one wait later.
    run_main_thread_callbacks();
    return got;
}

// Unlike wait_event_timeout this leaves the callback queue alone, so a loop that only polls has to
// drain it itself.
bool poll_event(SDL_Event* event) { return SDL_PollEvent(event) == 1; }
bool push_event(SDL_Event* event) { return SDL_PushEvent(event) == 1; }

bool is_quit(const SDL_Event& event) { return event.type == SDL_QUIT; }

bool is_close_request(const SDL_Event& event) {
    return event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE;
}

// On false, key keeps its old contents. The scancode names the physical key, while escape and ret
// follow the keyboard layout.
bool key_down(const SDL_Event& event, KeyDown* key) {
    if (event.type != SDL_KEYDOWN) return false;
    key->scancode = event.key.keysym.scancode;
    key->escape = event.key.keysym.sym == SDLK_ESCAPE;
    key->ret = event.key.keysym.sym == SDLK_RETURN;
    key->alt = (event.key.keysym.mod & KMOD_ALT) != 0;
    key->repeat = event.key.repeat != 0;
    return true;
}

bool pad_axis_motion(const SDL_Event& event, int* axis, int* value) {
    if (event.type != SDL_CONTROLLERAXISMOTION) return false;
    *axis = event.caxis.axis;
    *value = event.caxis.value;
    return true;
}

bool pad_button_down(const SDL_Event& event, int* button) {
    if (event.type != SDL_CONTROLLERBUTTONDOWN) return false;
    *button = event.cbutton.button;
    return true;
}

bool pad_added_or_removed(const SDL_Event& event) {
    return event.type == SDL_CONTROLLERDEVICEADDED || event.type == SDL_CONTROLLERDEVICEREMOVED;
}

const u8* keyboard_state(int* count) {
    int n = 0;
    const Uint8* state = SDL_GetKeyboardState(&n);
    *count = state ? n : 0;
    return state;
}

int scancode_from_name(const std::string& name) { return SDL_GetScancodeFromName(name.c_str()); }

const char* scancode_name(int scancode) {
    if (scancode <= SDL_SCANCODE_UNKNOWN || scancode >= SDL_NUM_SCANCODES) return "";
    return SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
}

int button_from_string(const std::string& name) { return SDL_GameControllerGetButtonFromString(name.c_str()); }

const char* string_for_button(int button) {
    // The -1 that button_from_string gives for an unknown name stops here instead of being cast to
    // the enum.
    if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return nullptr;
    return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
}

int axis_from_string(const std::string& name) { return SDL_GameControllerGetAxisFromString(name.c_str()); }

const char* string_for_axis(int axis) {
    if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return nullptr;
    return SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
}

std::vector<Gamepad*> open_gamepads() {
    std::vector<Gamepad*> pads;
    // Negative on error, which skips the loop and gives an empty list.
    int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
        if (!SDL_IsGameController(i)) continue;
        // The caller owns each handle and gives it back through close_gamepad.
        if (Gamepad* pad = SDL_GameControllerOpen(i)) pads.push_back(pad);
    }
    return pads;
}

void close_gamepad(Gamepad* pad) {
    if (pad) SDL_GameControllerClose(pad);
}

const char* gamepad_name(Gamepad* pad) { return SDL_GameControllerName(pad); }

bool gamepad_button(Gamepad* pad, int button) {
    if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return false;
    return SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(button)) != 0;
}

int gamepad_axis(Gamepad* pad, int axis) {
    if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return 0;
    return SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(axis));
}

void rumble_gamepad(Gamepad* pad, u16 low, u16 high, u32 duration_ms) {
    (void)SDL_GameControllerRumble(pad, low, high, duration_ms);
}

// With a frequency of 10,000,000 and a counter of 25,000,003, the whole seconds give 2,000,000,000
// and the remainder 5,000,003 gives 500,000,300. Multiplying the full counter at once would
// overflow 64 bits after about 31 minutes at that frequency.
u64 ticks_ns() {
    static const u64 frequency = SDL_GetPerformanceFrequency();
    u64 counter = SDL_GetPerformanceCounter();
    // Split so that the product cannot overflow for long uptimes.
    return counter / frequency * 1000000000ull + counter % frequency * 1000000000ull / frequency;
}

}  // namespace quarl::render::vk::sdl
