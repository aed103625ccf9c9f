// Helpers of the gdrom tests: a scratch folder per test and file writers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/gdrom/disc.h"
#include "runtime/types.h"

namespace gdrom_test {

namespace fs = std::filesystem;
using quarl::u32;
using quarl::u8;

inline fs::path fixtures() { return fs::path(GDROM_FIXTURES); }

// A file's name as a GDI or CUE sheet gives it: in double quotes, so that a
// path holding spaces stays one name.
inline std::string sheet_name(const fs::path& p) { return "\"" + p.string() + "\""; }

// The opened disc, or null with `error` set to why it did not open.
inline std::unique_ptr<quarl::gdrom::Disc> open_or_null(const fs::path& image, std::string& error) {
    auto opened = quarl::gdrom::open_disc(image);
    if (!opened) {
        error = opened.error().message;
        return nullptr;
    }
    return std::move(opened).value();
}

// A fresh folder named after the running test, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = fs::temp_directory_path() / ("quarl_gdrom_" + std::to_string(::getpid())) / name;
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_bytes(const fs::path& p, const std::vector<u8>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& p, const std::string& text) {
    write_bytes(p, std::vector<u8>(text.begin(), text.end()));
}

inline std::vector<u8> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// n sectors of `size` bytes; byte i of sector k is (k * 7 + i) & 0xFF with
// the sector number in its first two bytes.
inline std::vector<u8> sectors(u32 n, u32 size, u32 first = 0) {
    std::vector<u8> v(static_cast<std::size_t>(n) * size);
    for (u32 k = 0; k < n; ++k)
        for (u32 i = 0; i < size; ++i) v[static_cast<std::size_t>(k) * size + i] = static_cast<u8>((k + first) * 7 + i);
    return v;
}

}  // namespace gdrom_test
