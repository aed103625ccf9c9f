/*
 * Turns SDL events and device state into the per-port control values that the rest of the program
 * reads. open must come first: it opens the pads and resolves the default bindings from names to
 * SDL codes, so polling needs no name look-ups except while capturing. Each poll handles its
 * events first, which may end a capture, replace the pads or clear alive_, and then samples the
 * devices through the resolved table. control_pressed and control_value just read what the last
 * poll stored.
 */
#include "render/vk/host_input.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quarl::render::vk {

namespace {

// The host devices as SDL reports them at this poll.
class SdlDevices final : public InputDevices {
public:
    // Holds a reference to the caller's pad list, so the list must not change while this object
    // lives. poll therefore builds it after the event loop, where a hot-plug may replace the pads.
    explicit SdlDevices(const std::vector<sdl::Gamepad*>& pads) : pads_(pads) {
        keys_ = sdl::keyboard_state(&key_count_);
    }
    bool key_down(int scancode) const override {
        // Scancode 0 is SDL's unknown key and never counts as down.
        return keys_ && scancode > 0 && scancode < key_count_ && keys_[scancode] != 0;
    }
    int pad_count() const override { return static_cast<int>(pads_.size()); }
    // The pad index is used unchecked; callers stay below pad_count().
    bool pad_button(int pad, int button) const override { return sdl::gamepad_button(pads_[pad], button); }
    int pad_axis(int pad, int axis) const override { return sdl::gamepad_axis(pads_[pad], axis); }

private:
    const std::vector<sdl::Gamepad*>& pads_;
    const u8* keys_ = nullptr;
    int key_count_ = 0;
};

// SDL axes run from -32768 to 32767, so a stick must move about 61% of its way before it is
// captured; drift and light touches stay below that.
constexpr int kCaptureAxisThreshold = 20000;

}  // namespace

void HostInput::open(InputSettings settings) {
    rumble_scale_ = settings.rumble_scale;
    escape_closes_ = settings.escape_closes;
    pad_back_opens_bindings_ = settings.pad_back_opens_bindings;
    event_hook_ = std::move(settings.event_hook);
    open_gamepads();
    apply_bindings(quarl::host::Bindings::defaults());
}

// Clearing the list keeps a second call from closing a pad twice and makes rumble do nothing
// afterwards.
void HostInput::close() {
    for (sdl::Gamepad* pad : gamepads_) sdl::close_gamepad(pad);
    gamepads_.clear();
    device_names_.clear();
}

// Gives an empty binding when the kind does not suit the slot or SDL does not know the name, so a
// bad entry disables one control and not the whole set.
ResolvedBinding HostInput::resolve(bool keyboard_slot, quarl::host::BindingKind kind, const std::string& name,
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
        // An axis binding covers half the axis: any negative direction becomes -1, and the rest, 0
        // included, becomes 1.
        if (axis != -1) return {quarl::host::BindingKind::axis, axis, direction < 0 ? -1 : 1};
    }
    return {};
}

void HostInput::apply_bindings(const quarl::host::Bindings& b) {
    bindings_ = b;
    // The order matters: the two keyboard slots come first, and the s < 2 test below relies on it.
    const quarl::host::BindingArray* slots[kSlots] = {&b.keyboard, &b.keyboard_second, &b.gamepad, &b.gamepad_second};
    for (int s = 0; s < kSlots; ++s) {
        for (int c = 0; c < kControls; ++c) {
            const quarl::host::Binding& binding = (*slots[s])[c];
            resolved_[s][c] = resolve(s < 2, binding.kind, binding.name, binding.direction);
        }
    }
    // Failed name look-ups leave a text behind.
    sdl::clear_error();
}

void HostInput::open_gamepads() {
    // All pads are closed and opened again, so a pad's index may differ afterwards. Names are
    // shifted by one against the pads because the keyboard comes first: pad 0 has name 1.
    for (sdl::Gamepad* pad : gamepads_) sdl::close_gamepad(pad);
    gamepads_ = sdl::open_gamepads();
    device_names_.clear();
    device_names_.emplace_back("KEYBOARD");
    for (sdl::Gamepad* pad : gamepads_) {
        const char* name = sdl::gamepad_name(pad);
        device_names_.emplace_back(name && *name ? name : "GAMEPAD");
    }
}

void HostInput::start_capture() {
    capturing_ = true;
    captured_ = false;
    capture_escaped_ = false;
    captured_binding_ = {};
}

// Leaves a result that was already captured in place; take_captured_binding can still fetch it.
void HostInput::cancel_capture() { capturing_ = false; }

// Hands out each result once. When escaped is true the binding is the empty one set by
// start_capture.
bool HostInput::take_captured_binding(quarl::host::Binding* binding, bool* escaped) {
    if (!captured_) return false;
    captured_ = false;
    *binding = captured_binding_;
    *escaped = capture_escaped_;
    return true;
}

