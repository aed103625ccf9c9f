// The windowed run's joins with the rest of the program: the render hook
// chained after any earlier one and timed, the host pads read into the
// controller ports with hot-plugged controllers on ports B to D, the frame
// hook's view of the window and machine, and the host services overlay
// extensions may call.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "host/live/window_frame_hook.h"
#include "runtime/types.h"

namespace quarl {
class System;
namespace maple {
class Bus;
class Controller;
class VibrationPack;
struct PadState;
}  // namespace maple
}  // namespace quarl

namespace quarl::host {

class Live;
struct InputScript;

using RenderHook = std::function<void(const std::vector<u32>&)>;
using RumbleFunction = std::function<void(unsigned port, float strength, unsigned milliseconds)>;

// The earlier hook first (the display-list dump, when there is one), then
// Live::render_timed.
RenderHook chain_render_hook(RenderHook previous, Live& live);

// The rumble of port `port`'s vibration pack goes to the entry's rumble
// function (empty headless).
std::unique_ptr<maple::VibrationPack> make_vibration_pack(const RumbleFunction& rumble, unsigned port);

// One host port's controls into one pad (the second stick is left alone).
void apply_host_pad(Live& live, maple::PadState& pad, unsigned port);

// The controller ports as the windowed run drives them.
struct PadPorts {
    Live& live;
    maple::Bus& bus;
    InputScript& script;
    const RumbleFunction& rumble;
    std::array<maple::Controller*, 4> ports{};  // 0 is port A's, fixed
    std::FILE* out = stdout;

    PadPorts(Live& live, maple::Bus& bus, InputScript& script, const RumbleFunction& rumble, maple::Controller* port_a)
        : live(live), bus(bus), script(script), rumble(rumble) {
        ports[0] = port_a;
    }
    // Polls the window (StopRun when it is gone), the host pad into port A
    // unless the script drives it, controllers on B-D by gamepad count.
    void read_pads();
    void update_controller_ports(unsigned count);
};

// The frame hook's window and machine.
class LiveFrameEnv : public FrameHookEnv {
public:
    LiveFrameEnv(Live& live, System& system, PadPorts& pads) : live_(live), system_(system), pads_(pads) {}
    s64 now() override;
    void sleep_until(s64 deadline) override;
    void precise_sleep_until(s64 deadline) override;
    bool composition_timing(s64* vblank, s64* period) override;
    bool phase_lock_possible() override;
    bool interpolating() override;
    u64 guest_frame() override;
    u64 cycles() override;
    bool present(u64 frame, u64 cycles) override;
    bool bindings_open() override;
    bool any_extension_paused() override;
    void extensions_paused_tick() override;
    void render_last_list() override;
    void read_pads() override { pads_.read_pads(); }
    FrameCounters counters() override;

private:
    Live& live_;
    System& system_;
    PadPorts& pads_;
};

// Fills the twelve host services for overlay extensions.
void fill_host_services(Live& live, int& volume, bool& soft_clip);

}  // namespace quarl::host
