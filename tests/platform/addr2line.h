// Names the function at an offset of a module with binutils' addr2line, an
// independent reader of the debug information.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/types.h"
#include "tests/run_program.h"

namespace quarl::test {

// The function name addr2line gives for offset in file ("??" when none);
// empty when addr2line cannot be run.
inline std::string addr2line_function(const std::string& file, u64 offset) {
#ifdef QUARL_ADDR2LINE
    char at[32];
    std::snprintf(at, sizeof at, "0x%llx", static_cast<unsigned long long>(offset));
    const test_support::RunResult r = test_support::run_program({QUARL_ADDR2LINE, "-f", "-C", "-e", file, at});
    if (r.status != 0) return {};
    std::string name = r.out.substr(0, r.out.find('\n'));
    while (!name.empty() && name.back() == '\r') name.pop_back();
    return name;
#else
    (void)file;
    (void)offset;
    return {};
#endif
}

}  // namespace quarl::test