bool HostInput::control_pressed(u32 port, u32 control) const {
    if (input_suppressed_ || port >= static_cast<u32>(kPorts) || control >= static_cast<u32>(kControls)) return false;
    return control_down_[port][control];
}

float HostInput::control_value(u32 port, u32 control) const {
    if (input_suppressed_ || port >= static_cast<u32>(kPorts) || control >= static_cast<u32>(kControls)) return 0.0f;
    return control_values_[port][control];
}

void HostInput::rumble(u32 gamepad, float strength, u32 duration_ms) {
    if (gamepad >= gamepads_.size()) return;
    float v = strength * rumble_scale_;
    // NaN would reach the integer conversion below.
    if (!(v > 0.0f)) v = 0.0f;
    // The cap keeps the product within 16 bits: 1.0 gives 65535 and 0.5 gives 32767.
    v = std::min(v, 1.0f);
    const u16 intensity = static_cast<u16>(static_cast<int>(v * 65535.0f));
    // A strength of zero also passes a duration of 0.
    sdl::rumble_gamepad(gamepads_[gamepad], intensity, intensity, v > 0.0f ? duration_ms : 0);
}

// Returns false once a quit, a close request or Escape has cleared alive_; the remaining events
// and the sampling still run in that poll.
bool HostInput::poll(const std::vector<SDL_Event>& events, const std::function<void()>& toggle_fullscreen) {
    // Limits a poll to one captured input, even if the event hook or the fullscreen callback
    // starts another capture meanwhile.
    bool captured_now = false;
    for (const SDL_Event& event : events) {
        if (sdl::is_quit(event) || sdl::is_close_request(event)) {
            alive_ = false;
            continue;
        }
        // The hook sees each event except quit and close requests, and a true result hides the
        // event from everything below.
        if (event_hook_ && event_hook_(&event)) continue;
        sdl::KeyDown key;
        int axis = 0, value = 0, button = 0;
        if (sdl::key_down(event, &key)) {
            if (!capturing_ || captured_now) {
                if (key.escape) {
                    if (escape_closes_) alive_ = false;
                } else if (key.ret && key.alt && !key.repeat) {
                    toggle_fullscreen();
                }
            } else {
                capturing_ = false;
                captured_ = true;
                captured_now = true;
                // During a capture Escape ends the capture and does not close the program. A key
                // without a name ends it the same way, as a binding is stored by name.
                const char* name = key.escape ? nullptr : sdl::scancode_name(key.scancode);
                if (!name || !*name) {
                    capture_escaped_ = true;
                } else {
                    captured_binding_ = {quarl::host::BindingKind::key, name, 1};
                }
            }
        } else if (sdl::pad_axis_motion(event, &axis, &value)) {
            if (capturing_ && !captured_now && std::abs(value) > kCaptureAxisThreshold) {
                const char* name = sdl::string_for_axis(axis);
                // An axis without a name is passed over and the capture goes on, unlike a nameless
                // key.
                if (name && *name) {
                    capturing_ = false;
                    captured_ = true;
                    captured_now = true;
                    captured_binding_ = {quarl::host::BindingKind::axis, name, value < 0 ? -1 : 1};
                }
            }
        } else if (sdl::pad_button_down(event, &button)) {
            if (capturing_ && !captured_now) {
                const char* name = sdl::string_for_button(button);
                if (name && *name) {
                    capturing_ = false;
                    captured_ = true;
                    captured_now = true;
                    captured_binding_ = {quarl::host::BindingKind::button, name, 1};
                }
            }
        } else if (sdl::pad_added_or_removed(event)) {
            open_gamepads();
            // The stored states belong to the old pad numbering, so a control held on a removed
            // pad would otherwise carry over, its trigger ramp included.
            std::memset(control_down_, 0, sizeof control_down_);
            std::memset(control_values_, 0, sizeof control_values_);
            std::memset(trigger_ramp_values_, 0, sizeof trigger_ramp_values_);
        }
    }

    SdlDevices devices(gamepads_);
    sample_host_actions(devices, pad_back_opens_bindings_, held_, pressed_);

    const u64 now = sdl::ticks_ns();
    const float dt = poll_seconds(now, last_poll_ns_);
    last_poll_ns_ = now;

    ControlState state;
    // Only the ramp carries over from the last poll, since it moves over time by dt; the pressed
    // states and values start fresh.
    std::memcpy(state.ramp, trigger_ramp_values_, sizeof state.ramp);
    // The dead zone is kept in percent, so 15 is passed as 0.15. The capture flag goes along so
    // that sampling knows a binding is being chosen.
    sample_controls(devices, resolved_, static_cast<float>(bindings_.deadzone) / 100.0f, bindings_.trigger_ramp, dt,
                    capturing_, state);
    std::memcpy(control_down_, state.down, sizeof control_down_);
    std::memcpy(control_values_, state.values, sizeof control_values_);
    std::memcpy(trigger_ramp_values_, state.ramp, sizeof trigger_ramp_values_);
    return alive_;
}

}  // namespace quarl::render::vk
