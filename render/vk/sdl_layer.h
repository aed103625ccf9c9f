// The only place the host window talks to SDL. The window, its event queue
// and the input sampler call these functions; their meanings are the ones the
// window code is written against (bool results, a gamepad list that holds
// only gamepads, nanosecond ticks, callbacks run on the main thread), mapped
// onto the SDL2 library underneath.
//
// SDL_Event stays SDL's own type: the event queue carries raw events, and the
// classifiers below read them.
#pragma once

#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include <string>
#include <vector>

#include "runtime/types.h"

namespace quarl::render::vk::sdl {

using Gamepad = SDL_GameController;

// --- subsystems -----------------------------------------------------------

// Gamepad subsystem; on failure SDL's error text is cleared (callers go on
// without pads).
bool init_gamepad();
// Video subsystem. The calling thread becomes "the main thread" for
// is_main_thread and run_on_main_thread.
bool init_video();
void quit_gamepad();
void quit_video();
// SDL's last error text (never null).
std::string error_text();
void clear_error();

// --- window ---------------------------------------------------------------

// A resizable Vulkan-capable window at an undefined position; null on failure.
SDL_Window* create_window(const std::string& title, int width, int height);
void destroy_window(SDL_Window* window);
// Instance extensions the window's surface needs; empty on failure.
std::vector<const char*> vulkan_instance_extensions(SDL_Window* window);
bool create_surface(SDL_Window* window, VkInstance instance, VkSurfaceKHR* surface);
// Drawable size in pixels; negative values come back as 0.
void window_size_in_pixels(SDL_Window* window, int* width, int* height);
// Borderless desktop fullscreen on, or windowed; true on success.
bool set_window_fullscreen(SDL_Window* window, bool on);
bool window_is_fullscreen(SDL_Window* window);
// Refresh rate of the current mode of the display showing the window; 0 when
// SDL names no display or no rate.
float display_refresh_hz(SDL_Window* window);
// Refresh rate of the first display's current mode; 0 when SDL's video is
// not up or names no rate.
float first_display_refresh_hz();
// The window's native Win32 handle; null on every other windowing system.
void* native_hwnd(SDL_Window* window);
// The window's X11 display connection and window; false on every other
// windowing system.
bool native_x11(SDL_Window* window, void** display, unsigned long* x_window);

// --- main thread and events -----------------------------------------------

bool is_main_thread();
// Queues `callback(data)` for the main thread without waiting. It runs the
// next time the main thread calls wait_event_timeout or run_main_thread_callbacks.
void run_on_main_thread(void (*callback)(void*), void* data);
// Runs the queued main-thread callbacks, in the order they were queued.
void run_main_thread_callbacks();
// Runs the main-thread callbacks, then waits up to `timeout_ms` for one event.
bool wait_event_timeout(SDL_Event* event, int timeout_ms);
bool poll_event(SDL_Event* event);
bool push_event(SDL_Event* event);

// Event classifiers.
bool is_quit(const SDL_Event& event);
bool is_close_request(const SDL_Event& event);
struct KeyDown {
    int scancode = 0;
    bool escape = false;  // keycode Escape
    bool ret = false;     // keycode Return
    bool alt = false;     // either Alt key held
    bool repeat = false;
};
bool key_down(const SDL_Event& event, KeyDown* key);
bool pad_axis_motion(const SDL_Event& event, int* axis, int* value);
bool pad_button_down(const SDL_Event& event, int* button);
bool pad_added_or_removed(const SDL_Event& event);

// --- input ----------------------------------------------------------------

// SDL's keyboard state indexed by scancode; null when there is none.
const u8* keyboard_state(int* count);
int scancode_from_name(const std::string& name);  // 0 when unknown
const char* scancode_name(int scancode);          // "" when none
int button_from_string(const std::string& name);  // -1 when unknown
const char* string_for_button(int button);        // null when none
int axis_from_string(const std::string& name);    // -1 when unknown
const char* string_for_axis(int axis);            // null when none

// Every attached gamepad, opened, in SDL's order; pads that fail to open are
// left out.
std::vector<Gamepad*> open_gamepads();
void close_gamepad(Gamepad* pad);
const char* gamepad_name(Gamepad* pad);  // null when SDL has none
bool gamepad_button(Gamepad* pad, int button);
int gamepad_axis(Gamepad* pad, int axis);  // -32768..32767
void rumble_gamepad(Gamepad* pad, u16 low, u16 high, u32 duration_ms);

// Monotonic nanoseconds (from the performance counter, so steps are finer
// than a millisecond).
u64 ticks_ns();

}  // namespace quarl::render::vk::sdl
