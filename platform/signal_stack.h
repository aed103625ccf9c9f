// Alternate signal stacks. They are per thread: a thread without one cannot
// report its own stack overflow, because the crash handler would need the
// very stack that ran out.
#pragma once

#include <cstddef>

namespace quarl::platform {

inline constexpr std::size_t kSignalStackBytes = 256 * 1024;

// Gives the calling thread an alternate signal stack (with a guard page
// below it) unless it has one; it is released when the thread ends. False
// when the memory cannot be had.
bool ensure_signal_stack();

}  // namespace quarl::platform
