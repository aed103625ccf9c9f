/*
 * Turns PowerVR2 framebuffer registers into a view (address, size, line gap and pixel format) and
 * copies pixels between that view and RGBA8 pictures. Either register reader fills the view;
 * decode and write_back then walk it line by line with the same stride. Both check the whole span
 * against video memory before touching a pixel, so a view built from odd register values is
 * refused there, not while it is being read. Bytes per pixel follow from the format, which must
 * therefore be set before strides are worked out.
 */
#include "render/framebuffer_view.h"

#include <cstdio>
#include <limits>

namespace quarl::render {

namespace {

// Indexed by FramebufferFormat, so the order must match the enum.
constexpr const char* kFormatNames[] = {"RGB555", "RGB565", "RGB888", "ARGB8888", "ARGB4444"};

u32 reg(const u32* registers, u32 offset) { return registers[offset / 4]; }

// Built from single bytes, so the result depends on neither the host's byte order nor the
// alignment of `p`.
u16 load16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

void store16(u8* p, u32 value) {
    p[0] = static_cast<u8>(value);
    p[1] = static_cast<u8>(value >> 8);
}

u32 rgba(u32 r, u32 g, u32 b) { return r | (g << 8) | (b << 16) | 0xFF000000u; }

// The view's span plus its address must fit in video memory; the products
// are taken wide so that a nonsense size cannot wrap into range.
bool fits(const FramebufferView& view, u64 vram_size) {
    // 32-bit sizes can reach about 2^67 bytes, beyond 64 bits. The gap after the last line counts
    // as well, so a view is refused if that gap alone passes the end.
    const unsigned __int128 end = static_cast<unsigned __int128>(view.height) *
                                      (static_cast<u64>(view.width) + view.stride_extra) * view.bytes_per_pixel() +
                                  view.address;
    return end <= vram_size;
}

}  // namespace

bool FramebufferView::from_display_registers(const u32* registers, FramebufferView& view) {
    view = FramebufferView{};
    const u32 ctrl = reg(registers, kFbRCtrl);
    const u32 size = reg(registers, kFbRSize);
    view.display_on = (ctrl & 1) != 0;
    // Two bits, so ARGB4444 cannot come from the display registers.
    view.format = (ctrl >> 2) & 3;
    view.concat = (ctrl >> 4) & 7;
    view.address = reg(registers, kFbRSof1) & 0xFFFFFF;

    // Line length and modulus in 16-bit units; a modulus of 1 means no gap.
    const u32 modulus = (size >> 20) & 0x3FF;
    // The field counts 32-bit words less one: 319 gives 640 units, which is 640 pixels at 16 bits.
    // For RGB888, 479 gives 960 units, or 1920 bytes, and 2 x 960 / 3 = 640 pixels.
    const u32 line_units = ((size & 0x3FF) + 1) * 2;
    const u32 gap_units = modulus != 0 ? (modulus - 1) * 2 : 0;
    switch (view.format) {
    case kFramebufferRgb888:
        view.width = 2 * line_units / 3;
        view.stride_extra = 2 * gap_units / 3;
        break;
    case kFramebufferArgb8888:
        view.width = line_units / 2;
        view.stride_extra = gap_units / 2;
        break;
    default:
        view.width = line_units;
        view.stride_extra = gap_units;
        break;
    }
    view.height = ((size >> 10) & 0x3FF) + 1;
    // Only an interlaced display shows both fields' lines.
    if ((ctrl & (1u << 23)) == 0 && view.height > 240) view.height = 240;
    // In practice the width decides: a 16-bit line can come out as 2048 pixels, while the height
    // field cannot exceed 1024.
    return view.width >= 1 && view.width <= 1024 && view.height <= 1024;
}

bool FramebufferView::from_write_registers(const u32* registers, u32 default_width, u32 default_height,
                                           FramebufferView& view) {
    view = FramebufferView{};
    view.width = default_width;
    view.height = default_height;
    const u32 x_clip_end = (reg(registers, kFbXClip) >> 16) & 0x7FF;
    const u32 y_clip_end = (reg(registers, kFbYClip) >> 16) & 0x3FF;
    // The clip ends are inclusive, so 639 and 479 mean 640x480. If either is 0, both defaults
    // stay.
    if (x_clip_end != 0 && y_clip_end != 0) {
        view.width = x_clip_end + 1;
        view.height = y_clip_end + 1;
    }
    const u32 pack = reg(registers, kFbWCtrl) & 7;
    if (view.width == 0 || view.height == 0 || pack == 7) return false;
    // Pack modes are numbered differently from FramebufferFormat: mode 2 is ARGB4444 here, while
    // format 2 is RGB888. Modes 0 and 3 share a layout, as do 5 and 6.
    static constexpr u32 kPackFormats[7] = {kFramebufferRgb555,  kFramebufferRgb565, kFramebufferArgb4444,
                                            kFramebufferRgb555,  kFramebufferRgb888, kFramebufferArgb8888,
                                            kFramebufferArgb8888};
    view.format = kPackFormats[pack];
    view.address = reg(registers, kFbWSof1) & 0xFFFFFF;
    view.display_on = true;
    // The register counts units of 8 bytes: 160 gives 1280 bytes, or 640 pixels at 16 bits,
    // leaving a gap of 320 for a 320-pixel view. A stride shorter than the line gives no gap.
    const u32 stride_bytes = (reg(registers, kFbWLinestride) & 0x1FF) * 8;
    const u32 stride_pixels = stride_bytes / view.bytes_per_pixel();
    view.stride_extra = stride_pixels > view.width ? stride_pixels - view.width : 0;
    return true;
}

u32 FramebufferView::bytes_per_pixel() const {
    switch (format) {
    case kFramebufferRgb888: return 3;
    case kFramebufferArgb8888: return 4;
    default: return 2;
    }
}

u64 FramebufferView::byte_span() const {
    const unsigned __int128 span =
        static_cast<unsigned __int128>(height) * (static_cast<u64>(width) + stride_extra) * bytes_per_pixel();
    // Saturates instead of wrapping, so an absurd size still compares as too large.
    return span > std::numeric_limits<u64>::max() ? std::numeric_limits<u64>::max() : static_cast<u64>(span);
}

bool FramebufferView::decode(const u8* vram, u64 vram_size, std::vector<u32>& picture) const {
    // Checked before `picture` is resized, which is what leaves it unchanged on failure.
    if (vram == nullptr || !fits(*this, vram_size)) return false;
    picture.assign(static_cast<size_t>(width) * height, 0);
    const u32 bpp = bytes_per_pixel();
    const u64 stride = (static_cast<u64>(width) + stride_extra) * bpp;
    for (u32 y = 0; y < height; ++y) {
        const u8* line = vram + address + y * stride;
        u32* out = picture.data() + static_cast<size_t>(y) * width;
        for (u32 x = 0; x < width; ++x) {
            const u8* p = line + static_cast<u64>(x) * bpp;
            switch (format) {
            case kFramebufferRgb555: {
                const u32 v = load16(p);
                // Five bits shifted up leave three low bits for `concat`: 31 becomes 248 with
                // concat 0 and 255 with concat 7. Bit 15 is ignored.
                out[x] = rgba(((v >> 10) & 31) << 3 | concat, ((v >> 5) & 31) << 3 | concat, (v & 31) << 3 | concat);
                break;
            }
            case kFramebufferRgb888:
            case kFramebufferArgb8888: out[x] = rgba(p[2], p[1], p[0]); break;
            case kFramebufferArgb4444: {
                const u32 v = load16(p);
                // Multiplying by 17 repeats the four bits, so 15 gives 255 and 8 gives 136.
                out[x] = rgba(((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17);
                break;
            }
            default: {  // RGB565
                const u32 v = load16(p);
                // Green has six bits and lacks just two, so it takes the upper two bits of
                // `concat`.
                out[x] = rgba((v >> 11) << 3 | concat, ((v >> 5) & 63) << 2 | (concat >> 1), (v & 31) << 3 | concat);
                break;
            }
            }
        }
    }
    return true;
}

// Pixels outside the view's lines, including the gaps, keep their contents. The picture's alpha is
// not read: formats with alpha are stored opaque.
bool FramebufferView::write_back(const u32* picture, u32 picture_width, u32 picture_height, u8* vram,
                                 u64 vram_size) const {
    if (picture == nullptr || vram == nullptr || picture_width == 0 || picture_height == 0 || !fits(*this, vram_size))
        return false;
    const u32 bpp = bytes_per_pixel();
    const u64 stride = (static_cast<u64>(width) + stride_extra) * bpp;
    for (u32 y = 0; y < height; ++y) {
        const u64 sy = picture_height == height ? y : static_cast<u64>(y) * picture_height / height;
        const u32* row = picture + sy * picture_width;
        u8* line = vram + address + y * stride;
        for (u32 x = 0; x < width; ++x) {
            const u64 sx = picture_width == width ? x : static_cast<u64>(x) * picture_width / width;
            const u32 c = row[sx];
            const u32 r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
            u8* p = line + static_cast<u64>(x) * bpp;
            switch (format) {
            // Low bits are dropped without rounding, so 255 is stored as 31 and decodes as 248
            // when `concat` is 0.
            case kFramebufferRgb555: store16(p, (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)); break;
            case kFramebufferRgb888:
                p[0] = static_cast<u8>(b);
                p[1] = static_cast<u8>(g);
                p[2] = static_cast<u8>(r);
                break;
            case kFramebufferArgb8888:
                p[0] = static_cast<u8>(b);
                p[1] = static_cast<u8>(g);
                p[2] = static_cast<u8>(r);
                p[3] = 0xFF;
                break;
            case kFramebufferArgb4444: store16(p, 0xF000 | (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4)); break;
            default:  // RGB565
                store16(p, (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
                break;
            }
        }
    }
    return true;
}

std::string FramebufferView::describe() const {
    const char* name = format < 5 ? kFormatNames[format] : kFormatNames[0];
    char text[128];
    // snprintf limits the text to the local buffer, and the return copies it into the string.
    std::snprintf(text, sizeof text, "%ux%u %s at 0x%06x, stride +%u%s", width, height, name, address, stride_extra,
                  display_on ? "" : " (display off)");
    return text;
}

}  // namespace quarl::render
