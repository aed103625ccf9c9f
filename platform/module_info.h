// Which loaded module (the program or a shared library) holds a code
// address, and where the program's file is.
#pragma once

#include <string>

#include "runtime/types.h"

namespace quarl::platform {

struct ModuleInfo {
    bool found = false;
    // The module's load bias: address − base is the module's own (ELF
    // virtual) address, which addr2line takes.
    u64 base = 0;
    std::string path;  // full path; the program's from /proc/self/exe
};

ModuleInfo find_module(u64 address);

// The module's file name: what follows the last '/' (all of it without one).
std::string file_name_of(const std::string& path);

// The running program's full path (/proc/self/exe), read once; empty when
// it cannot be read.
const std::string& executable_path();

// Signal-safe variant for the crash report: the module's full path into
// out (NUL-terminated, cut to size) and its base; false when no module
// holds the address. The program's path comes from executable_path(),
// which must have been read before (executable_path() once at start-up).
bool find_module_raw(u64 address, char* out, std::size_t size, u64& base);

}  // namespace quarl::platform
