// Result codes of the presentation layer: a 32-bit value whose sign bit marks
// a failure, so success codes other than 0 (a keyed-mutex wait that timed
// out) stay apart from errors. Callers print failures as
// "<call> failed (0x%08lx)".
#pragma once

#include <string>

#include "runtime/types.h"

namespace quarl::platform::present {

using Result = s32;

inline constexpr Result kOk = 0;
// Non-failure outcomes of a keyed-mutex acquire.
inline constexpr Result kWaitAbandoned = 0x00000080;
inline constexpr Result kWaitTimeout = 0x00000102;
// Failures.
inline constexpr Result kNoInterface = static_cast<Result>(0x80004002u);
inline constexpr Result kFail = static_cast<Result>(0x80004005u);
inline constexpr Result kAccessDenied = static_cast<Result>(0x80070005u);
inline constexpr Result kOutOfMemory = static_cast<Result>(0x8007000Eu);
inline constexpr Result kInvalidArgument = static_cast<Result>(0x80070057u);
inline constexpr Result kNotFound = static_cast<Result>(0x80070490u);
inline constexpr Result kUnsupported = static_cast<Result>(0x80070032u);
// The swap chain has shown no frame yet, so it has no statistics.
inline constexpr Result kNoStatistics = static_cast<Result>(0x8007139Fu);
// The presenting side stopped answering (display connection lost, or a wait
// for a free buffer ran out).
inline constexpr Result kDeviceHung = static_cast<Result>(0x800705B4u);

inline bool failed(Result r) { return r < 0; }

// "<what> failed (0x%08lx)".
std::string failure_text(const char* what, Result r);

}  // namespace quarl::platform::present
