/*
 * Checks the lookup from a code address to the loaded module that holds it, using readlink,
 * addr2line and the dynamic loader as independent witnesses. find_module returns the path and base
 * together; find_module_raw fills buffers of the caller and must agree with it. The last test uses
 * the same lookup to find which library supplies the C++ unwinder.
 */
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include "platform/module_info.h"
#include "tests/platform/addr2line.h"

namespace {

using namespace quarl;
using namespace quarl::platform;

// Never called; its address serves as a known place in the program's own code.
__attribute__((noinline)) int marker_function(int x) { return x * 3 + 1; }

u64 address_of(void* p) { return reinterpret_cast<u64>(p); }

TEST(ModuleInfo, TheProgramItself) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // readlink adds no terminating null, so the string is built from the returned length.
    EXPECT_EQ(executable_path(), std::string(buf, static_cast<std::size_t>(n)));

    // A few bytes past the entry, so the lookups must cope with an address inside a function and
    // not just at its start.
    const u64 pc = address_of(reinterpret_cast<void*>(&marker_function)) + 4;
    const ModuleInfo m = find_module(pc);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.path, executable_path());
    EXPECT_EQ(file_name_of(m.path), "test_platform");
    // The offset is the program's own address of the code.
    const std::string name = test::addr2line_function(m.path, pc - m.base);
    if (name.empty()) GTEST_SKIP() << "no addr2line";
    // The demangled name may carry a namespace and parameter list, so only a part is compared.
    EXPECT_NE(name.find("marker_function"), std::string::npos) << name;
}

TEST(ModuleInfo, ASharedLibraryAndNoModule) {
    // A function the sanitizers do not intercept.
    const u64 write_pc = address_of(dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
    ASSERT_NE(write_pc, 0u);
    const ModuleInfo libc = find_module(write_pc);
    ASSERT_TRUE(libc.found);
    EXPECT_EQ(file_name_of(libc.path), "libc.so.6");
    EXPECT_NE(libc.base, 0u);
    EXPECT_LT(libc.base, write_pc);

    auto heap = std::make_unique<u64[]>(64);
    // Null, a low address and heap memory: none lies in a loaded file.
    for (u64 pc : {u64{0}, u64{0x10}, address_of(heap.get())}) {
        SCOPED_TRACE(pc);
        EXPECT_FALSE(find_module(pc).found);
        char path[8];
        u64 base = 0;
        EXPECT_FALSE(find_module_raw(pc, path, sizeof path, base));
    }
}

TEST(ModuleInfo, RawLookupCutsThePathToItsBuffer) {
    const u64 pc = address_of(reinterpret_cast<void*>(&marker_function));
    const ModuleInfo m = find_module(pc);
    char full[PATH_MAX];
    // Room for five characters and the terminating null, hence substr(0, 5) below.
    char small[6];
    // The different starting values mean a lookup that leaves its base untouched cannot pass both
    // comparisons.
    u64 base_full = 0, base_small = 1;
    ASSERT_TRUE(find_module_raw(pc, full, sizeof full, base_full));
    ASSERT_TRUE(find_module_raw(pc, small, sizeof small, base_small));
    EXPECT_EQ(std::string(full), m.path);
    EXPECT_EQ(std::string(small), m.path.substr(0, 5));
    EXPECT_EQ(base_full, m.base);
    EXPECT_EQ(base_small, m.base);
}

TEST(ModuleInfo, FileNames) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc.so.6"},
        {"quarl", "quarl"},
        {"/a/b/", ""},
        {"", ""},
    };
    // The name is what follows the last slash: all of "quarl", nothing of "/a/b/".
    for (const auto& c : cases) EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
}

// libunwind's own library also exports the C++ unwinder's entry points;
// throws must still go through the compiler's runtime. The binding is the
// first loaded object that defines the symbol itself (the sanitizers'
// runtimes define it too, and pass the call on the same way).
int first_definition(dl_phdr_info* info, size_t, void* data) {
    auto* found = static_cast<std::string*>(data);
    // Returning 0 continues the walk, so once a name is found the later objects must be passed
    // over here. The main program is listed with an empty name.
    if (!found->empty() || !info->dlpi_name || !*info->dlpi_name) return 0;
    const std::string name = file_name_of(info->dlpi_name);
    if (name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0) return 0;
    // RTLD_NOLOAD gives a handle only for an object already loaded, so the check does not change
    // what it examines.
    void* handle = dlopen(info->dlpi_name, RTLD_NOLOAD | RTLD_LAZY);
    if (!handle) return 0;
    void* sym = dlsym(handle, "_Unwind_RaiseException");
    // dlsym on a handle searches the object's dependencies too. A library that merely links to the
    // unwinder yields an address in another module, and the path comparison rejects it.
    if (sym && find_module(address_of(sym)).path == info->dlpi_name) *found = name;
    // Gives back the reference that dlopen took.
    dlclose(handle);
    return 0;
}

TEST(ModuleInfo, CppThrowsStayWithTheCompilerRuntime) {
    std::string binder;
    dl_iterate_phdr(first_definition, &binder);
    // If no definition was found, binder is empty and this fails as well.
    EXPECT_EQ(binder.rfind("libgcc_s", 0), 0u) << binder;
}

}  // namespace
