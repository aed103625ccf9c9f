// The aspect state the port layer keeps for the whole program, and the two
// functions that decide whether the view is wider than 4:3 and how wide.
#pragma once

#include <string>

namespace torvane {

inline constexpr float kAspect4x3 = 4.0f / 3.0f;
inline constexpr float kAspect16x9 = 16.0f / 9.0f;
// Aspects up to this count as 4:3.
inline constexpr float kAspectNear4x3 = 1.3433334f;

extern float current_aspect;  // the aspect in effect; 4/3 at start
extern float forced_aspect;   // fixed by --aspect W:H for this run; 0 when none
extern std::string port_version;
void set_port_version(const char* text);  // null stores the empty text

// Whether the wider view is in effect (settings "aspect" and "widescreen").
bool aspect_expanded();
// The forced aspect, else the window's, else 16:9, clamped to 4/3 .. the
// title's maximum.
float effective_aspect(float window_aspect);

}  // namespace torvane
