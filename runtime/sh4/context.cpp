#include "runtime/sh4/context.h"

#include <cfenv>
#include <xmmintrin.h>

namespace quarl::sh4 {

namespace {
constexpr unsigned MXCSR_FTZ_DAZ = 0x8040u;  // bit 15 flush to zero, bit 6 denormals are zero
constexpr unsigned MXCSR_RC = 0x6000u;       // bits 13-14 rounding control; 11 is toward zero
constexpr unsigned short X87_RC = 0x0C00u;   // bits 10-11 of the x87 control word, same coding

// Guest code rewrites FPSCR around nearly every float sequence, mostly
// without changing the rounding or denormal mode, and writing either control
// register is slow. Reading both is cheap, so the write is skipped only when
// the thread's live state already is the wanted one; nothing is cached, so a
// mode set elsewhere (another routine, a test, a host library) is always seen.
bool host_mode_is(u16 flags) {
    const unsigned rc = (flags & 0xFFu) != 0 ? MXCSR_RC : 0u;
    const unsigned ftz = (flags >> 8) != 0 ? MXCSR_FTZ_DAZ : 0u;
    if ((_mm_getcsr() & (MXCSR_RC | MXCSR_FTZ_DAZ)) != (rc | ftz)) return false;
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return (cw & X87_RC) == ((flags & 0xFFu) != 0 ? X87_RC : 0u);
}
}  // namespace

void apply_fpscr_host_mode(u16 flags) {
    if (host_mode_is(flags)) return;
    std::fesetround((flags & 0xFFu) != 0 ? FE_TOWARDZERO : FE_TONEAREST);
    unsigned csr = _mm_getcsr();
    if ((flags >> 8) != 0) {
        csr |= MXCSR_FTZ_DAZ;
    } else {
        csr &= ~MXCSR_FTZ_DAZ;
    }
    _mm_setcsr(csr);
}

}  // namespace quarl::sh4
