/*
 * Describes a texture from its control words and converts its texels in video RAM to RGBA8.
 * TextureInfo::from_words fills the description, and top_level_offset, byte_size and decode work
 * from those fields. decode looks palette texels up as it walks the image, but first gathers
 * 16-bit texels into row-major order and hands them to convert_texels16. The palette it receives
 * must already be RGBA8, the form convert_palette produces.
 */
#include "render/texture_decode.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quarl::render {

namespace {

// Equals 8 << 7, the largest side from_words can produce, and sizes the twiddle tables.
constexpr u32 kMaxSide = 1024;

// The arguments are not masked, so each must already be within 0-255 or it spills into the next
// channel.
constexpr u32 rgba(u32 r, u32 g, u32 b, u32 a) { return r | (g << 8) | (b << 16) | (a << 24); }
// Repeating the top bits in the low ones stretches the range fully: 31 becomes 255, 16 becomes 132
// and 0 stays 0. A plain shift would stop at 248.
constexpr u32 widen5(u32 c) { return (c << 3) | (c >> 2); }
constexpr u32 widen6(u32 c) { return (c << 2) | (c >> 4); }
constexpr u32 widen4(u32 c) { return c * 17; }

// One 16-bit texel of the three direct-colour formats (also the palette
// formats 0-2); YUV422 and BUMP are handled by the caller.
inline u32 convert16(u32 format, u32 t) {
    switch (format) {
    case 0: return rgba(widen5((t >> 10) & 31), widen5((t >> 5) & 31), widen5(t & 31), (t & 0x8000) ? 255 : 0);
    case 1: return rgba(widen5((t >> 11) & 31), widen6((t >> 5) & 63), widen5(t & 31), 255);
    case 2: return rgba(widen4((t >> 8) & 15), widen4((t >> 4) & 15), widen4(t & 15), widen4((t >> 12) & 15));
    default: return 0;
    }
}

constexpr bool is_pow2(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

bool is_palette(u32 format) {
    return format == static_cast<u32>(PixelFormat::PAL4) || format == static_cast<u32>(PixelFormat::PAL8);
}

// Texels of every mip level smaller than `side`.
u64 smaller_levels(u32 side) {
    u64 s = 0;
    for (u64 c = 1; c < side; c <<= 1) s += c * c;
    return s;
}

// Per-axis contributions to the twiddled index: bit k of y goes to the next
// free index bit while 2^k < height, then bit k of x while 2^k < width.
struct TwiddleTables {
    std::array<u32, kMaxSide> x{};
    std::array<u32, kMaxSide> y{};

    TwiddleTables(u32 width, u32 height) {
        std::array<u32, 32> xbit{}, ybit{};
        u32 pos = 0;
        for (u32 k = 0; k < 31; ++k) {
            if ((1u << k) < height) ybit[k] = 1u << pos++;
            if ((1u << k) < width) xbit[k] = 1u << pos++;
        }
        fill(this->x, width, xbit);
        fill(this->y, height, ybit);
    }

    static void fill(std::array<u32, kMaxSide>& table, u32 n, const std::array<u32, 32>& bit) {
        table[0] = 0;
        // Starts at 1 because __builtin_ctz is undefined for 0. Clearing the lowest set bit gives
        // a smaller, already filled entry: 6 is built from entry 4 and bit 1.
        for (u32 i = 1; i < n; ++i) {
            // Reuse the entry without the lowest set bit.
            const u32 low = static_cast<u32>(__builtin_ctz(i));
            table[i] = table[i & (i - 1)] | bit[low];
        }
    }
};

inline u16 load16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

}  // namespace

const char* pixel_format_text(u32 format) {
    static constexpr const char* kTexts[8] = {"1555", "565", "4444", "yuv422", "bump", "pal4", "pal8", "reserved"};
    return kTexts[format & 7];
}

bool TextureInfo::from_words(u32 tcw, u32 tsp, u32 stride, TextureInfo& out) {
    const bool bit25 = (tcw >> 25) & 1;
    const bool bit26 = (tcw >> 26) & 1;
    out.address = (tcw & 0x1FFFFFu) << 3;
    out.width = 8u << ((tsp >> 3) & 7);
    out.height = 8u << (tsp & 7);
    out.format = (tcw >> 27) & 7;
    out.vq = (tcw >> 30) & 1;
    out.mipmapped = (tcw >> 31) & 1;
    out.stride_select = bit25;
    // This can be non-zero for a twiddled texture too, for instance a palette format with bit 25
    // set, so readers of the pitch also test `twiddled`.
    out.stride = (bit25 && stride != 0) ? static_cast<s32>(stride) : 0;
    // In the palette formats bits 25 and 26 belong to the palette bank number, so they must not be
    // read as layout flags there.
    out.twiddled = out.vq || is_palette(out.format) || (!bit26 && !bit25);
    switch (static_cast<PixelFormat>(out.format)) {
    // PAL4 selects one of 64 banks of 16 colours and PAL8 one of 4 banks of 256. The highest entry
    // either can reach is 1023, the last one of the palette.
    case PixelFormat::PAL4: out.palette_base = ((tcw >> 21) & 0x3F) * 16; break;
    case PixelFormat::PAL8: out.palette_base = ((tcw >> 25) & 3) * 256; break;
    default: out.palette_base = 0; break;
    }
    if (out.format == static_cast<u32>(PixelFormat::RESERVED)) return false;
    if (out.mipmapped) out.height = out.width;
    return true;
}

u32 TextureInfo::top_level_offset() const {
    if (!mipmapped) return 0;
    const u64 s = smaller_levels(width);
    u64 off;
    if (vq) {
        // One index byte covers four texels, and the 1 x 1 level still takes a whole byte. For
        // width 8, 21 / 4 + 1 = 6 bytes: 1 + 1 + 4 for the three smaller levels.
        off = s / 4 + 1;
    } else {
        switch (static_cast<PixelFormat>(format)) {
        case PixelFormat::PAL4: off = (4 * s + 12) >> 3; break;
        case PixelFormat::PAL8: off = s + 3; break;
        case PixelFormat::RESERVED: off = 0; break;
        // The chain begins with padding worth three texels before the 1 x 1 level, so a 16-bit
        // texture of width 8 has its top level at 2 * (21 + 3) = 48 bytes. The palette cases use
        // the same padding at their own texel size: 24 bytes for PAL8 and 12 for PAL4.
        default: off = 2 * (s + 3); break;
        }
    }
    return static_cast<u32>(off);
}

u32 TextureInfo::byte_size() const {
    if (format == static_cast<u32>(PixelFormat::RESERVED)) return 0;
    const u32 pitch = static_cast<u32>(stride);
    // With a pitch, the last row counts only its visible texels: 512 x 256 at pitch 640 covers 640
    // * 255 + 512 texels.
    u32 t = (pitch != 0 && !twiddled) ? pitch * (height - 1) + width : width * height;
    if (mipmapped) t = t + t / 3 + 1;
    if (vq) return t / 4 + kVqCodebookBytes;
    switch (static_cast<PixelFormat>(format)) {
    case PixelFormat::PAL4: return t / 2;
    case PixelFormat::PAL8: return t;
    default: return 2 * t;
    }
}

bool TextureInfo::decode(const u8* vram, u64 vram_size, const u32* palette, std::vector<u32>& out) const {
    out.assign(static_cast<size_t>(width) * height, 0);
    if (format == static_cast<u32>(PixelFormat::RESERVED)) return false;
    // The twiddle tables and the index bounds below rely on power-of-two
    // sides no larger than the hardware's.
    if (!is_pow2(width) || !is_pow2(height) || width > kMaxSide || height > kMaxSide) return false;
    const bool pal = is_palette(format);
    if (vram == nullptr || (pal && palette == nullptr)) return false;

    const TwiddleTables tw(width, height);
    const u64 texels = static_cast<u64>(width) * height;
    const bool pal4 = format == static_cast<u32>(PixelFormat::PAL4);

    if (vq) {
        // `m` is how many texels an 8-byte codebook entry holds at 16, 8 or 4 bits each, and
        // `shift` is its base-2 logarithm. The high part of the twiddled index selects the index
        // byte and the low part the texel inside the entry.
        const u32 m = pal4 ? 16 : (pal ? 8 : 4);
        const u32 shift = pal4 ? 4 : (pal ? 3 : 2);
        const u64 book = address;
        const u64 index_start = book + kVqCodebookBytes + (mipmapped ? smaller_levels(width) / 4 + 1 : 0);
        // Both regions are checked here because the loops below do no checking. A one-byte index
        // reaches at most 8 * 255 + 7 = 2047, so it cannot leave the codebook.
        if (book + kVqCodebookBytes > vram_size || index_start + texels / m > vram_size) return false;
        const u8* indices = vram + index_start;
        if (pal) {
            for (u32 y = 0; y < height; ++y) {
                u32* row = out.data() + static_cast<size_t>(y) * width;
                for (u32 x = 0; x < width; ++x) {
                    const u32 u = tw.x[x] | tw.y[y];
                    const u8* entry = vram + book + 8u * indices[u >> shift];
                    const u32 p = u & (m - 1);
                    u32 index;
                    if (pal4) {
                        const u8 b = entry[p / 2];
                        // The texel with the even index sits in the low nibble, the odd one in the
                        // high nibble.
                        index = (p & 1) ? (b >> 4) : (b & 15);
                    } else {
                        index = entry[p];
                    }
                    row[x] = palette[index + palette_base];
                }
            }
        } else {
            std::vector<u16> gathered(texels);
            for (u32 y = 0; y < height; ++y) {
                for (u32 x = 0; x < width; ++x) {
                    const u32 u = tw.x[x] | tw.y[y];
                    const u8* entry = vram + book + 8u * indices[u >> shift];
                    // The four texels of an entry are themselves twiddled: top left, bottom left,
                    // top right, bottom right.
                    gathered[static_cast<size_t>(y) * width + x] = load16(entry + 2 * (u & 3));
                }
            }
            convert_texels16(format, gathered, width, height, out);
        }
        return true;
    }

    const u64 off = static_cast<u64>(address) + top_level_offset();
    if (pal) {
        if (off + (pal4 ? texels / 2 : texels) > vram_size) return false;
        const u8* base = vram + off;
        for (u32 y = 0; y < height; ++y) {
            u32* row = out.data() + static_cast<size_t>(y) * width;
            for (u32 x = 0; x < width; ++x) {
                const u64 i = twiddled ? (tw.x[x] | tw.y[y]) : static_cast<u64>(y) * width + x;
                u32 index;
                if (pal4) {
                    const u8 b = base[i / 2];
                    index = (i & 1) ? (b >> 4) : (b & 15);
                } else {
                    index = base[i];
                }
                row[x] = palette[index + palette_base];
            }
        }
        return true;
    }

    const u64 pitch = (stride != 0 && !twiddled) ? static_cast<u32>(stride) : width;
    // The final row needs only `width` texels, so a strided texture may end at the edge of video
    // RAM without the rest of its pitch.
    if (off + 2 * (width + pitch * (height - 1)) > vram_size) return false;
    const u8* base = vram + off;
    // Texels are put in row order before conversion because YUV422 needs horizontal neighbours
    // together, and these are not adjacent in twiddled data.
    std::vector<u16> gathered(texels);
    for (u32 y = 0; y < height; ++y) {
        u16* row = gathered.data() + static_cast<size_t>(y) * width;
        if (twiddled) {
            for (u32 x = 0; x < width; ++x) row[x] = load16(base + 2 * static_cast<u64>(tw.x[x] | tw.y[y]));
        } else {
            const u8* src = base + 2 * pitch * y;
            for (u32 x = 0; x < width; ++x) row[x] = load16(src + 2 * x);
        }
    }
    convert_texels16(format, gathered, width, height, out);
    return true;
}

std::string TextureInfo::describe() const {
    char text[160];
    std::snprintf(text, sizeof text, "%ux%u %s%s%s%s at 0x%06x", width, height, pixel_format_text(format),
                  twiddled ? " twiddled" : " linear", vq ? " vq" : "", mipmapped ? " mipmapped" : "", address);
    return text;
}

void convert_texels16(u32 format, const std::vector<u16>& texels, u32 width, u32 height, std::vector<u32>& out) {
    const size_t count = static_cast<size_t>(width) * height;
    // Only grows the vector; a larger one keeps its size and its extra pixels.
    if (out.size() < count) out.resize(count);
    // A short input converts as far as it goes; the rest of `out` is left.
    const size_t rows = width == 0 ? 0 : std::min<size_t>(height, texels.size() / width);
    const u16* t = texels.data();
    u32* o = out.data();
    switch (static_cast<PixelFormat>(format)) {
    case PixelFormat::ARGB1555:
    case PixelFormat::RGB565:
    case PixelFormat::ARGB4444:
        // Only whole rows are converted: with width 8, an input of 20 texels yields 16 pixels.
        for (size_t i = 0; i < rows * width; ++i) o[i] = convert16(format, t[i]);
        break;
    case PixelFormat::YUV422:
        for (size_t y = 0; y < rows; ++y) {
            const u16* tr = t + y * width;
            u32* orow = o + y * width;
            // The even texel's low byte holds U and the odd one's V, shared by both, while each
            // has its own Y in the high byte. An unpaired last column is left as it was.
            for (u32 x = 0; x + 1 < width; x += 2) {
                const int u = tr[x] & 0xFF, v = tr[x + 1] & 0xFF;
                orow[x] = yuv_to_rgb(tr[x] >> 8, u, v);
                orow[x + 1] = yuv_to_rgb(tr[x + 1] >> 8, u, v);
            }
        }
        break;
    case PixelFormat::BUMP:
        // The texel value is ignored: every pixel gets red and green 128, blue and alpha 255.
        for (size_t i = 0; i < rows * width; ++i) o[i] = 0xFFFF8080u;
        break;
    default:
        for (size_t i = 0; i < rows * width; ++i) o[i] = 0;
        break;
    }
}

void convert_palette(const u32* palette_ram, u32 palette_format, u32* out) {
    if (palette_format > 3 || palette_ram == nullptr || out == nullptr) return;
    for (u32 i = 0; i < kPaletteEntries; ++i) {
        const u32 w = palette_ram[i];
        if (palette_format == 3) {
            // Swaps red and blue while alpha and green stay in place: 0xFF112233 becomes
            // 0xFF332211.
            out[i] = (w & 0xFF00FF00u) | ((w >> 16) & 0xFF) | ((w & 0xFF) << 16);
        } else {
            out[i] = convert16(palette_format, w & 0xFFFF);
        }
    }
}

u32 yuv_to_rgb(int y, int u, int v) {
    const auto clamp = [](int c) { return static_cast<u32>(c < 0 ? 0 : (c > 255 ? 255 : c)); };
    // Integer division truncates toward zero, so a shift is no substitute: for v = 127, -11 / 8 is
    // -1 but -11 >> 3 is -2. Full V overshoots, as y = 128 with v = 255 gives 302, hence the
    // clamp.
    const int r = y + (11 * (v - 128)) / 8;
    const int g = y - (11 * ((u - 128) + 2 * (v - 128))) / 32;
    const int b = y + (110 * (u - 128)) / 64;
    return rgba(clamp(r), clamp(g), clamp(b), 255);
}

}  // namespace quarl::render
