// The windowed run's files for the user: screenshots and frame captures.
#include <bit>
#include <cstdlib>
#include <memory>

#include "host/live/live.h"
#include "host/live/live_float_mode.h"
#include "host/live/live_rules.h"
#include "host/run/end_outputs.h"
#include "platform/env/switches.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/pvr/core.h"

namespace quarl::host {

namespace {

using ull = unsigned long long;

// Little-endian words, as this machine stores them.
static_assert(std::endian::native == std::endian::little);

}  // namespace

// Picks one of two sources: with keys_.screenshot_presented set, the image read back from the
// swapchain, otherwise the pixels from shown_pixels at the size in present_.shown. The result is
// true only when the file was written, and both callers turn false into files_failed.
bool Live::write_presented_ppm(const std::string& path) {
    if (keys_.screenshot_presented) {
        std::vector<u8> rgb;
        u32 width = 0, height = 0;
        if (!window_.swapchain().read_back_presented(&rgb, &width, &height)) {
            std::fprintf(err_, "could not read the presented image back\n");
            return false;
        }
        return write_rgb_ppm(path, rgb, width, height, err_);
    }
    // No picture, or fewer pixels than the shown size (a target rebuilt since
    // the last present): no file rather than one read past the picture.
    std::size_t available = 0;
    const u32* pixels = shown_pixels(&available);
    return write_rgba_ppm(path, pixels, available, present_.shown.width, present_.shown.height, err_);
}

// The number is taken before anything is written, so a failed attempt uses it up and the next
// screenshot gets a new name.
void Live::screenshot() {
    // Declared first so that it covers every call below and puts the guest's mode back on each
    // return path.
    const HostFloatMode host_mode;
    const u32 n = keys_.screenshot_count++;
    std::string name = numbered_name("screenshot-%03u.ppm", n);
    bool written = write_presented_ppm(name);
    // The second picture needs interpolation on, at least one in-between frame drawn, and the
    // switch set. From then on name holds the -interp file, which is the one the closing message
    // gives.
    if (render_.interpolate && counters_.blended_drawn != 0 && env::flag<env::Switch::shot_interp>()) {
        if (const u8* pixels = blend_target_.pixels()) {
            name = numbered_name("screenshot-%03u-interp.ppm", n);
            // The write stands to the left of && so that it runs even when the first file failed;
            // the other way round, short-circuiting would skip it.
            written = write_rgba_ppm(name, reinterpret_cast<const u32*>(pixels),
                                     std::size_t{blend_target_.width} * blend_target_.height, blend_target_.width,
                                     blend_target_.height, err_) &&
                      written;
        }
    }
    // A file that could not be written has said so; the run then ends
    // with status 1.
    if (!written) {
        // A later screenshot that succeeds does not clear this, so one failure is enough to mark
        // the run.
        keys_.files_failed = true;
        return;
    }
    std::fprintf(out_, "wrote %s: presented frame %llu, guest frame %llu\n", name.c_str(),
                 static_cast<ull>(counters_.presented), static_cast<ull>(render_.guest_frame));
}

// Writes a set of files that share one numbered base name. Each write is attempted even after an
// earlier one failed, so a failed capture can leave some of its files behind; only the
// confirmation is withheld.
void Live::capture_frame() {
    const HostFloatMode host_mode;
    const u32 n = keys_.capture_count++;
    const std::string base = numbered_name("capture-%03u", n);
    bool written = write_presented_ppm(base + ".ppm");
    const std::vector<u32>& words = render_.last_words;
    // Before the first list there are no words: the .ta file is then left out without counting as
    // a failure, and the summary's parameter word count of 0 shows it.
    if (!words.empty()) written = write_file(base + ".ta", words.data(), words.size() * 4, err_) && written;
    written = write_file(base + ".vram", memory_.video_ram.get(), mem::VlMemory::video_ram_size, err_) && written;
    written = write_file(base + ".vram.regs", pvr_.regs.data(), pvr_.regs.size() * 4, err_) && written;
    const render::TextureCache& cache = renderer_.texture_cache;
    CaptureSummary summary;
    summary.guest_frame = render_.guest_frame;
    summary.presented = counters_.presented;
    summary.renders = counters_.renders;
    summary.backgrounds = counters_.backgrounds;
    summary.written_back = counters_.written_back;
    summary.textures_created = cache.created;
    summary.textures_failed = cache.failed;
    summary.textures_invalidated = cache.invalidated;
    summary.display = present_.shown.describe();
    summary.from_renderer = present_.showing_render;
    summary.parameter_words = words.size();
    const std::string text = capture_summary_text(summary);
    written = write_file(base + ".txt", text.data(), text.size(), err_) && written;
    if (!written) {
        keys_.files_failed = true;
        return;
    }
    std::fprintf(out_, "captured %s.{ppm,ta,vram,vram.regs,txt} at guest frame %llu\n", base.c_str(),
                 static_cast<ull>(render_.guest_frame));
}

}  // namespace quarl::host
