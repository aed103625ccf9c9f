// Names the function at an offset of a module with binutils' addr2line, an
// independent reader of the debug information.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/types.h"

namespace quarl::test {

// The function name addr2line gives for offset in file ("??" when none);
// empty when addr2line cannot be run.
inline std::string addr2line_function(const std::string& file, u64 offset) {
#ifdef QUARL_ADDR2LINE
    char cmd[4200];
    std::snprintf(cmd, sizeof cmd, "%s -f -C -e '%s' 0x%llx", QUARL_ADDR2LINE, file.c_str(),
                  static_cast<unsigned long long>(offset));
    FILE* p = popen(cmd, "r");
    if (!p) return {};
    char line[1024] = {};
    std::string name;
    if (std::fgets(line, sizeof line, p)) name = line;
    pclose(p);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
#else
    (void)file;
    (void)offset;
    return {};
#endif
}

}  // namespace quarl::test
