// Controller bindings: which physical inputs drive each of the console
// controller's 15 controls, and the per-user bindings.txt that keeps them.
// Physical inputs are named by SDL's own names so the file survives changes
// of SDL's numbering; resolving names to codes is the window's job.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/types.h"

namespace quarl::host {

enum class BindingKind : u32 { none = 0, key = 1, button = 2, axis = 3 };

inline constexpr std::size_t kControlCount = 15;

struct Binding {
    BindingKind kind = BindingKind::none;
    std::string name;   // scancode name, gamepad button or axis string; empty for none
    s32 direction = 1;  // +1 or -1, for axes

    // "key:NAME", "button:NAME" or "axis:NAME+" / "axis:NAME-"; false leaves out untouched.
    static bool parse(std::string_view text, Binding& out);
    std::string format() const;
    // What the bindings screen shows: "--", the name in capitals, axes with " +" or " -".
    std::string display_text() const;
    bool operator==(const Binding& other) const;
};

using BindingArray = std::array<Binding, kControlCount>;

struct Bindings {
    BindingArray keyboard;
    BindingArray keyboard_second;
    BindingArray gamepad;
    BindingArray gamepad_second;
    s32 deadzone = 20;  // percent, 0..90
    bool trigger_ramp = true;

    static Bindings defaults();
    // Starts from the defaults and applies the file text; every bad statement
    // is skipped and described by one "line N: ..." line appended to *error.
    static Bindings parse(std::string_view text, std::string* error);
    std::string write() const;

    bool operator==(const Bindings&) const = default;
};

// Name in the file ("dpad_up") and label on the bindings screen ("D-PAD UP");
// empty for an index out of range.
const char* control_name(std::size_t index);
const char* control_label(std::size_t index);

// Removes space, tab, CR, LF, VT and FF at both ends.
std::string_view trim(std::string_view text);

// The front end's use of the file. load: the defaults when the path is empty
// or the file cannot be opened (silently), or when it is not a regular file
// (with a message; never opened); otherwise the parsed file, with
// "PATH:\n<errors>" on err when there were errors and "bindings: PATH\n" on
// out, and a note on err when the file is read-only.
Bindings load_bindings_file(const std::string& path, std::FILE* out, std::FILE* err);

// save: writes a temporary file next to the target and renames it over the
// target, so a failed or interrupted save never leaves a truncated file.
// Messages: "bindings changed for this run only: no file to save them in\n"
// for an empty path, "bindings saved to PATH\n" on out, or
// "cannot write the bindings to PATH: REASON\n" on err. A read-only file, or
// one that is not a regular file, is refused. Returns whether it saved.
bool save_bindings_file(const std::string& path, const Bindings& bindings, std::FILE* out, std::FILE* err);

}  // namespace quarl::host
