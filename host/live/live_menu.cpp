/*
 * Drives the bindings screen from the window's host actions, one call of handle_menu_keys per
 * present. A change made on the screen is installed in the window at once, but reaches the file
 * only when the screen closes, with bindings_dirty carrying that fact between calls. MenuState is
 * passed by value yet holds references, so what these functions set lands in the caller's own
 * members.
 */
#include "host/live/live_menu.h"

namespace quarl::host {

using render::vk::HostAction;

void load_bindings(MenuWindow& window, const std::string& path, std::FILE* out, std::FILE* err) {
    window.apply_bindings(load_bindings_file(path, out, err));
}

void save_bindings(MenuWindow& window, MenuState state, std::FILE* out, std::FILE* err) {
    state.screen.open = false;
    // The bindings key can close the screen while it still waits for an input to bind, so that
    // wait has to end here too.
    window.cancel_capture();
    // The Escape that closed the screen must not close the window too.
    state.escape_release_wait = true;
    if (!state.bindings_dirty) return;
    // Cleared before the attempt: a failed save is not retried until the
    // bindings change again; the window keeps them for this run.
    state.bindings_dirty = false;
    save_bindings_file(state.bindings_path, state.screen.bindings, out, err);
}

void open_bindings_screen(MenuWindow& window, MenuState state) {
    state.screen.load(window.bindings());
    state.bindings_dirty = false;
    // If the screen is reopened before Escape was let go, a wait left set would make the next
    // handle_menu_keys turn Escape's closing back on with the screen open.
    state.escape_release_wait = false;
    window.set_escape_closes(false);
}

void handle_menu_keys(MenuWindow& window, MenuState state, std::FILE* out, std::FILE* err) {
    BindingsScreen& screen = state.screen;
    // With overlays present Escape stays off as a closing key even after the release.
    if (state.escape_release_wait && !window.held(HostAction::Escape)) {
        state.escape_release_wait = false;
        window.set_escape_closes(state.overlays_empty);
    }
    if (window.pressed(HostAction::F1) && state.overlays_empty) {
        if (screen.open)
            save_bindings(window, state, out, err);
        else
            open_bindings_screen(window, state);
        return;
    }
    if (!screen.open) return;
    // Every open device can be chosen: the keyboard and each gamepad.
    const u32 devices = static_cast<u32>(window.device_names().size());
    Binding binding;
    bool escaped = false;
    // Tested before the keys, so the press that ended a capture is not also taken as a move or as
    // Escape on the screen.
    if (window.take_captured_binding(&binding, &escaped)) {
        screen.accept_capture(binding, escaped);
    } else if (window.pressed(HostAction::Escape)) {
        screen.escape();
        if (!screen.open) save_bindings(window, state, out, err);
        return;
    } else if (window.pressed(HostAction::Up)) {
        screen.move(-1);
    } else if (window.pressed(HostAction::Down)) {
        screen.move(+1);
    } else if (window.pressed(HostAction::Left)) {
        screen.adjust(-1, devices);
    } else if (window.pressed(HostAction::Right)) {
        screen.adjust(+1, devices);
    } else if (window.pressed(HostAction::Return) || window.pressed(HostAction::Z)) {
        // A result of 1 closes the screen by way of save_bindings; otherwise the choice may have
        // begun a capture, which the window must then start.
        if (screen.activate() == 1) {
            save_bindings(window, state, out, err);
            return;
        }
        if (screen.capturing) window.start_capture();
    }
    if (screen.changed) {
        screen.changed = false;
        state.bindings_dirty = true;
        window.apply_bindings(screen.bindings);
    }
}

}  // namespace quarl::host
