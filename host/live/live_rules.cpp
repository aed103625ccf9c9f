/*
 * Holds the windowed run's arithmetic and file formats apart from the window and the GPU: render
 * size, clip rectangle and render values from register words, rebuild decisions, PPM pictures and
 * the capture summary. The functions work on their arguments alone and keep no state between
 * calls. Both picture writers check that enough pixels were handed over before they share one
 * routine for the header and rows.
 */
#include "host/live/live_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "host/run/end_outputs.h"

namespace quarl::host {

// A fixed resolution counts only when both sides are nonzero, and then scale and aspect are
// ignored.
RenderSize render_size(u32 scale, u32 supersample, float aspect, u32 resolution_width, u32 resolution_height) {
    if (resolution_width != 0 && resolution_height != 0)
        return {resolution_width * supersample, resolution_height * supersample};
    const float factor = aspect > 0 ? aspect / (4.0f / 3.0f) : 1.0f;
    // The width is rounded before supersampling, so it stays a whole multiple of supersample.
    // Scale 2 at 16:9 gives 1280 * 1.3333 + 0.5, cut to 1707; with supersample 2 that is 3414 by
    // 1920.
    const u32 width = static_cast<u32>(static_cast<float>(scale * 640) * factor + 0.5f) * supersample;
    return {width, scale * supersample * 480};
}

ClipRect clip_from_registers(u32 fb_x_clip, u32 fb_y_clip) {
    // Without this, two zero registers would give a rectangle of one pixel, because the end
    // coordinates are inclusive.
    if (fb_x_clip == 0 && fb_y_clip == 0) return {};
    ClipRect r;
    r.x = std::min<u32>(fb_x_clip & 0x7FF, 640);
    r.y = std::min<u32>(fb_y_clip & 0x3FF, 480);
    // The upper half holds the last column inside the clip, hence the + 1: 0x027F0000 starts at 0
    // and ends at 639, giving a width of 640.
    const u32 x1 = std::min<u32>(((fb_x_clip >> 16) & 0x7FF) + 1, 640);
    const u32 y1 = std::min<u32>(((fb_y_clip >> 16) & 0x3FF) + 1, 480);
    // A start at or past the end gives 0 rather than an unsigned wrap to a huge width.
    r.width = x1 > r.x ? x1 - r.x : 0;
    r.height = y1 > r.y ? y1 - r.y : 0;
    return r;
}

RegisterRenderValues render_values_from_registers(const u32* regs) {
    RegisterRenderValues v;
    v.alpha_ref = static_cast<float>(reg_word(regs, kRegPtAlphaRef) & 0xFF) / 255.0f;
    // Divided by 256, not 255 as above: 0x80 gives exactly 0.5, and 0xFF stays just below 1.
    v.shadow_scale = static_cast<float>(reg_word(regs, kRegFpuShadScale) & 0xFF) / 256.0f;
    // Sorting is off only when bit 21 of the first register is clear and bit 0 of the second is
    // set.
    v.sort_translucent =
        (reg_word(regs, kRegFpuParamCfg) & (1u << 21)) != 0 || (reg_word(regs, kRegIspFeedCfg) & 1) == 0;
    return v;
}

RebuildRequest rebuild_request(float requested_aspect, float aspect, u32 requested_scale, u32 scale) {
    RebuildRequest r;
    // A request of 0 means none was made. The tolerance keeps a rounded ratio from forcing a
    // rebuild: 1.78 against 1.7778 differs by about 0.002 and is no change.
    r.aspect_change = requested_aspect > 0 && std::fabs(requested_aspect - aspect) >= 0.005f;
    r.scale_change = requested_scale != 0 && requested_scale != scale;
    return r;
}

std::string numbered_name(const char* format, u32 n) {
    char name[64];
    // The format must take exactly one unsigned value; a name longer than 63 characters is cut
    // off.
    std::snprintf(name, sizeof name, format, n);
    return name;
}

namespace {

bool write_ppm_rows(const std::string& path, u32 width, u32 height, const u8* rgb, FILE* err) {
    OutputFile f;
    if (!open_output(f, path, err)) return false;
    std::fprintf(f.get(), "P6\n%u %u\n255\n", width, height);
    std::fwrite(rgb, 1, static_cast<std::size_t>(width) * height * 3, f.get());
    return finish_output(f, err);
}

bool no_picture(const std::string& path, FILE* err) {
    std::fprintf(err, "cannot write %s: there is no picture to write yet\n", path.c_str());
    return false;
}

}  // namespace

bool write_rgba_ppm(const std::string& path, const u32* pixels, std::size_t available, u32 width, u32 height,
                    FILE* err) {
    // Widened before multiplying, so the product is not cut to 32 bits ahead of the size check.
    const std::size_t count = static_cast<std::size_t>(width) * height;
    if (!pixels || available < count) return no_picture(path, err);
    std::vector<u8> rgb(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        const u32 p = pixels[i];
        // Red is in the lowest byte and the top byte is dropped: 0xFF332211 becomes 11, 22, 33 in
        // hex.
        rgb[i * 3] = static_cast<u8>(p);
        rgb[i * 3 + 1] = static_cast<u8>(p >> 8);
        rgb[i * 3 + 2] = static_cast<u8>(p >> 16);
    }
    return write_ppm_rows(path, width, height, rgb.data(), err);
}

bool write_rgb_ppm(const std::string& path, const std::vector<u8>& rgb, u32 width, u32 height, FILE* err) {
    if (rgb.size() < static_cast<std::size_t>(width) * height * 3) return no_picture(path, err);
    return write_ppm_rows(path, width, height, rgb.data(), err);
}

std::string capture_summary_text(const CaptureSummary& s) {
    using ull = unsigned long long;
    char buf[512];
    std::string text;
    std::snprintf(buf, sizeof buf, "guest frame %llu, presented frame %llu\n", static_cast<ull>(s.guest_frame),
                  static_cast<ull>(s.presented));
    text += buf;
    std::snprintf(buf, sizeof buf, "renders %llu, backgrounds %llu, written back %llu\n", static_cast<ull>(s.renders),
                  static_cast<ull>(s.backgrounds), static_cast<ull>(s.written_back));
    text += buf;
    std::snprintf(buf, sizeof buf, "textures: %u decoded, %u failed, %u overwritten\n", s.textures_created,
                  s.textures_failed, s.textures_invalidated);
    text += buf;
    // Appended directly rather than through buf, so the length of the description is not bound by
    // the 512 bytes.
    text += "display: " + s.display + "\n";
    text += std::string("source: ") + (s.from_renderer ? "the renderer" : "video memory") + "\n";
    std::snprintf(buf, sizeof buf, "parameter words: %zu\n", s.parameter_words);
    text += buf;
    return text;
}

}  // namespace quarl::host
