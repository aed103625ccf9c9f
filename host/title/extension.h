// The interface through which title code outside the console joins the host,
// the process-wide registry of such extensions, and the host services an
// overlay extension may call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quarl {
class System;
namespace render {
struct DisplayList;
}
}  // namespace quarl

namespace quarl::host {

// The window's size as one value.
struct WindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The slot order is fixed: extensions built elsewhere rely on it.
class Extension {
public:
    virtual ~Extension() = default;
    virtual const char* name() = 0;
    virtual void adjust_arguments(std::vector<std::string>& args) = 0;
    // Arguments consumed at argv[index], counting the option itself; 0: not mine.
    virtual int parse_option(int index, int argc, char** argv) = 0;
    virtual void print_usage(FILE* stream) = 0;
    virtual void on_start(quarl::System& system) = 0;
    virtual void on_guest_frame(quarl::System& system) = 0;
    virtual void on_frame(quarl::render::DisplayList& list) = 0;
    virtual void on_exit(quarl::System& system, const char* reason) = 0;
    virtual bool is_overlay() { return false; }
    virtual bool handle_event(const void* /*event*/) { return false; }
    virtual bool overlay_active() { return false; }
    virtual bool paused() { return false; }
    virtual void paused_tick() {}
    virtual const std::uint32_t* overlay_image(unsigned /*width*/, unsigned /*height*/, bool* changed) {
        if (changed) *changed = false;
        return nullptr;
    }
    virtual void draw_overlay(std::uint32_t* /*pixels*/, int /*width*/, int /*height*/, WindowSize /*window*/) {}
};

// Filled during static initialisation, in registration order; not owning.
std::vector<Extension*>& extensions();

// Callables the front end fills for overlay extensions (windowed run only);
// each stays empty until then, and callers test it first.
struct HostServices {
    std::function<void()> quit;
    std::function<void()> open_bindings;
    std::function<void(float)> set_rumble;
    std::function<void(bool)> set_fullscreen;
    std::function<bool()> fullscreen;
    std::function<void(float)> set_volume;
    std::function<void(bool)> set_soft_clip;
    std::function<float()> window_aspect;
    std::function<void(float)> set_render_aspect;
    std::function<void(unsigned)> set_scale;
    std::function<std::string()> bindings_path;
    std::function<void()> reload_bindings;
};

HostServices& services();

// The conversions the service callables apply.
int volume_percent(float value);        // clamped to 0..1, x 100, rounded half up
unsigned render_scale(unsigned value);  // 0 gives 1, above 8 gives 8

}  // namespace quarl::host
