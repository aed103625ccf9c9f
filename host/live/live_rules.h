// The windowed run's small rules, apart from the GPU objects they steer: the
// render size, the clip rectangle and render values taken from the video
// core's registers, whether a requested scale or aspect changes anything,
// file names, the PPM writer and the capture's summary text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/types.h"

namespace quarl::host {

// Register words the windowed run reads, by byte offset from 0x005F8000.
inline constexpr u32 kRegFbWSof1 = 0x060;
inline constexpr u32 kRegFbXClip = 0x068;
inline constexpr u32 kRegFbYClip = 0x06C;
inline constexpr u32 kRegFpuShadScale = 0x074;
inline constexpr u32 kRegFpuParamCfg = 0x07C;
inline constexpr u32 kRegIspFeedCfg = 0x098;
inline constexpr u32 kRegTextControl = 0x0E4;
inline constexpr u32 kRegPalRamCtrl = 0x108;
inline constexpr u32 kRegPtAlphaRef = 0x11C;
inline constexpr u32 kRegPaletteRam = 0x1000;
inline constexpr u32 kPaletteWords = 1024;

inline u32 reg_word(const u32* regs, u32 offset) { return regs[offset >> 2]; }

struct RenderSize {
    u32 width = 0;
    u32 height = 0;
    bool operator==(const RenderSize&) const = default;
};

// A fixed --resolution times the supersample factor when both numbers are
// given; else 640 x 480 times the scale, widened by aspect / (4:3) when the
// aspect is above 0, times the supersample factor.
RenderSize render_size(u32 scale, u32 supersample, float aspect, u32 resolution_width, u32 resolution_height);

struct ClipRect {
    u32 x = 0, y = 0, width = 640, height = 480;
    bool operator==(const ClipRect&) const = default;
    // Anything but the whole 640 x 480 picture.
    bool partial() const { return x != 0 || y != 0 || width != 640 || height != 480; }
};

// FB_X_CLIP / FB_Y_CLIP: both 0 mean the whole picture; otherwise the
// inclusive ends (+1) clamped to 640 x 480, an end before its start giving
// an empty side.
ClipRect clip_from_registers(u32 fb_x_clip, u32 fb_y_clip);

// The render values the registers give.
struct RegisterRenderValues {
    float alpha_ref = 0;            // PT_ALPHA_REF & 0xFF over 255
    float shadow_scale = 0;         // FPU_SHAD_SCALE & 0xFF over 256
    bool sort_translucent = false;  // FPU_PARAM_CFG bit 21, or ISP_FEED_CFG bit 0 clear
};
RegisterRenderValues render_values_from_registers(const u32* regs);

// The texture stride of TEXT_CONTROL, in pixels.
inline u32 texture_stride(u32 text_control) { return (text_control & 0x1F) << 5; }

// A requested aspect counts when above 0 and at least 0.005 away from the
// current one; a requested scale when non-zero and different.
struct RebuildRequest {
    bool aspect_change = false;
    bool scale_change = false;
    bool any() const { return aspect_change || scale_change; }
};
RebuildRequest rebuild_request(float requested_aspect, float aspect, u32 requested_scale, u32 scale);

// "screenshot-%03u.ppm" and the like: at least three digits, more when needed.
std::string numbered_name(const char* format, u32 n);

// Writes a binary PPM of width x height from RGBA8 pixels (alpha dropped).
// Nothing is written, and the result is false, when fewer than width x
// height pixels are available (the header never promises pixels that are
// not there) or the file cannot be written whole (a partial file is
// removed); either says why on err.
bool write_rgba_ppm(const std::string& path, const u32* pixels, std::size_t available, u32 width, u32 height,
                    FILE* err = stderr);
// The same from packed R, G, B rows.
bool write_rgb_ppm(const std::string& path, const std::vector<u8>& rgb, u32 width, u32 height, FILE* err = stderr);

// The six lines of a capture's text file.
struct CaptureSummary {
    u64 guest_frame = 0, presented = 0;
    u64 renders = 0, backgrounds = 0, written_back = 0;
    u32 textures_created = 0, textures_failed = 0, textures_invalidated = 0;
    std::string display;  // the shown picture's description
    bool from_renderer = false;
    std::size_t parameter_words = 0;
};
std::string capture_summary_text(const CaptureSummary& summary);

}  // namespace quarl::host
