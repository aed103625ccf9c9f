/*
 * Joins Live to the emulated machine: rendering hooks, controller ports, the frame hook's
 * environment and the extension services. On each read_pads the window is polled, host controls
 * are written into the pads, ports B to D are matched to the gamepad count and the time is stamped
 * for the input-age figures. LiveFrameEnv mostly forwards to Live, System and the platform clocks.
 * The callbacks built here hold references, so the objects behind them must outlive the callbacks.
 */
#include "host/live/live_window.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "host/title/extension.h"
#include "host/run/input_script.h"
#include "host/live/live.h"
#include "host/run/stop_run.h"
#include "platform/env/switches.h"
#include "platform/precise_sleep.h"
#include "render/vk/dxgi_presenter.h"
#include "runtime/maple/bus.h"
#include "runtime/maple/controller.h"
#include "runtime/maple/device.h"
#include "runtime/maple/vibration_pack.h"
#include "runtime/system/system.h"

namespace quarl::host {

// The earlier hook is moved into the closure, but live is held by reference and must outlive it.
// The emptiness test is needed because calling an empty std::function throws.
RenderHook chain_render_hook(RenderHook previous, Live& live) {
    return [previous = std::move(previous), &live](const std::vector<u32>& words) {
        if (previous) previous(words);
        live.render_timed(words);
    };
}

// rumble is captured by reference and tested at each call, so it must outlive the pack, and a
// function assigned to it later takes effect. port is copied.
std::unique_ptr<maple::VibrationPack> make_vibration_pack(const RumbleFunction& rumble, unsigned port) {
    auto pack = std::make_unique<maple::VibrationPack>();
    pack->hook = [&rumble, port](float strength, unsigned ms) {
        if (rumble) rumble(port, strength, ms);
    };
    return pack;
}

void apply_host_pad(Live& live, maple::PadState& pad, unsigned port) {
    const render::vk::HostInput& input = live.window().input();
    const auto pressed = [&](u32 c) { return input.control_pressed(port, c); };
    const auto value = [&](u32 c) { return input.control_value(port, c); };
    // Controls by the bindings table's order.
    enum : u32 {
        // These values are the indices handed to control_pressed and control_value, running from 0
        // to 14, so reordering them would remap the controls.
        a,
        b,
        x,
        y,
        start,
        up,
        down,
        left,
        right,
        ltrigger,
        rtrigger,
        stick_up,
        stick_down,
        stick_left,
        stick_right
    };
    static constexpr std::pair<u32, u16> kButtons[] = {{a, 0x0004},    {b, 0x0002},     {x, 0x0400},
                                                       {y, 0x0200},    {start, 0x0008}, {up, 0x0010},
                                                       {down, 0x0020}, {left, 0x0040},  {right, 0x0080}};
    u16 bits = 0;
    for (auto [control, bit] : kButtons)
        if (pressed(control)) bits |= bit;
    // The pad word is active low: a set bit means released. With only start held, bits is 0x0008
    // and the pad gets 0xFFF7. Bits not in the table stay 1. The cast is needed because ~ promotes
    // to int.
    pad.buttons = static_cast<u16>(~bits);
    pad.stick_x = maple::stick_to_byte(value(stick_left), value(stick_right));
    pad.stick_y = maple::stick_to_byte(value(stick_up), value(stick_down));
    pad.left_trigger = maple::trigger_to_byte(value(ltrigger));
    pad.right_trigger = maple::trigger_to_byte(value(rtrigger));
}

// The poll comes first so that the controls and pad count read below belong to it. When it fails,
// StopRun leaves the pads and pads_read_at as they were.
void PadPorts::read_pads() {
    // The present that follows takes this poll instead of polling again.
    if (!live.poll_for_present()) throw StopRun{kReasonWindowClosed};
    // Port A takes host input only when none of the three script conditions holds. Its pointer is
    // used unchecked, so port_a must not be null.
    if (!script.script_driving && !script.script_only && script.input_file.empty())
        apply_host_pad(live, ports[0]->pad, 0);
    const std::size_t pads = live.window().input().pad_count();
    // No gamepads count as one, which leaves B to D empty; six count as four, the number of ports.
    update_controller_ports(pads == 0 ? 1 : static_cast<unsigned>(std::min<std::size_t>(pads, 4)));
    // The script conditions are not tested here, so these ports follow the host gamepads even when
    // port A is scripted.
    for (unsigned port = 1; port < 4; ++port)
        if (ports[port]) apply_host_pad(live, ports[port]->pad, port);
    live.pacing().pads_read_at = platform::steady_now_ns();
}

// Touches only ports whose state differs from the wanted one, so calling it on every poll is
// cheap. Going from a count of 1 to 3 attaches ports 1 and 2.
void PadPorts::update_controller_ports(unsigned count) {
    for (unsigned i = 1; i < 4; ++i) {
        const bool wanted = i < count;
        if (wanted == (ports[i] != nullptr)) continue;
        if (wanted) {
            auto controller = maple::make_controller();
            // The raw pointer is taken before the move hands over ownership; ports only observes
            // the controller.
            ports[i] = controller.get();
            bus.attach(i, std::move(controller));
            bus.attach_unit(i, 1, make_vibration_pack(rumble, i));
        } else {
            // Cleared before the bus is told to let go, so read_pads cannot follow a stale
            // pointer.
            ports[i] = nullptr;
            bus.attach(i, nullptr);
            bus.attach_unit(i, 1, nullptr);
        }
        std::fprintf(out, "maple: controller %s on port %c\n", wanted ? "connected" : "removed", 'A' + i);
    }
}

s64 LiveFrameEnv::now() { return platform::steady_now_ns(); }

void LiveFrameEnv::sleep_until(s64 deadline) {
    platform::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
}

void LiveFrameEnv::precise_sleep_until(s64 deadline) { platform::precise_sleep_until(deadline); }

bool LiveFrameEnv::composition_timing(s64* vblank, s64* period) {
    u64 v = 0, p = 0;
    // On failure the outputs are left unwritten, so the caller must test the result.
    if (!render::vk::composition_timing(&v, &p)) return false;
    *vblank = static_cast<s64>(v);
    *period = static_cast<s64>(p);
    return true;
}

// Phase lock needs the DXGI path with one queued frame.
bool LiveFrameEnv::phase_lock_possible() {
    // The switch is read once, on the first call, while the queue depth is asked for again on each
    // call that gets past it.
    static const bool allowed = phase_lock_allowed(env::text<env::Switch::phase_lock>());
    return allowed && render::vk::DxgiPresenter::queue_depth(live_.window().swapchain().dxgi()) == 1;
}

bool LiveFrameEnv::interpolating() { return live_.interpolating(); }
u64 LiveFrameEnv::guest_frame() { return system_.spg.frame_count(); }
u64 LiveFrameEnv::cycles() { return system_.cpu.cycles; }
bool LiveFrameEnv::present(u64 frame, u64 cycles) { return live_.present(frame, cycles); }
bool LiveFrameEnv::bindings_open() { return live_.bindings_open(); }

bool LiveFrameEnv::any_extension_paused() {
    for (Extension* ext : extensions())
        if (ext->paused()) return true;
    return false;
}

// Ticks every extension, not just the paused ones.
void LiveFrameEnv::extensions_paused_tick() {
    for (Extension* ext : extensions()) ext->paused_tick();
}

void LiveFrameEnv::render_last_list() { live_.render_last_list(); }

FrameCounters LiveFrameEnv::counters() {
    FrameCounters k;
    k.textures_created = live_.texture_cache().created;
    k.decode_ns = live_.texture_cache().decode_ns;
    k.pipelines = live_.pipeline_count();
    k.render_ns = live_.counters().render_ns;
    return k;
}

// volume and soft_clip are captured by reference and written when a service is called, so they
// must live as long as the services are in use.
void fill_host_services(Live& live, int& volume, bool& soft_clip) {
    HostServices& s = services();
    render::vk::Window& w = live.window();
    s.quit = [&w] { w.input().quit(); };
    s.open_bindings = [&live] { live.open_bindings(); };
    s.set_rumble = [&w](float v) { w.input().set_rumble_scale(std::clamp(v, 0.0f, 1.0f)); };
    s.set_fullscreen = [&w](bool on) { w.set_fullscreen(on); };
    s.fullscreen = [&w] { return w.fullscreen(); };
    s.set_volume = [&volume](float v) { volume = volume_percent(v); };
    s.set_soft_clip = [&soft_clip](bool on) { soft_clip = on; };
    s.window_aspect = [&w] {
        const VkExtent2D e = w.swapchain().extent();
        // A zero height gives 0 instead of a division by zero; 1920 x 1080 gives about 1.78.
        return e.height == 0 ? 0.0f : static_cast<float>(e.width) / static_cast<float>(e.height);
    };
    s.set_render_aspect = [&live](float a) { live.request_aspect(a); };
    s.set_scale = [&live](unsigned v) { live.request_scale(render_scale(v)); };
    s.bindings_path = [&live] { return live.bindings_path(); };
    s.reload_bindings = [&live] { live.load_bindings(); };
}

}  // namespace quarl::host
