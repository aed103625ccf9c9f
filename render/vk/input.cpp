/*
 * Turns the state of the keyboard and gamepads into host actions and the values of the controller
 * ports. Both functions read the devices through the passed view and keep nothing themselves. The
 * caller holds the arrays and must hand the same ones back each time, because a press and the
 * trigger ramp are worked out from the previous sampling.
 */
#include "render/vk/input.h"

namespace quarl::render::vk {

void sample_host_actions(const InputDevices& devices, bool pad_back_opens_bindings, bool held[kHostActionCount],
                         bool pressed[kHostActionCount]) {
    const int pads = devices.pad_count();
    for (int i = 0; i < kHostActionCount; ++i) {
        const HostActionKeys& keys = kHostActionKeys[i];
        bool now = devices.key_down(keys.scancode);
        if (keys.button != kNoButton && (i != kBackAction || pad_back_opens_bindings)) {
            for (int p = 0; p < pads && !now; ++p) now = devices.pad_button(p, keys.button);
        }
        // Must come before held is overwritten: a key down for three samplings gives pressed true,
        // false, false.
        pressed[i] = now && !held[i];
        held[i] = now;
    }
}

namespace {

enum Slot { kKeyboard = 0, kKeyboardSecond = 1, kGamepad = 2, kGamepadSecond = 3 };

}  // namespace

void sample_controls(const InputDevices& devices, const ResolvedTable& resolved, float deadzone, bool trigger_ramp,
                     float dt, bool capturing, ControlState& state) {
    const int pads = devices.pad_count();
    for (int p = 0; p < kPorts; ++p) {
        const bool has_pad = p < pads;
        for (int c = 0; c < kControls; ++c) {
            bool digital = false;
            float analog = 0.0f;
            if (!capturing) {
                auto key = [&](const ResolvedBinding& b) {
                    if (b.kind == quarl::host::BindingKind::key && devices.key_down(b.code)) digital = true;
                };
                auto pad = [&](const ResolvedBinding& b) {
                    if (!has_pad) return;
                    if (b.kind == quarl::host::BindingKind::button) {
                        if (devices.pad_button(p, b.code)) digital = true;
                    } else if (b.kind == quarl::host::BindingKind::axis) {
                        // With axes in both gamepad slots the larger reading counts, so the sum
                        // cannot pass 1.
                        analog = std::max(analog, axis_value(devices.pad_axis(p, b.code), b.direction, deadzone));
                    }
                };
                if (p == 0) key(resolved[kKeyboard][c]);
                pad(resolved[kGamepad][c]);
                if (p == 0) key(resolved[kKeyboardSecond][c]);
                pad(resolved[kGamepadSecond][c]);
            }
            float& ramp = state.ramp[p][c];
            if ((c == kTriggerL || c == kTriggerR) && trigger_ramp) {
                // A digital press takes 0.15 seconds to reach 1: with dt 0.03 it reads 0.2, 0.4,
                // 0.6. A dt of 0 leaves a new press at 0, so not yet down; release drops the ramp
                // at once.
                ramp = digital ? std::min(ramp + dt / 0.15f, 1.0f) : 0.0f;
                analog = std::max(analog, ramp);
            } else {
                ramp = 0.0f;
                if (digital) analog = 1.0f;
            }
            state.down[p][c] = analog > 0.0f;
            state.values[p][c] = analog;
        }
    }
}

}  // namespace quarl::render::vk
