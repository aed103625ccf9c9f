// On-screen text for CPU pictures of R8G8B8A8 pixels (red in the lowest byte,
// alpha in the highest): a 5 x 7 dot font and an alpha-blended rectangle fill.
#pragma once

#include <array>
#include <string_view>

#include "runtime/types.h"

namespace quarl::host {

struct TextStyle {
    u32 colour = 0xFFFFFFFF;
    u32 background = 0;  // 0 = none
    u32 scale = 1;       // pixels per font dot
};

struct Glyph {
    char character;
    std::array<u8, 7> rows;  // top row first; bit 4 is the leftmost dot
};

inline constexpr std::size_t kFontGlyphs = 50;
extern const std::array<Glyph, kFontGlyphs> font_5x7;

// The glyph of c (not upper-cased), or null.
const Glyph* find_glyph(char c);

// Blends colour over the clipped rectangle: alpha 0 leaves the pixels,
// alpha 255 stores the colour, anything else mixes the colour channels and
// leaves the pixel opaque.
void fill_rect(u32* pixels, u32 stride, u32 width, u32 height, s32 x, s32 y, s32 w, s32 h, u32 colour);

// Text in capitals (lower case is upper-cased); characters without a glyph
// leave a blank cell. Cells are 6 x 8 dots.
void draw_text(u32* pixels, u32 stride, u32 width, u32 height, s32 x, s32 y, std::string_view text,
               const TextStyle& style);

u32 text_width(std::string_view text, u32 scale);
u32 text_height(u32 scale);

}  // namespace quarl::host
