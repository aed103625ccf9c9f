// An owned stdio handle for the image readers.
#pragma once

#include <cstdio>
#include <memory>

#include "runtime/types.h"

namespace quarl::gdrom {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Seeks to a 64-bit offset from the start and reads exactly n bytes.
inline bool read_at(std::FILE* f, u64 offset, void* out, std::size_t n) {
    if (offset > static_cast<u64>(INT64_MAX)) return false;
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, f) == n;
}

}  // namespace quarl::gdrom
