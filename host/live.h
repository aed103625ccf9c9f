// The windowed run: exists only with --window and turns the guest's display
// lists into pictures in a host window. Per render it decodes the words,
// lets the extensions edit the list, takes the render values from the video
// core's registers, keeps the texture cache in step with guest video memory
// and draws into the main render target. Per present it shows the rendered
// picture or, for a framebuffer the guest filled with the CPU, the picture
// decoded from video memory, with the optional in-between frame, the
// frame-rate text, the bindings screen and overlay images, and carries out
// the host keys (frame rate, screenshot, capture).
//
// Threads: the constructor, open and load_bindings run on the main thread
// before the game thread starts; everything else on the game thread; the
// statistics and the destructor on the main thread after it has been joined.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "host/bindings_screen.h"
#include "host/live_menu.h"
#include "host/live_rules.h"
#include "host/live_stats.h"
#include "host/rewind_previews.h"
#include "render/display_list.h"
#include "render/framebuffer_view.h"
#include "render/interpolator.h"
#include "render/render_params.h"
#include "render/vk/presenter.h"
#include "render/vk/renderer.h"
#include "render/vk/target.h"
#include "render/vk/window.h"
#include "runtime/types.h"

namespace quarl {
namespace mem {
class VlMemory;
}
namespace pvr {
class Core;
}
}  // namespace quarl

namespace quarl::host {

class Extension;

// The pacing and statistics members come first (PacingFigures), as they
// outlive every GPU object; among the GPU objects the window, holding the
// Vulkan context, is declared first so it is destroyed last.
class Live : public PacingFigures {
public:
    using LateFrame = host::LateFrame;

    RewindPreviews preview_ring;

    render::vk::Window window;
    render::vk::Renderer renderer;
    render::vk::Target target;
    bool interpolate = false;
    bool throttle = true;
    bool have_previous = false;
    bool blended_ready = false;
    u32 scale = 1;
    u32 resolution_width = 0;
    u32 resolution_height = 0;
    u32 supersample = 1;
    float aspect = 0;
    float requested_aspect = 0;
    u32 requested_scale = 0;
    bool target_rebuilt = false;
    bool awaiting_full_display = false;
    std::set<u32> rendered_addresses;
    bool interpolate_auto = false;
    render::vk::Target blend_target;
    render::Interpolator interpolator;
    render::DisplayList blended_list;
    std::vector<render::StripPair> strip_pairs;
    render::InterpolationParams interpolation_params;
    u64 blended_drawn = 0, blended_presented = 0, camera_cuts = 0, strips_not_blended = 0, vertices_total = 0,
        vertices_paired = 0;
    double blend_ms = 0;
    u64 textures_dropped = 0;
    s64 last_present = 0;
    render::vk::Presenter frame_presenter;
    render::vk::Presenter overlay_presenter;
    u32 overlay_width = 0, overlay_height = 0;
    bool overlay_dirty = true;
    render::DisplayList list;
    render::RenderParams params;
    render::FramebufferView shown;
    std::vector<u32> decoded_pixels;
    std::string error;
    u64 renders = 0, written_back = 0, presented = 0, palette_changes = 0, vram_frames = 0, backgrounds = 0,
        partial_renders = 0;
    u64 guest_frame = 0;
    std::vector<u32> last_words;
    u32 screenshot_count = 0, capture_count = 0;
    bool fps_shown = false;
    bool polling = false;
    bool window_alive = true;
    BindingsScreen bindings_screen;
    std::vector<Extension*> overlays;
    std::vector<u32> composite;
    std::string bindings_path;
    bool bindings_dirty = false;
    bool escape_release_wait = false;
    std::set<u64> screenshot_frames;
    u64 capture_at = 0;
    s64 fps_since = 0;
    u64 fps_presented_base = 0;
    double fps_guest_base = 0;
    double fps = 0, speed = 0;
    bool writeback = false;
    bool screenshot_presented = false;
    bool shown_any = false;
    bool showing_render = false;
    bool render_error_reported = false;
    mem::VlMemory& memory;
    pvr::Core& pvr;

    // Builds every member; touches neither SDL nor the GPU.
    Live(mem::VlMemory& memory, pvr::Core& pvr);
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    ~Live();

    bool open(u32 scale, bool validation, const std::string& title, float aspect, bool fullscreen, u32 width,
              u32 height, u32 supersample);
    void render(const std::vector<u32>& words);
    // False only when the window has gone away.
    bool present(u64 frame, u64 cycles);
    void rebuild_render_target();
    void invalidate_writeback();
    void handle_menu_keys();
    bool overlay_active();

    // Captures, screenshots and the bindings file.
    void screenshot();
    void capture_frame();
    void write_presented_ppm(const std::string& path);
    void load_bindings();
    void save_bindings();
    // The host services' open_bindings: the same as the bindings key.
    void open_bindings();

    // Rewind: the preview of a presented frame, dropping newer previews, and
    // fresh targets after a restore (nothing is shown until the displayed
    // address has been fully rendered again).
    void capture_rewind_preview(u64 cycles, VkCommandBuffer command_buffer);
    void drop_previews_after(u64 cycles);
    void rebuild_targets_after_rewind();

    void draw_fps(u32* pixels, u32 width, u32 height) const;

    // The end-of-run statistics block.
    void print_statistics(std::FILE* out = stdout);
    WindowStatistics statistics() const;

    // The video core's register words (2,048, from 0x005F8000).
    const u32* registers() const;

    std::FILE* out = stdout;
    std::FILE* err = stderr;

private:
    RenderSize render_size() const;
    MenuState menu_state();
    void present_in_between_frame();
    const u32* shown_pixels(std::size_t* available);
};

}  // namespace quarl::host
