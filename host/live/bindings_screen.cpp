/*
 * Keeps the state of the bindings panel and draws it. Moving, adjusting and activating rows
 * changes only the screen's own copy of the set and raises `changed`; handing the result on is
 * left to the caller. Binding an input takes two steps: activate() on a control row starts a
 * capture, which freezes the other row actions, and accept_capture() or escape() ends it. draw()
 * asks row_label() and row_value() for its text, so the picture follows the same state.
 */
#include "host/live/bindings_screen.h"

#include <algorithm>

#include "host/live/text.h"

namespace quarl::host {
namespace {

// Device 0 is the keyboard; every other index shares the one gamepad array, so pads 1 and 2 edit
// the same bindings.
BindingArray& first_slots(Bindings& b, u32 device) { return device == 0 ? b.keyboard : b.gamepad; }
BindingArray& second_slots(Bindings& b, u32 device) { return device == 0 ? b.keyboard_second : b.gamepad_second; }
const BindingArray& first_slots(const Bindings& b, u32 device) { return device == 0 ? b.keyboard : b.gamepad; }

// Rows 3 to 17, which map to slots 0 to 14 once kFirstControlRow is subtracted. Check this before
// indexing a slot array by row.
bool is_control_row(u32 row) { return row >= BindingsScreen::kFirstControlRow && row < BindingsScreen::kResetRow; }

}  // namespace

void BindingsScreen::load(const Bindings& set) {
    bindings = set;
    open = true;
    capturing = false;
    changed = false;
    // `device` is not reset, so the screen comes back on the device chosen last.
    row = kFirstControlRow;
}

void BindingsScreen::move(s32 delta) {
    if (capturing) return;
    const s32 n = static_cast<s32>(kRows);
    // Reducing delta first keeps the sum small, and adding n keeps it from going negative: row 0
    // with delta -1 gives (0 - 1 + 20) % 20 = 19.
    row = static_cast<u32>((static_cast<s32>(row) + (delta % n) + n) % n);
}

void BindingsScreen::adjust(s32 delta, u32 device_count) {
    if (capturing || delta == 0) return;
    if (row == 0) {
        const s64 n = device_count < 2 ? 1 : device_count;
        // Also brings back an index beyond the present count: device 3 with n = 2 and delta 1
        // gives 6 % 2 = 0.
        device = static_cast<u32>((s64{device} + n + (delta % n)) % n);
    } else if (row == 1) {
        // Steps of 5 in 64 bits, so a large delta cannot overflow before the clamp: 88 + 5 = 93
        // ends as 90.
        bindings.deadzone = static_cast<s32>(std::clamp<s64>(s64{bindings.deadzone} + s64{5} * delta, 0, 90));
        changed = true;
    } else if (row == 2) {
        // Either direction toggles; the size of delta does not matter.
        bindings.trigger_ramp = !bindings.trigger_ramp;
        changed = true;
    }
}

int BindingsScreen::activate() {
    if (capturing) return 0;
    // `open` stays set here; the result only asks the caller to close.
    if (row == kCloseRow) return 1;
    if (row == kResetRow) {
        const Bindings d = Bindings::defaults();
        // Only the chosen device's two arrays go back to defaults; dead zone and trigger ramp are
        // kept.
        first_slots(bindings, device) = first_slots(d, device);
        second_slots(bindings, device) = device == 0 ? d.keyboard_second : d.gamepad_second;
        changed = true;
        return 2;
    }
    if (row == 2) {
        bindings.trigger_ramp = !bindings.trigger_ramp;
        changed = true;
        return 2;
    }
    if (is_control_row(row)) capturing = true;
    return 0;
}

void BindingsScreen::accept_capture(const Binding& binding, bool escaped) {
    if (!capturing) return;
    // Cleared before the checks below, so an escaped capture ends too.
    capturing = false;
    if (escaped || !is_control_row(row)) return;
    // One input drives at most one control of a device through this screen.
    BindingArray& first = first_slots(bindings, device);
    BindingArray& second = second_slots(bindings, device);
    // The sweep must precede the assignment, or it would erase the new binding as well. An input
    // held by slot 2 and now bound to slot 0 leaves slot 2 empty.
    for (std::size_t i = 0; i < kControlCount; ++i) {
        if (first[i] == binding) first[i] = Binding{};
        if (second[i] == binding) second[i] = Binding{};
    }
    first[row - kFirstControlRow] = binding;
    changed = true;
}

void BindingsScreen::escape() {
    if (capturing)
        capturing = false;
    else
        open = false;
}

std::string BindingsScreen::row_label(u32 index) const {
    switch (index) {
    case 0: return "DEVICE";
    case 1: return "DEAD ZONE";
    case 2: return "TRIGGER RAMP";
    case kResetRow: return "RESET THIS DEVICE";
    case kCloseRow: return "CLOSE";
    default: return is_control_row(index) ? control_label(index - kFirstControlRow) : "";
    }
}

std::string BindingsScreen::row_value(u32 index, const std::vector<std::string>& device_names) const {
    switch (index) {
    case 0: return "< " + (device < device_names.size() ? device_names[device] : std::string("KEYBOARD")) + " >";
    case 1: return "< " + std::to_string(bindings.deadzone) + "% >";
    case 2: return bindings.trigger_ramp ? "< ON >" : "< OFF >";
    default:
        if (!is_control_row(index)) return "";
        if (capturing && row == index) return "PRESS ANY INPUT";
        // Only the first slots are shown; a second binding has no text here.
        return first_slots(bindings, device)[index - kFirstControlRow].display_text();
    }
}

void BindingsScreen::draw(u32* pixels, u32 stride, u32 width, u32 height,
                          const std::vector<std::string>& device_names) const {
    if (!open || !pixels || width == 0 || height == 0) return;
    const s32 W = static_cast<s32>(std::min<u32>(width, 1u << 24));
    const s32 H = static_cast<s32>(std::min<u32>(height, 1u << 24));
    // The dot size that fits the 320 x 240 layout in both directions: from the
    // width alone, a wide picture grows the rows past its bottom edge.
    const s32 s = std::max(1, std::min(W / 320, H / 240));
    const s32 h = 9 * s;
    fill_rect(pixels, stride, width, height, 0, 0, W, H, kShade);

    const s32 pw = std::min(250 * s, W - 12 * s);
    // At 320 x 240 this is min(237, 228) = 228: the rows end 208 below the panel's top and the
    // hint line starts at 219.
    const s32 ph = std::min(25 * h + 12 * s, H - 12 * s);
    const s32 px = (W - pw) / 2;
    const s32 py = (H - ph) / 2;
    fill_rect(pixels, stride, width, height, px, py, pw, ph, kPanel);

    const s32 hh = h + 6 * s;
    fill_rect(pixels, stride, width, height, px, py, pw, hh, kAccent);
    const s32 q = hh / 3;
    fill_rect(pixels, stride, width, height, px + 6 * s, py + (hh - q) / 2, q, q, kPanel);
    const u32 scale = static_cast<u32>(s);
    draw_text(pixels, stride, width, height, px + 12 * s + q, py + 3 * s, "CONTROLLER", {kPanel, 0, scale});

    const s32 left = px + 6 * s;
    const s32 right = px + pw - 6 * s;
    s32 y = py + hh + 6 * s;
    // Each call moves y down one row, so the calls below must run in top-to-bottom order.
    auto draw_row = [&](u32 index) {
        const bool selected = index == row;
        if (selected) fill_rect(pixels, stride, width, height, left - 2 * s, y - s, right - left + 4 * s, h, kAccent);
        const TextStyle style{selected ? kPanel : kInk, 0, scale};
        draw_text(pixels, stride, width, height, left, y, row_label(index), style);
        const std::string value = row_value(index, device_names);
        if (!value.empty())
            draw_text(pixels, stride, width, height, right - static_cast<s32>(text_width(value, scale)), y, value,
                      style);
        y += h;
    };
    for (u32 i = 0; i < kFirstControlRow; ++i) draw_row(i);
    y += 2 * s;
    fill_rect(pixels, stride, width, height, left, y, right - left, s, kGrey);
    y += 3 * s;
    for (u32 i = kFirstControlRow; i < kResetRow; ++i) draw_row(i);
    y += 2 * s;
    draw_row(kResetRow);
    draw_row(kCloseRow);

    draw_text(pixels, stride, width, height, left, py + ph - h,
              capturing ? "PRESS AN INPUT TO BIND IT, OR ESCAPE TO CANCEL" : "ARROWS MOVE, RETURN BINDS, ESCAPE CLOSES",
              {kGrey, 0, scale});
}

}  // namespace quarl::host
