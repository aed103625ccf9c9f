// The window's input half: the events taken each presented frame, the host
// actions, the four controller ports as the installed bindings map them,
// the host gamepads with their rumble, and the capture of one physical
// input for the bindings screen. The sampling itself is the pure code of
// input.h; this part feeds it SDL's state.
//
// Threads: open and close on the main thread before the game thread starts
// and after it has been joined; every other operation on the game thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "input/bindings.h"
#include "render/vk/input.h"
#include "render/vk/sdl_layer.h"
#include "runtime/types.h"

namespace quarl::render::vk {

// How the input starts; the front end changes some of it during the run
// through the operations below.
struct InputSettings {
    float rumble_scale = 1.0f;  // multiplies every rumble strength
    // Off when overlay extensions take Escape and the pad's back button.
    bool escape_closes = true;
    bool pad_back_opens_bindings = true;
    // Offered every event but quit and close; true = consumed.
    std::function<bool(const SDL_Event*)> event_hook;
};

class HostInput {
public:
    HostInput() = default;
    HostInput(const HostInput&) = delete;
    HostInput& operator=(const HostInput&) = delete;
    ~HostInput() { close(); }

    // Takes the settings, opens the gamepads and installs the default bindings.
    void open(InputSettings settings);
    // Closes the gamepads.
    void close();

    // One presented frame's events in arrival order: the window's own keys
    // (Escape closes, Alt+Enter calls toggle_fullscreen), hot-plug, capture;
    // then the keyboard and gamepads sampled. False once the window is to
    // close.
    bool poll(const std::vector<SDL_Event>& events, const std::function<void()>& toggle_fullscreen);
    bool alive() const { return alive_; }
    // From now on poll answers false (a host service's quit).
    void quit() { alive_ = false; }

    bool action_held(HostAction action) const { return held_[static_cast<u32>(action)]; }
    bool action_pressed(HostAction action) const { return pressed_[static_cast<u32>(action)]; }
    // Per port and control: false and 0 while controls are suppressed.
    bool control_pressed(u32 port, u32 control) const;
    float control_value(u32 port, u32 control) const;
    // While an overlay is active every control reads as released.
    void suppress_controls(bool on) { input_suppressed_ = on; }

    const quarl::host::Bindings& bindings() const { return bindings_; }
    void apply_bindings(const quarl::host::Bindings& b);
    // Resolves one slot by SDL name; keyboard slots take only keys, gamepad
    // slots only buttons and axes. Unknown names give no binding.
    static ResolvedBinding resolve(bool keyboard_slot, quarl::host::BindingKind kind, const std::string& name,
                                   s32 direction);

    // "KEYBOARD", then each open gamepad's name.
    const std::vector<std::string>& device_names() const { return device_names_; }
    std::size_t pad_count() const { return gamepads_.size(); }
    void open_gamepads();
    void rumble(u32 gamepad, float strength, u32 duration_ms);
    void set_rumble_scale(float scale) { rumble_scale_ = scale; }
    void set_escape_closes(bool on) { escape_closes_ = on; }
    void set_pad_back_opens_bindings(bool on) { pad_back_opens_bindings_ = on; }
    void set_event_hook(std::function<bool(const SDL_Event*)> hook) { event_hook_ = std::move(hook); }

    // One physical input for the bindings screen, until the first accepted
    // input, Escape or cancel_capture.
    void start_capture();
    void cancel_capture();
    bool take_captured_binding(quarl::host::Binding* binding, bool* escaped);

private:
    std::function<bool(const SDL_Event*)> event_hook_;
    float rumble_scale_ = 1.0f;
    bool held_[kHostActionCount] = {};
    bool pressed_[kHostActionCount] = {};
    bool alive_ = true;
    quarl::host::Bindings bindings_;
    ResolvedTable resolved_;
    bool control_down_[kPorts][kControls] = {};
    float control_values_[kPorts][kControls] = {};
    float trigger_ramp_values_[kPorts][kControls] = {};
    u64 last_poll_ns_ = 0;
    std::vector<sdl::Gamepad*> gamepads_;
    std::vector<std::string> device_names_;
    bool capturing_ = false;
    bool captured_ = false;
    bool capture_escaped_ = false;
    bool escape_closes_ = true;
    bool pad_back_opens_bindings_ = true;
    bool input_suppressed_ = false;
    quarl::host::Binding captured_binding_;
};

}  // namespace quarl::render::vk
