// The input script: timed button presses that drive port A without a human,
// given with --press or in a file (--input-file) that is re-read whenever it
// changes.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/types.h"

namespace quarl::maple {
class Bus;
class Controller;
}  // namespace quarl::maple

namespace quarl::host {

enum ScriptAxis : u32 {
    kAxisNone = 0,
    kAxisRightTrigger = 1,
    kAxisLeftTrigger = 2,
    kAxisSteerLeft = 3,
    kAxisSteerRight = 4,
};

struct ScriptEvent {
    u64 start_frame = 0;
    u64 frames = 8;
    u16 buttons = 0;
    u32 axis = kAxisNone;

    bool operator==(const ScriptEvent&) const = default;
};

struct ScriptFlags {
    bool& shot;
    bool& quit;
};

std::vector<ScriptEvent> parse_press_script(ScriptFlags flags, std::string text, u64 default_frame);

// Whether an --input-file path can serve for the run: missing (it may be
// written later) or a regular file that reads. Otherwise refused with
// "--input-file <path>: " and why (not a regular file, or the system's
// message). An empty path passes.
Expected<void> check_input_file(const std::string& path);

// The per-guest-frame state and step. The entry owns one for the run.
struct InputScript {
    std::vector<ScriptEvent> script_events;
    bool shot_requested = false;
    bool quit_requested = false;
    std::string input_file_text;
    bool script_driving = false;

    std::function<void()> extensions_frame;  // every extension's on_guest_frame
    std::function<void()> shot;              // windowed run only
    std::string input_file;
    bool script_only = false;
    maple::Controller* port_a = nullptr;
    maple::Bus* bus = nullptr;
    FILE* out = stdout;

    // One guest video frame; throws StopRun on the script's quit.
    void frame(u64 frame_count);
};

}  // namespace quarl::host
