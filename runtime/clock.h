// The SH-4's clock. Guest time is counted in its cycles everywhere: the
// scheduler, the devices' periods, the run limits and the report.
#pragma once

#include "runtime/types.h"

namespace quarl {

// Cycles per guest second.
inline constexpr u64 kCpuHz = 200'000'000;

}  // namespace quarl
