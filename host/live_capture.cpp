// The windowed run's files for the user: screenshots and frame captures.
#include <bit>
#include <cstdlib>
#include <memory>

#include "host/live.h"
#include "host/live_float_mode.h"
#include "host/live_rules.h"
#include "platform/env/switches.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/pvr/core.h"

namespace quarl::host {

namespace {

using ull = unsigned long long;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Little-endian words, as this machine stores them.
static_assert(std::endian::native == std::endian::little);

void write_bytes(const std::string& path, const void* data, std::size_t size) {
    if (File f{std::fopen(path.c_str(), "wb")}) std::fwrite(data, 1, size, f.get());
}

}  // namespace

// Saves either the image read back from the window or the picture behind it. The read-back brings
// its own size; the other path passes the pixel count along with the shown size so that the two
// can be compared.
void Live::write_presented_ppm(const std::string& path) {
    if (screenshot_presented) {
        std::vector<u8> rgb;
        u32 width = 0, height = 0;
        if (!window.read_back_presented(&rgb, &width, &height)) {
            std::fprintf(err, "could not read the presented image back\n");
            return;
        }
        write_rgb_ppm(path, rgb, width, height);
        return;
    }
    // No picture, or fewer pixels than the shown size (a target rebuilt since
    // the last present): no file rather than one read past the picture.
    std::size_t available = 0;
    const u32* pixels = shown_pixels(&available);
    write_rgba_ppm(path, pixels, available, shown.width, shown.height);
}

// Numbers start from the counter's present value and go up by one a call, so count 7 gives
// screenshot-007.ppm. The host float mode lasts for the whole call, because the caller may be on
// the guest's thread with the guest's rounding.
void Live::screenshot() {
    const HostFloatMode host_mode;
    const u32 n = screenshot_count++;
    std::string name = numbered_name("screenshot-%03u.ppm", n);
    write_presented_ppm(name);
    // The blended picture is an extra file, written only once a blend has been drawn. It takes
    // over name, so the closing message then names the -interp file.
    if (interpolate && blended_drawn != 0 && env::flag<env::Switch::shot_interp>()) {
        if (const u8* pixels = blend_target.pixels()) {
            name = numbered_name("screenshot-%03u-interp.ppm", n);
            // The width is widened to size_t first, so the product is not computed in 32 bits.
            write_rgba_ppm(name, reinterpret_cast<const u32*>(pixels), std::size_t{blend_target.width} * blend_target.height,
                           blend_target.width, blend_target.height);
        }
    }
    std::fprintf(out, "wrote %s: presented frame %llu, guest frame %llu\n", name.c_str(), static_cast<ull>(presented),
                 static_cast<ull>(guest_frame));
}

// Writes one set of files under a shared base name, so that the picture, command words, video
// memory and registers of one moment stay together.
void Live::capture_frame() {
    const HostFloatMode host_mode;
    const u32 n = capture_count++;
    const std::string base = numbered_name("capture-%03u", n);
    write_presented_ppm(base + ".ppm");
    // Sizes here are in bytes and the words are 32 bits wide: 1000 words make a 4000-byte file.
    // With no words stored the .ta file is left out.
    if (!last_words.empty()) write_bytes(base + ".ta", last_words.data(), last_words.size() * 4);
    write_bytes(base + ".vram", memory.video_ram.get(), mem::VlMemory::video_ram_size);
    write_bytes(base + ".vram.regs", pvr.regs.data(), pvr.regs.size() * 4);
    const render::TextureCache& cache = renderer.texture_cache;
    CaptureSummary summary;
    summary.guest_frame = guest_frame;
    summary.presented = presented;
    summary.renders = renders;
    summary.backgrounds = backgrounds;
    summary.written_back = written_back;
    summary.textures_created = cache.created;
    summary.textures_failed = cache.failed;
    summary.textures_invalidated = cache.invalidated;
    summary.display = shown.describe();
    summary.from_renderer = showing_render;
    summary.parameter_words = last_words.size();
    if (File f{std::fopen((base + ".txt").c_str(), "w")}) std::fputs(capture_summary_text(summary).c_str(), f.get());
    std::fprintf(out, "captured %s.{ppm,ta,vram,vram.regs,txt} at guest frame %llu\n", base.c_str(),
                 static_cast<ull>(guest_frame));
}

}  // namespace quarl::host
