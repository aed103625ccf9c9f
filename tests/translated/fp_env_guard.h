// Saves the thread's floating-point environment (rounding mode and the SSE
// control register) and puts it back, so a test that changes the host mode
// cannot leak it into the next test on the same thread.
#pragma once

#include <cfenv>
#include <xmmintrin.h>

namespace quarl::test {

class FpEnvGuard {
public:
    FpEnvGuard() : csr_(_mm_getcsr()) { std::fegetenv(&env_); }
    ~FpEnvGuard() {
        std::fesetenv(&env_);
        _mm_setcsr(csr_);
    }
    FpEnvGuard(const FpEnvGuard&) = delete;
    FpEnvGuard& operator=(const FpEnvGuard&) = delete;

private:
    std::fenv_t env_;
    unsigned csr_;
};

inline constexpr unsigned MXCSR_FTZ_DAZ = 0x8040u;

}  // namespace quarl::test
