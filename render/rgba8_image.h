// The CPU-side image of the video subsystem: what the PNG codec reads and
// writes, and what texture packs, dumps and the vehicle pack hold.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/types.h"

namespace quarl::render {

// Row-major from the top row; each pixel an RGBA8 word with red in bits 0-7,
// green 8-15, blue 16-23 and alpha 24-31. Empty: 0 x 0 and no pixels.
struct Rgba8Image {
    u32 width = 0;
    u32 height = 0;
    std::vector<uint32_t> pixels;

    bool empty() const { return pixels.empty(); }
    void clear() {
        width = 0;
        height = 0;
        pixels.clear();
        pixels.shrink_to_fit();
    }
    bool operator==(const Rgba8Image&) const = default;
};

}  // namespace quarl::render
