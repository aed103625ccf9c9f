// On-chip SH-4 blocks that no device models. Their pages keep the guest's
// values as plain words (and are checkpointed); the cache and TLB arrays
// read as zero and ignore writes.
#pragma once

#include "runtime/mem/mmio.h"

namespace quarl::sh4 {

inline constexpr mem::PageSpan kBscPage{0xFF800000, 20};  // bus state controller
inline constexpr mem::PageSpan kUbcPage{0xFF200000, 9};   // user break controller
inline constexpr mem::PageSpan kCpgPage{0xFFC00000, 4};   // clock pulse generator
inline constexpr mem::PageSpan kRtcPage{0xFFC80000, 16};  // the on-chip real-time clock

inline constexpr u32 kCacheTlbArraysBase = 0xF0000000;
inline constexpr u32 kCacheTlbArraysEnd = 0xF8000000;  // exclusive

}  // namespace quarl::sh4
