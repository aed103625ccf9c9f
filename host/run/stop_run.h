// The stop signal a run hook throws to end the run, and the fixed reasons.
#pragma once

namespace quarl::host {

// Derives from nothing, so no handler of standard exceptions takes it.
struct StopRun {
    const char* reason;
};

inline constexpr const char* kReasonReturned = "returned from the entry function";
inline constexpr const char* kReasonFrameLimit = "frame limit";
inline constexpr const char* kReasonTimeLimit = "time limit";
inline constexpr const char* kReasonUnmapped = "first unmapped memory access";
inline constexpr const char* kReasonFirstTa = "first TA FIFO data";
inline constexpr const char* kReasonWindowClosed = "the window was closed";
inline constexpr const char* kReasonScriptExit = "input script requested exit";
inline constexpr const char* kReasonFault = "fault";

}  // namespace quarl::host
