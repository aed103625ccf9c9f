/*
 * Finds the loaded module that holds an address by asking the dynamic linker. Both finders go
 * through lookup() and put executable_path() in place of an empty name. That path is read at the
 * first call and then kept in a static, so later calls only return it.
 */
#include "platform/module_info.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace quarl::platform {

namespace {

// The program's own link map entry has an empty name.
bool lookup(u64 address, const char*& name, u64& base) {
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map)
        return false;
    base = static_cast<u64>(map->l_addr);
    name = map->l_name;
    return true;
}

}  // namespace

const std::string& executable_path() {
    static const std::string path = [] {
        char buf[PATH_MAX];
        // readlink writes no terminator, so the string is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }();
    return path;
}

ModuleInfo find_module(u64 address) {
    ModuleInfo m;
    const char* name = nullptr;
    if (!lookup(address, name, m.base)) return m;
    m.found = true;
    m.path = name && *name ? std::string(name) : executable_path();
    return m;
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool find_module_raw(u64 address, char* out, std::size_t size, u64& base) {
    const char* name = nullptr;
    if (!lookup(address, name, base)) return false;
    const char* path = name && *name ? name : executable_path().c_str();
    if (size) {
        std::size_t n = std::strlen(path);
        // Leaves room for the terminator: with size 8, a path of 10 characters keeps its first 7.
        if (n >= size) n = size - 1;
        std::memcpy(out, path, n);
        out[n] = 0;
    }
    return true;
}

}  // namespace quarl::platform
