// Pages of the system bus whose registers no device models: the guest's
// values are kept as plain words (and checkpointed), nothing more.
#pragma once

#include "runtime/mem/mmio.h"

namespace quarl::holly {

inline constexpr mem::PageSpan kPage6940{0x005F6940, 8};  // after the interrupt controller
inline constexpr mem::PageSpan kG1Page{0x005F7400, 64};   // the G1 (disc drive) interface
inline constexpr mem::PageSpan kPage7C00{0x005F7C00, 64};

}  // namespace quarl::holly
