// The windowed run's bindings screen keys and its use of the bindings file:
// opening and driving the screen from the host actions, installing each
// change in the window, and loading and saving the file. The window is seen
// through MenuWindow so the rules run against a stand-in in tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/live/bindings_screen.h"
#include "input/bindings.h"
#include "render/vk/input.h"

namespace quarl::host {

class MenuWindow {
public:
    virtual ~MenuWindow() = default;
    virtual bool held(render::vk::HostAction action) const = 0;
    virtual bool pressed(render::vk::HostAction action) const = 0;
    virtual const Bindings& bindings() const = 0;
    virtual void apply_bindings(const Bindings& bindings) = 0;
    virtual void start_capture() = 0;
    virtual void cancel_capture() = 0;
    virtual bool take_captured_binding(Binding* binding, bool* escaped) = 0;
    virtual void set_escape_closes(bool on) = 0;
    // Keyboard first, then each open gamepad.
    virtual const std::vector<std::string>& device_names() const = 0;
};

// The windowed run's members these rules read and change.
struct MenuState {
    BindingsScreen& screen;
    const std::string& bindings_path;
    bool& bindings_dirty;
    bool& escape_release_wait;
    bool overlays_empty;
};

// The defaults, or the file at path with its errors on err and
// "bindings: PATH" on out, installed in the window.
void load_bindings(MenuWindow& window, const std::string& path, std::FILE* out, std::FILE* err);
// Closes the screen and, after a change, writes the file.
void save_bindings(MenuWindow& window, MenuState state, std::FILE* out, std::FILE* err);
// Opens the screen on the window's current bindings (also the host
// services' open_bindings); Escape stops closing the window meanwhile.
void open_bindings_screen(MenuWindow& window, MenuState state);
// Once per present: the bindings key and, while the screen is open, its keys.
void handle_menu_keys(MenuWindow& window, MenuState state, std::FILE* out, std::FILE* err);

}  // namespace quarl::host
