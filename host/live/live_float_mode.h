// The host's own floating-point mode for the windowed run's work on the game
// thread. Translated code leaves the thread in the guest's FPSCR mode (at
// reset: rounding toward zero), which would otherwise reach the renderer's
// vertex data, the render size, the pacing arithmetic and every printed
// figure. The guard sets round-to-nearest without flush-to-zero and puts the
// guest's mode back when it ends, also when a stop signal passes through.
#pragma once

#include <xmmintrin.h>

namespace quarl::host {

class HostFloatMode {
public:
    HostFloatMode() : csr_(_mm_getcsr()) {
        __asm__ volatile("fnstcw %0" : "=m"(cw_));
        const unsigned csr = csr_ & ~(kSseRounding | kSseFlushToZero);
        if (csr != csr_) _mm_setcsr(csr);
        const unsigned short cw = static_cast<unsigned short>(cw_ & ~kX87Rounding);
        if (cw != cw_) __asm__ volatile("fldcw %0" : : "m"(cw));
    }
    ~HostFloatMode() {
        if (_mm_getcsr() != csr_) _mm_setcsr(csr_);
        unsigned short cw;
        __asm__ volatile("fnstcw %0" : "=m"(cw));
        if (cw != cw_) __asm__ volatile("fldcw %0" : : "m"(cw_));
    }
    HostFloatMode(const HostFloatMode&) = delete;
    HostFloatMode& operator=(const HostFloatMode&) = delete;

private:
    static constexpr unsigned kSseRounding = 0x6000u;     // MXCSR bits 13-14
    static constexpr unsigned kSseFlushToZero = 0x8040u;  // FTZ and DAZ
    static constexpr unsigned short kX87Rounding = 0x0C00u;
    unsigned csr_;
    unsigned short cw_ = 0;
};

}  // namespace quarl::host
