#include "runtime/sh4/context.h"

#include <cfenv>
#include <xmmintrin.h>

namespace quarl::sh4 {

namespace {
constexpr unsigned MXCSR_FTZ_DAZ = 0x8040u;  // bit 15 flush to zero, bit 6 denormals are zero
}

void apply_fpscr_host_mode(u16 flags) {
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
