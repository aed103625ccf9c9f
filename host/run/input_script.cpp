/*
 * Plays scripted input into the guest's pad. A comma-separated text is parsed into events, each
 * holding a button or an axis for a window of frames, plus shot and quit requests.
 * InputScript::frame reloads the input file when its text changes, acts on quit and shot, sets the
 * pad from the events active at that frame, and then triggers the bus. The events and the last
 * text seen persist between calls, while a scripted pad is rebuilt from neutral each time.
 */
#include "host/run/input_script.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/run/stop_run.h"
#include "platform/regular_file.h"
#include "runtime/maple/bus.h"
#include "runtime/maple/controller.h"

namespace quarl::host {
namespace {

struct Name {
    const char* name;
    u16 bit;
};
// A set bit means pressed here; frame inverts the combined value before storing it in the pad.
constexpr Name kButtons[] = {
    {"c", 0x0001},    {"b", 0x0002},     {"a", 0x0004}, {"start", 0x0008}, {"up", 0x0010}, {"down", 0x0020},
    {"left", 0x0040}, {"right", 0x0080}, {"z", 0x0100}, {"y", 0x0200},     {"x", 0x0400},
};
struct Axis {
    const char* name;
    u32 axis;
};
constexpr Axis kAxes[] = {{"rt", kAxisRightTrigger},
                          {"lt", kAxisLeftTrigger},
                          {"steer_left", kAxisSteerLeft},
                          {"steer_right", kAxisSteerRight}};

void parse_item(const std::string& item, ScriptFlags flags, u64 default_frame, std::vector<ScriptEvent>& out) {
    if (item == "shot") {
        flags.shot = true;
        return;
    }
    if (item == "quit") {
        flags.quit = true;
        return;
    }
    const auto at = item.find('@');
    if (at == std::string::npos) return;
    const std::string name = item.substr(0, at);
    const char* rest = item.c_str() + at + 1;
    // "a@120:4" holds a for frames 120 to 123. Parsing stops at the colon by itself. A missing or
    // zero start means default_frame, so "a@" with default 500 covers 500 to 507.
    u64 start = std::strtoull(rest, nullptr, 0);
    if (start == 0) start = default_frame;
    u64 count = 8;
    if (const char* colon = std::strchr(rest, ':')) count = std::strtoull(colon + 1, nullptr, 0);
    for (const Name& b : kButtons) {
        if (name == b.name) {
            out.push_back({start, count, b.bit, kAxisNone});
            return;
        }
    }
    for (const Axis& a : kAxes) {
        if (name == a.name) {
            out.push_back({start, count, 0, a.axis});
            return;
        }
    }
}

// The whole text of a regular file; false when the path names anything else
// (a FIFO would block the open) or the file cannot be opened or read, with
// errno telling why.
bool read_script_file(const std::string& path, std::string& text) {
    if (platform::path_kind(path.c_str()) != platform::PathKind::regular) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    text.clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // fclose may change errno, so the value left by the read is saved and put back for the
    // caller's message.
    const int read_errno = errno;
    const bool ok = !std::ferror(f);
    std::fclose(f);
    errno = read_errno;
    return ok;
}

}  // namespace

Expected<void> check_input_file(const std::string& path) {
    if (path.empty()) return {};
    switch (platform::path_kind(path.c_str())) {
    case platform::PathKind::missing: return {};  // it may be written once the run is under way
    case platform::PathKind::other: return Error{"--input-file " + path + ": " + platform::kNotRegularFile};
    case platform::PathKind::regular: break;
    }
    std::string text;
    if (read_script_file(path, text)) return {};
    return Error{"--input-file " + path + ": " + std::strerror(errno)};
}

std::vector<ScriptEvent> parse_press_script(ScriptFlags flags, std::string text, u64 default_frame) {
    // Line breaks are dropped, not treated as separators, so items on different lines still need a
    // comma between them.
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == ' '; });
    std::vector<ScriptEvent> events;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        if (comma > pos) parse_item(text.substr(pos, comma - pos), flags, default_frame, events);
        pos = comma + 1;
    }
    return events;
}

void InputScript::frame(u64 frame_count) {
    if (extensions_frame) extensions_frame();

    if (!input_file.empty()) {
        std::string text;
        if (read_script_file(input_file, text)) {
            // Parsing unchanged text again would move events without a start frame forward on each
            // call. A failed read leaves the current events running.
            if (text != input_file_text) {
                input_file_text = text;
                std::vector<ScriptEvent> events =
                    parse_press_script({shot_requested, quit_requested}, text, frame_count);
                // A file holding just "shot" keeps the running events; an emptied file clears
                // them, provided no request is pending.
                if (!events.empty() || (!shot_requested && !quit_requested)) script_events = std::move(events);
                std::fprintf(out, "input script at guest frame %llu: %s\n",
                             static_cast<unsigned long long>(frame_count), text.c_str());
                std::fflush(out);
            }
        }
    }

    if (quit_requested) throw StopRun{kReasonScriptExit};
    if (shot_requested && shot) {
        shot();
        shot_requested = false;
    }

    // Expired events stay in the list, so the pad is then held at neutral with script_driving
    // false.
    if ((!script_events.empty() || script_only || !input_file.empty()) && port_a) {
        script_driving = false;
        maple::PadState& pad = port_a->pad;
        pad.right_trigger = 0;
        pad.left_trigger = 0;
        pad.stick_x = 0x80;
        pad.stick_y = 0x80;
        u16 bits = 0;
        for (const ScriptEvent& e : script_events) {
            // Testing the start first keeps the unsigned subtraction from wrapping, and
            // start_frame + frames, which a huge count could overflow, is never computed.
            if (frame_count < e.start_frame || frame_count - e.start_frame >= e.frames) continue;
            script_driving = true;
            bits |= e.buttons;
            switch (e.axis) {
            case kAxisRightTrigger: pad.right_trigger = 255; break;
            case kAxisLeftTrigger: pad.left_trigger = 255; break;
            case kAxisSteerLeft: pad.stick_x = 0; break;
            case kAxisSteerRight: pad.stick_x = 255; break;
            default: break;
            }
        }
        // A pressed button is a 0 bit in the pad: a with start is 0x000C and is stored as 0xFFF3.
        pad.buttons = static_cast<u16>(~bits);
    }

    // Comes last, so whatever it sets off finds this frame's pad state already in place.
    if (bus) bus->vblank_trigger();
}

}  // namespace quarl::host
