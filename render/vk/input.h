// Host actions and controller sampling of the window's input state: the
// fixed keys and pad buttons the front end reacts to, and the four console
// controller ports as the installed bindings map them (dead zone, trigger
// ramp, two slots per device). The sampling is pure over an InputDevices
// view, so the window feeds it SDL's state and tests feed it tables.
#pragma once

#include <algorithm>

#include "input/bindings.h"
#include "runtime/types.h"

namespace quarl::render::vk {

enum class HostAction : u32 {
    Up = 0,
    Down = 1,
    Left = 2,
    Right = 3,
    Z = 4,
    X = 5,
    A = 6,
    S = 7,
    Return = 8,
    Q = 9,
    W = 10,
    F12 = 11,
    F11 = 12,
    F10 = 13,
    F1 = 14,
    Escape = 15,
    Backspace = 16,
};

inline constexpr int kHostActionCount = 17;
inline constexpr int kPorts = 4;
inline constexpr int kControls = 15;
inline constexpr int kTriggerL = 9;
inline constexpr int kTriggerR = 10;
inline constexpr int kNoButton = -1;

struct HostActionKeys {
    int scancode;
    int button;  // kNoButton when only the key counts
};

// Scancodes and gamepad buttons by action index (USB HID scancodes; pad
// buttons by position: south 0, east 1, back 4, start 6, right stick 8,
// d-pad 11-14).
inline constexpr HostActionKeys kHostActionKeys[kHostActionCount] = {
    {82, 11},        {81, 12},        {80, 13}, {79, 14},        {29, 0},         {27, 1},
    {4, kNoButton},  {22, kNoButton}, {40, 6},  {20, kNoButton}, {26, kNoButton}, {69, kNoButton},
    {68, kNoButton}, {67, kNoButton}, {58, 4},  {41, 1},         {42, 8},
};
inline constexpr int kBackAction = 14;

struct ResolvedBinding {
    quarl::host::BindingKind kind = quarl::host::BindingKind::none;
    s32 code = 0;       // scancode, gamepad button or gamepad axis
    s32 direction = 1;  // +1 or -1; axes only
};

// Slots per port and control: keyboard, keyboard second, gamepad, gamepad second.
inline constexpr int kSlots = 4;
using ResolvedTable = ResolvedBinding[kSlots][kControls];

// What the sampler reads of the host devices.
class InputDevices {
public:
    virtual ~InputDevices() = default;
    virtual bool key_down(int scancode) const = 0;
    virtual int pad_count() const = 0;
    virtual bool pad_button(int pad, int button) const = 0;
    virtual int pad_axis(int pad, int axis) const = 0;  // -32768..32767
};

// A bound axis's contribution: the reading scaled to -1..1 (negated for a
// negative direction), then the dead zone `m` (0..0.9) cut off and the rest
// stretched to 0..1. Readings at or below the dead zone contribute 0.
inline float axis_value(int reading, int direction, float m) {
    float raw = static_cast<float>(reading) / 32767.0f;
    if (direction < 0) raw = -raw;
    if (!(raw > m)) return 0.0f;
    return std::clamp((raw - m) / (1.0f - m), 0.0f, 1.0f);
}

// Seconds between two polls of the nanosecond clock, 0 on the first poll,
// clamped to 0..0.25 so a long stall cannot jump the trigger ramp further.
inline float poll_seconds(u64 now_ns, u64 last_ns) {
    if (last_ns == 0) return 0.0f;
    double dt = (static_cast<double>(now_ns) - static_cast<double>(last_ns)) * 1e-9;
    return static_cast<float>(std::clamp(dt, 0.0, 0.25));
}

// Host actions: keys from the keyboard, buttons from any pad (the back
// button only when it may open the bindings screen).
void sample_host_actions(const InputDevices& devices, bool pad_back_opens_bindings, bool held[kHostActionCount],
                         bool pressed[kHostActionCount]);

struct ControlState {
    bool down[kPorts][kControls] = {};
    float values[kPorts][kControls] = {};
    float ramp[kPorts][kControls] = {};
};

// One sampling of every port and control. Port p reads pad p when that many
// are open; the keyboard drives port 0 only. While capturing every control
// reads 0.
void sample_controls(const InputDevices& devices, const ResolvedTable& resolved, float deadzone, bool trigger_ramp,
                     float dt, bool capturing, ControlState& state);

}  // namespace quarl::render::vk
