/*
 * Draws text in a fixed 5 x 7 font into 32-bit pictures in memory, with red in the low byte and
 * alpha in the high byte. draw_text lays an optional background box, then paints each set glyph
 * bit as a scale x scale square. Both go through fill_rect, which does the clipping and blending,
 * so text may start or end outside the picture. Each character takes a cell six units wide, five
 * for the glyph and one for the gap.
 */
#include "host/live/text.h"

#include <algorithm>

namespace quarl::host {

// clang-format off
const std::array<Glyph, kFontGlyphs> font_5x7{{
    {' ', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00000}},
    {'!', {0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00000, 0b00100}},
    {'%', {0b11000, 0b11001, 0b00010, 0b00100, 0b01000, 0b10011, 0b00011}},
    {'(', {0b00010, 0b00100, 0b01000, 0b01000, 0b01000, 0b00100, 0b00010}},
    {')', {0b01000, 0b00100, 0b00010, 0b00010, 0b00010, 0b00100, 0b01000}},
    {'+', {0b00000, 0b00100, 0b00100, 0b11111, 0b00100, 0b00100, 0b00000}},
    {',', {0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b00100, 0b01000}},
    {'-', {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000}},
    {'.', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b01100}},
    {'/', {0b00000, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b00000}},
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {':', {0b00000, 0b01100, 0b01100, 0b00000, 0b01100, 0b01100, 0b00000}},
    {'<', {0b00010, 0b00100, 0b01000, 0b10000, 0b01000, 0b00100, 0b00010}},
    {'=', {0b00000, 0b00000, 0b11111, 0b00000, 0b11111, 0b00000, 0b00000}},
    {'>', {0b01000, 0b00100, 0b00010, 0b00001, 0b00010, 0b00100, 0b01000}},
    {'A', {0b01110, 0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001}},
    {'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {'C', {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'D', {0b11100, 0b10010, 0b10001, 0b10001, 0b10001, 0b10010, 0b11100}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'F', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'G', {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111}},
    {'H', {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'I', {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'J', {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'K', {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001}},
    {'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {'M', {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001}},
    {'N', {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'P', {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'Q', {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101}},
    {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {'S', {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110}},
    {'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010}},
    {'X', {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001}},
    {'Y', {0b10001, 0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100}},
    {'Z', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111}},
}};
// clang-format on

const Glyph* find_glyph(char c) {
    // A linear search is enough for so short a table. Characters without a glyph give nullptr,
    // which callers must handle.
    for (const Glyph& g : font_5x7)
        if (g.character == c) return &g;
    return nullptr;
}

// stride is counted in pixels, not bytes, and must be at least width, or clipped rows would run
// into each other.
void fill_rect(u32* pixels, u32 stride, u32 width, u32 height, s32 x, s32 y, s32 w, s32 h, u32 colour) {
    if (!pixels || w <= 0 || h <= 0) return;
    const u32 a = colour >> 24;
    // A fully transparent colour leaves the picture untouched, including its alpha.
    if (a == 0) return;
    // 64-bit edges: x + w may not fit in 32 bits.
    const s64 x0 = std::max<s64>(x, 0), y0 = std::max<s64>(y, 0);
    // Clips to the picture: x = -3 with w = 10 covers columns 0 to 6, so x0 is 0 and x1 is 7.
    const s64 x1 = std::min<s64>(s64{x} + w, width), y1 = std::min<s64>(s64{y} + h, height);
    if (x0 >= x1 || y0 >= y1) return;
    const std::size_t n = static_cast<std::size_t>(x1 - x0);
    for (s64 row = y0; row < y1; ++row) {
        // The factors are widened before multiplying so that the offset into a large picture is
        // not computed in 32 bits.
        u32* p = pixels + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(x0);
        if (a == 255) {
            std::fill(p, p + n, colour);
            continue;
        }
        const u32 inv = 255 - a;
        // Adding 127 makes the division by 255 round to nearest. Red 255 at alpha 192 over red 100
        // gives (6300 + 48960 + 127) / 255 = 217, where plain truncation would give 216. The
        // source share is worked out before the pixel loop because it is the same for each pixel.
        const u32 sr = (colour & 0xFF) * a + 127, sg = ((colour >> 8) & 0xFF) * a + 127,
                  sb = ((colour >> 16) & 0xFF) * a + 127;
        for (std::size_t i = 0; i < n; ++i) {
            const u32 d = p[i];
            const u32 r = ((d & 0xFF) * inv + sr) / 255;
            const u32 g = (((d >> 8) & 0xFF) * inv + sg) / 255;
            const u32 b = (((d >> 16) & 0xFF) * inv + sb) / 255;
            // The result is made opaque whatever alpha the destination had.
            p[i] = 0xFF000000u | (b << 16) | (g << 8) | r;
        }
    }
}

void draw_text(u32* pixels, u32 stride, u32 width, u32 height, s32 x, s32 y, std::string_view text,
               const TextStyle& style) {
    if (!pixels || style.scale == 0 || text.empty()) return;
    // The cap keeps the products below, such as 9 * s, within 32 bits for any requested scale.
    const s32 s = static_cast<s32>(std::min<u32>(style.scale, 1u << 20));
    if (style.background != 0) {
        // One unit of margin on the left plus six per character, whose last gap column serves as
        // the right margin. Two characters at scale 2 give 2 + 24 = 26 pixels. The height of 9
        // units is the seven glyph rows with one above and one below.
        const s64 w = s + s64{6} * s * static_cast<s64>(text.size());
        fill_rect(pixels, stride, width, height, x - s, y - s, static_cast<s32>(std::min<s64>(w, INT32_MAX)), 9 * s,
                  style.background);
    }
    // Kept in 64 bits so that a long string at a large scale cannot overflow the pen position.
    s64 cx = x;
    for (char c : text) {
        // The pen only moves right, so nothing later can be visible. Characters left of the
        // picture are not skipped here; fill_rect clips them away.
        if (cx >= s64{width}) break;  // the rest is off the picture
        // The table holds capitals only, so lower-case letters are drawn as capitals.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // A character without a glyph, such as '?', draws nothing but still advances the pen,
        // leaving a blank cell.
        if (const Glyph* g = find_glyph(c)) {
            // Bit 4 is the leftmost column, so 0x10 >> col walks from left to right. The squares
            // do not overlap, so a translucent colour is blended once per pixel.
            for (s32 r = 0; r < 7; ++r)
                for (s32 col = 0; col < 5; ++col)
                    if (g->rows[static_cast<std::size_t>(r)] & (0x10 >> col))
                        fill_rect(pixels, stride, width, height, static_cast<s32>(cx + col * s), y + r * s, s, s,
                                  style.colour);
        }
        cx += 6 * s;
    }
}

// Counts whole cells, including the gap after the last character: five characters at scale 2 give
// 60. The background box is one scale unit wider.
u32 text_width(std::string_view text, u32 scale) { return 6 * scale * static_cast<u32>(text.size()); }
// Seven glyph rows and one of spacing, a unit less than the height of the background box.
u32 text_height(u32 scale) { return 8 * scale; }

}  // namespace quarl::host
