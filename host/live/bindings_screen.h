// The in-game editor of the controller bindings: a panel of 20 rows drawn
// over the picture, driven by the window's host actions. It edits a copy of
// the installed set; the front end installs each change and saves the file
// when the screen closes.
#pragma once

#include <string>
#include <vector>

#include "input/bindings.h"
#include "runtime/types.h"

namespace quarl::host {

struct BindingsScreen {
    static constexpr u32 kRows = 20;
    static constexpr u32 kFirstControlRow = 3;
    static constexpr u32 kResetRow = 18;
    static constexpr u32 kCloseRow = 19;

    static constexpr u32 kShade = 0xB4000000;
    static constexpr u32 kPanel = 0xFFFFFFFF;
    static constexpr u32 kAccent = 0xFF2D8BEE;
    static constexpr u32 kInk = 0xFF241E1C;
    static constexpr u32 kGrey = 0xFF8A8A8A;

    Bindings bindings;
    bool open = false;
    bool capturing = false;
    bool changed = false;
    u32 device = 0;  // 0 keyboard, k >= 1 the k-th open gamepad
    u32 row = 0;

    void load(const Bindings& set);
    void move(s32 delta);
    void adjust(s32 delta, u32 device_count);
    // 0 nothing for the caller, 1 close the screen, 2 the set changed.
    int activate();
    void accept_capture(const Binding& binding, bool escaped);
    void escape();
    void draw(u32* pixels, u32 stride, u32 width, u32 height, const std::vector<std::string>& device_names) const;

    // The row's label and its value text ("" for rows without one).
    std::string row_label(u32 index) const;
    std::string row_value(u32 index, const std::vector<std::string>& device_names) const;
};

}  // namespace quarl::host
