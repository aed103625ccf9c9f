// The window's input half: events taken each frame, host actions, the four
// controller ports, gamepads, capture for the bindings screen and rumble.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "render/vk/window.h"

namespace quarl::render::vk {

namespace {

// The host devices as SDL reports them at this poll.
class SdlDevices final : public InputDevices {
public:
    // Keeps a reference to the pad list, so the list must outlive this object and must not be
    // rebuilt while it is in use.
    explicit SdlDevices(const std::vector<sdl::Gamepad*>& pads) : pads_(pads) {
        keys_ = sdl::keyboard_state(&key_count_);
    }
    bool key_down(int scancode) const override {
        // Scancode 0 is what a failed name look-up gives, so an unbound key never reads as down.
        return keys_ && scancode > 0 && scancode < key_count_ && keys_[scancode] != 0;
    }
    int pad_count() const override { return static_cast<int>(pads_.size()); }
    // The index is not checked here; callers must stay below pad_count.
    bool pad_button(int pad, int button) const override { return sdl::gamepad_button(pads_[pad], button); }
    int pad_axis(int pad, int axis) const override { return sdl::gamepad_axis(pads_[pad], axis); }

private:
    const std::vector<sdl::Gamepad*>& pads_;
    const u8* keys_ = nullptr;
    int key_count_ = 0;
};

// About 61% of full deflection on SDL's axis range (20000 of 32767), so a stick resting slightly
// off centre is not captured as a binding.
constexpr int kCaptureAxisThreshold = 20000;

}  // namespace

// Turns a binding's saved name into the numeric code used for sampling. A keyboard slot takes only
// keys and a gamepad slot only buttons and axes; a mismatch or an unknown name gives an empty
// binding. An axis direction becomes -1 when negative and 1 otherwise, so 0 counts as positive.
ResolvedBinding Window::resolve(bool keyboard_slot, quarl::host::BindingKind kind, const std::string& name,
                                s32 direction) {
    if (keyboard_slot) {
        if (kind == quarl::host::BindingKind::key) {
            const int scancode = sdl::scancode_from_name(name);
            if (scancode != 0) return {quarl::host::BindingKind::key, scancode, 1};
        }
        return {};
    }
    if (kind == quarl::host::BindingKind::button) {
        const int button = sdl::button_from_string(name);
        if (button != -1) return {quarl::host::BindingKind::button, button, 1};
    } else if (kind == quarl::host::BindingKind::axis) {
        const int axis = sdl::axis_from_string(name);
        if (axis != -1) return {quarl::host::BindingKind::axis, axis, direction < 0 ? -1 : 1};
    }
    return {};
}

void Window::apply_bindings(const quarl::host::Bindings& b) {
    bindings = b;
    // The order matters: the loop treats the first two slots as keyboard slots, and poll hands
    // resolved to sample_controls in this same order.
    const quarl::host::BindingArray* slots[kSlots] = {&b.keyboard, &b.keyboard_second, &b.gamepad, &b.gamepad_second};
    for (int s = 0; s < kSlots; ++s) {
        for (int c = 0; c < kControls; ++c) {
            const quarl::host::Binding& binding = (*slots[s])[c];
            resolved[s][c] = resolve(s < 2, binding.kind, binding.name, binding.direction);
        }
    }
    // Failed name look-ups leave a text behind.
    sdl::clear_error();
}

// Closes and reopens the whole list, so pad indices and handles from before the call are no longer
// valid. KEYBOARD takes the first entry of device_names, which puts the pad at index i under name
// i + 1.
void Window::open_gamepads() {
    for (sdl::Gamepad* pad : gamepads) sdl::close_gamepad(pad);
    gamepads = sdl::open_gamepads();
    device_names.clear();
    device_names.emplace_back("KEYBOARD");
    for (sdl::Gamepad* pad : gamepads) {
        const char* name = sdl::gamepad_name(pad);
        device_names.emplace_back(name && *name ? name : "GAMEPAD");
    }
}

void Window::start_capture() {
    capturing = true;
    // An untaken result from an earlier capture is dropped, so it cannot pass for the new one.
    captured = false;
    capture_escaped = false;
    captured_binding = {};
}

void Window::cancel_capture() { capturing = false; }

bool Window::take_captured_binding(quarl::host::Binding* binding, bool* escaped) {
    // Each result is handed out once; on false the caller's outputs are left untouched.
    if (!captured) return false;
    captured = false;
    *binding = captured_binding;
    *escaped = capture_escaped;
    return true;
}

bool Window::control_pressed(u32 port, u32 control) const {
    // Suppression only hides the state from readers: poll goes on sampling, so current values are
    // back as soon as it is lifted.
    if (input_suppressed || port >= static_cast<u32>(kPorts) || control >= static_cast<u32>(kControls)) return false;
    return control_down[port][control];
}

float Window::control_value(u32 port, u32 control) const {
    if (input_suppressed || port >= static_cast<u32>(kPorts) || control >= static_cast<u32>(kControls)) return 0.0f;
    return control_values[port][control];
}

void Window::rumble(u32 gamepad, float strength, u32 duration_ms) {
    if (gamepad >= gamepads.size()) return;
    float v = strength * rumble_scale;
    // NaN would reach the integer conversion below.
    if (!(v > 0.0f)) v = 0.0f;
    v = std::min(v, 1.0f);
    // After the clamp v lies in 0 to 1; 0.5 gives 32767.5, cut to 32767. A strength of zero is
    // still sent, with duration 0.
    const u16 intensity = static_cast<u16>(static_cast<int>(v * 65535.0f));
    sdl::rumble_gamepad(gamepads[gamepad], intensity, intensity, v > 0.0f ? duration_ms : 0);
}

bool Window::poll() {
    std::vector<SDL_Event> taken;
    if (threaded) {
        if (events) {
            std::lock_guard<std::mutex> lock(events->mutex);
            taken.swap(events->events);
        }
    } else {
        SDL_Event event;
        while (sdl::poll_event(&event)) taken.push_back(event);
    }

    // Lets one poll capture at most one input; later events in the same batch cannot replace it.
    bool captured_now = false;
    for (const SDL_Event& event : taken) {
        if (sdl::is_quit(event) || sdl::is_close_request(event)) {
            // The loop carries on, so the remaining events and the sampling below still run before
            // false is returned.
            alive = false;
            continue;
        }
        // Quit and close requests are dealt with above, so the hook cannot swallow them.
        if (event_hook && event_hook(&event)) continue;
        sdl::KeyDown key;
        int axis = 0, value = 0, button = 0;
        if (sdl::key_down(event, &key)) {
            if (!capturing || captured_now) {
                if (key.escape) {
                    // Repeats are ignored below, so holding Alt and Return toggles fullscreen once
                    // instead of flickering.
                    if (escape_closes) alive = false;
                } else if (key.ret && key.alt && !key.repeat && window) {
                    set_fullscreen(!fullscreen);
                }
            } else {
                capturing = false;
                captured = true;
                captured_now = true;
                // Escape or a key without a name ends the capture as escaped, and captured_binding
                // stays empty as start_capture left it.
                const char* name = key.escape ? nullptr : sdl::scancode_name(key.scancode);
                if (!name || !*name) {
                    capture_escaped = true;
                } else {
                    captured_binding = {quarl::host::BindingKind::key, name, 1};
                }
            }
        } else if (sdl::pad_axis_motion(event, &axis, &value)) {
            // Smaller movements are ignored and the capture stays armed.
            if (capturing && !captured_now && std::abs(value) > kCaptureAxisThreshold) {
                const char* name = sdl::string_for_axis(axis);
                if (name && *name) {
                    capturing = false;
                    captured = true;
                    captured_now = true;
                    captured_binding = {quarl::host::BindingKind::axis, name, value < 0 ? -1 : 1};
                }
            }
        } else if (sdl::pad_button_down(event, &button)) {
            if (capturing && !captured_now) {
                const char* name = sdl::string_for_button(button);
                if (name && *name) {
                    capturing = false;
                    captured = true;
                    captured_now = true;
                    captured_binding = {quarl::host::BindingKind::button, name, 1};
                }
            }
        } else if (sdl::pad_added_or_removed(event)) {
            open_gamepads();
            // Pad indices may now mean other devices, so ramp values built up on the old ones must
            // not carry into the sampling below.
            std::memset(control_down, 0, sizeof control_down);
            std::memset(control_values, 0, sizeof control_values);
            std::memset(trigger_ramp_values, 0, sizeof trigger_ramp_values);
        }
    }

    // Built after the events, because a pad added or removed above replaces the list it refers to.
    SdlDevices devices(gamepads);
    sample_host_actions(devices, pad_back_opens_bindings, held, pressed);

    const u64 now = sdl::ticks_ns();
    const float dt = poll_seconds(now, last_poll_ns);
    last_poll_ns = now;

    ControlState state;
    // The ramp is the one part carried over from the last poll, so that a trigger can build up
    // over several polls; dt gives the time passed. The deadzone is a percentage, so 25 is passed
    // as 0.25.
    std::memcpy(state.ramp, trigger_ramp_values, sizeof state.ramp);
    sample_controls(devices, resolved, static_cast<float>(bindings.deadzone) / 100.0f, bindings.trigger_ramp, dt,
                    capturing, state);
    std::memcpy(control_down, state.down, sizeof control_down);
    std::memcpy(control_values, state.values, sizeof control_values);
    std::memcpy(trigger_ramp_values, state.ramp, sizeof trigger_ramp_values);
    return alive;
}

}  // namespace quarl::render::vk
