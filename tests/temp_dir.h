// A fresh folder of the test's own, removed with everything in it at the end.
// Tests that write files take their names inside one, never fixed names in
// the shared temporary folder: ctest runs the same test under several
// environment variants at once, and other test runs may share the machine.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quarl::test_support {

struct TempDir {
    std::filesystem::path path;

    explicit TempDir(const std::string& prefix = "quarl_test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Tests make folders unreadable or unwritable; give them back first.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

}  // namespace quarl::test_support
