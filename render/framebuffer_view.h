// A framebuffer in guest video memory, described from the PowerVR2 display
// or write registers, and its conversion to and from RGBA8 pictures (R in
// the lowest byte, A in the highest, rows top first).
//
// decode shows a picture the title drew with the CPU (movie frames, loading
// screens) when no render produced the displayed frame; write_back stores a
// rendered picture into the guest's render-target framebuffer for titles
// that read their own frames back. Video memory is the memory map's 8 MiB
// array as it stores it, read and written at plain byte offsets:
// address + (line * (width + stride_extra) + column) * bytes per pixel,
// 16-bit pixels little-endian.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

namespace quarl::render {

enum FramebufferFormat : u32 {
    kFramebufferRgb555 = 0,
    kFramebufferRgb565 = 1,
    kFramebufferRgb888 = 2,    // 3 bytes: B, G, R
    kFramebufferArgb8888 = 3,  // 4 bytes: B, G, R, A
    kFramebufferArgb4444 = 4,
};

// Byte offsets of the registers read, in the core's register image.
inline constexpr u32 kFbRCtrl = 0x044;
inline constexpr u32 kFbWCtrl = 0x048;
inline constexpr u32 kFbWLinestride = 0x04C;
inline constexpr u32 kFbRSof1 = 0x050;
inline constexpr u32 kFbRSize = 0x05C;
inline constexpr u32 kFbWSof1 = 0x060;
inline constexpr u32 kFbXClip = 0x068;
inline constexpr u32 kFbYClip = 0x06C;

struct FramebufferView {
    u32 address = 0;       // byte offset of the first pixel in video memory
    u32 width = 640;       // pixels per line
    u32 height = 480;      // lines
    u32 stride_extra = 0;  // pixels skipped after each line
    u32 format = kFramebufferRgb565;
    u32 concat = 0;  // 0-7: put into the low bits 16-bit formats lack
    bool display_on = false;

    // The displayed framebuffer from FB_R_CTRL, FB_R_SOF1 and FB_R_SIZE of
    // `registers` (the core's register words, indexed by byte offset / 4).
    // False when the size is out of range; `view` is filled either way.
    static bool from_display_registers(const u32* registers, FramebufferView& view);
    // The render-target framebuffer from FB_W_CTRL, FB_W_LINESTRIDE,
    // FB_W_SOF1 and the X/Y clip; the clip's size wins over the defaults when
    // both of its ends are non-zero. False for an empty size or pack mode 7.
    static bool from_write_registers(const u32* registers, u32 default_width, u32 default_height,
                                     FramebufferView& view);

    // 2 for RGB555, RGB565 and ARGB4444 (and unknown formats), 3 for RGB888,
    // 4 for ARGB8888.
    u32 bytes_per_pixel() const;
    // Bytes from `address` to the end of the last line's stride.
    u64 byte_span() const;

    // width x height pixels, alpha 255. False, leaving `picture` as it was,
    // when the view reaches beyond `vram_size`.
    bool decode(const u8* vram, u64 vram_size, std::vector<u32>& picture) const;
    // Stores `picture` scaled to the view by nearest index. False, writing
    // nothing, for an empty picture or a view beyond `vram_size`.
    bool write_back(const u32* picture, u32 picture_width, u32 picture_height, u8* vram, u64 vram_size) const;
    // "640x480 RGB565 at 0x200000, stride +0 (display off)".
    std::string describe() const;
};

}  // namespace quarl::render
