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
// The entry gives its settings as one value to open; the state of each part
// (render size, render stage, present stage, host keys and files, bindings
// screen) is private, and the users reach the window, the pacing figures,
// the counters and the previews through the operations below.
//
// Threads: the constructor, open and load_bindings run on the main thread
// before the game thread starts; everything else on the game thread; the
// statistics and the destructor on the main thread after it has been joined.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "host/live/bindings_screen.h"
#include "host/live/live_menu.h"
#include "host/live/live_rules.h"
#include "host/live/live_stats.h"
#include "host/rewind/rewind_previews.h"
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

// What the entry decides for the windowed run, given once to open.
struct LiveSettings {
    u32 scale = 1;
    bool validation = false;
    std::string title;
    float aspect = 0;  // 0 or less: 4:3
    bool fullscreen = false;
    u32 width = 0, height = 0;  // a fixed render size, 0 = none
    u32 supersample = 1;
    bool writeback = false;
    bool interpolate = false;
    bool interpolate_auto = false;  // interpolate only on a display faster than 61 Hz
    bool throttle = true;
    bool sync_display = false;
    s64 sync_margin_ns = 3000000;
    s64 sync_pad_ns = 1000000;
    bool read_back = false;  // the main target copied out for the CPU rather than presented directly
    bool fps_shown = false;
    bool screenshot_presented = false;
    platform::PresentMode present_mode = platform::PresentMode::vsync;
    platform::PresentPath present_path = platform::PresentPath::unnamed;
    std::set<u64> screenshot_frames;  // presented-frame numbers
    u64 capture_at = 0;               // presented-frame number, 0 = none
    std::string bindings_path;        // empty = none
    float rumble_scale = 1.0f;        // multiplies every rumble strength
    // Overlay extensions, in registry order: they see the window's events
    // while the bindings screen is closed, and take Escape and the pad's
    // back button.
    std::vector<Extension*> overlays;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// What rendering and presenting count, for the statistics and captures.
struct LiveCounters {
    u64 renders = 0, written_back = 0, presented = 0, palette_changes = 0, vram_frames = 0, backgrounds = 0,
        partial_renders = 0;
    u64 blended_drawn = 0, blended_presented = 0, camera_cuts = 0, strips_not_blended = 0, vertices_total = 0,
        vertices_paired = 0;
    double blend_ms = 0;
    u64 textures_dropped = 0;
    u64 render_ns = 0, render_calls = 0;  // in render_timed
};

class Live {
public:
    using LateFrame = host::LateFrame;

    // Builds every member; touches neither SDL nor the GPU.
    Live(mem::VlMemory& memory, pvr::Core& pvr);
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    ~Live();

    Expected<void> open(const LiveSettings& settings);

    void render(const std::vector<u32>& words);
    // The video core's render hook: render, its host time and calls
    // counted (the frame statistics and the host profile's render row).
    void render_timed(const std::vector<u32>& words);
    // The last list drawn again (a hold that presents without new lists).
    void render_last_list();
    // False only when the window has gone away.
    bool present(u64 frame, u64 cycles);
    // The render target at the size asked for since (a step of present).
    void rebuild_render_target();
    bool overlay_active();

    // The window's input and its services for the pads, rewind and overlays.
    render::vk::Window& window() { return window_; }
    const render::vk::Window& window() const { return window_; }
    // Polls the window for the present that follows (the pads' read and
    // rewind's hold), which takes this poll instead of polling again.
    bool poll_for_present();
    bool poll_pending() const { return present_.polling; }
    bool window_alive() const { return present_.window_alive; }
    bool interpolating() const { return render_.interpolate; }
    bool bindings_open() const { return menu_.bindings_screen.open; }
    // The render size asked for through the host services, taken at the next present.
    void request_aspect(float aspect) { size_.requested_aspect = aspect; }
    void request_scale(u32 scale) { size_.requested_scale = scale; }
    bool has_overlays() const { return !menu_.overlays.empty(); }

    // Captures, screenshots and the bindings file. A screenshot or capture
    // not written whole says why and is not confirmed; the run's exit
    // status then tells of it.
    void screenshot();
    void capture_frame();
    bool files_failed() const { return keys_.files_failed; }
    void load_bindings();
    void save_bindings();
    // The host services' open_bindings: the same as the bindings key.
    void open_bindings();
    const std::string& bindings_path() const { return menu_.bindings_path; }

    // Rewind: the preview of a presented frame, dropping newer previews, and
    // fresh targets after a restore (nothing is shown until the displayed
    // address has been fully rendered again).
    void enable_rewind_previews() { preview_ring_.rewind_previews = true; }
    void drop_previews_after(u64 cycles);
    void rebuild_targets_after_rewind();
    std::size_t preview_count() const { return preview_ring_.previews.size(); }
    const RewindPreview& preview(std::size_t index) const { return preview_ring_.previews.at(index); }
    bool show_preview(std::size_t index);
    // Nothing is heard while rewind shows previews or replays.
    bool rewind_silenced() const { return pacing_.rewind_previewing || pacing_.rewind_refining; }

    // The frame pacing's figures (the window frame hook fills them), the
    // counters and the texture cache's and renderer's own figures.
    PacingFigures& pacing() { return pacing_; }
    const PacingFigures& pacing() const { return pacing_; }
    const LiveCounters& counters() const { return counters_; }
    render::TextureCache& texture_cache() { return renderer_.texture_cache; }
    const render::TextureCache& texture_cache() const { return renderer_.texture_cache; }
    u32 pipeline_count() const { return renderer_.pipeline_count; }
    const render::vk::Context& context() const { return window_.context(); }

    // The end-of-run statistics block.
    void print_statistics(std::FILE* out = stdout);
    WindowStatistics statistics() const;

private:
    friend struct LiveTestAccess;

    // The render size: as opened, and as asked for since.
    struct SizeState {
        u32 scale = 1;
        u32 resolution_width = 0;
        u32 resolution_height = 0;
        u32 supersample = 1;
        float aspect = 0;
        float requested_aspect = 0;
        u32 requested_scale = 0;
    };

    // The render stage: the list being drawn, its values, the in-between
    // frame's work and what a restore must see rendered again.
    struct RenderStage {
        bool writeback = false;
        bool interpolate = false;
        bool interpolate_auto = false;
        render::DisplayList list;
        render::RenderParams params;
        std::vector<u32> last_words;
        u64 guest_frame = 0;
        bool have_previous = false;
        bool blended_ready = false;
        bool target_rebuilt = false;
        bool awaiting_full_display = false;
        std::set<u32> rendered_addresses;
        render::Interpolator interpolator;
        render::DisplayList blended_list;
        std::vector<render::StripPair> strip_pairs;
        render::InterpolationParams interpolation_params;
        bool render_error_reported = false;
    };

    // The present stage: what was shown, the CPU pictures and the poll
    // shared with the pads' read.
    struct PresentStage {
        bool throttle = true;
        render::FramebufferView shown;
        std::vector<u32> decoded_pixels;
        std::vector<u32> composite;
        u32 overlay_width = 0, overlay_height = 0;
        bool overlay_dirty = true;
        bool showing_render = false;
        bool shown_any = false;
        s64 last_present = 0;
        bool polling = false;
        bool window_alive = true;
    };

    // The host keys' and files' state: the frame-rate text, screenshots
    // and captures.
    struct HostKeys {
        bool fps_shown = false;
        FrameRateMeter frame_rate;
        bool screenshot_presented = false;
        std::set<u64> screenshot_frames;
        u64 capture_at = 0;
        u32 screenshot_count = 0, capture_count = 0;
        bool files_failed = false;  // a screenshot or capture not written whole
    };

    // The bindings screen, the bindings file and the overlay extensions.
    struct MenuStage {
        BindingsScreen bindings_screen;
        std::vector<Extension*> overlays;
        std::string bindings_path;
        bool bindings_dirty = false;
        bool escape_release_wait = false;
    };

    render::vk::WindowSettings window_settings(const LiveSettings& settings);
    // The window's event hook with overlays: nothing while the bindings
    // screen is open; otherwise the first overlay that takes the event.
    bool filter_event(const void* event);
    // The video core's register words (2,048, from 0x005F8000).
    const u32* registers() const;
    RenderSize render_size() const;
    MenuState menu_state();
    void handle_menu_keys();
    void draw_fps(u32* pixels, u32 width, u32 height) const;
    bool write_presented_ppm(const std::string& path);
    void capture_rewind_preview(u64 cycles, VkCommandBuffer command_buffer);

    // Steps of render.
    bool select_write_target(u32 write_address);
    bool take_render_values(const u32* regs, u32 write_address);
    void keep_textures_in_step(const u32* regs);
    void draw_in_between_list();
    void invalidate_writeback();

    // Steps of present.
    bool take_poll();
    void measure_frame_rate(u64 cycles);
    bool choose_picture(u64 frame);
    const u32* overlay_picture(u32 width, u32 height);
    void upload_picture(VkCommandBuffer cmd, bool missing_overlay);
    void carry_out_host_keys();
    void present_in_between_frame();
    const u32* shown_pixels(std::size_t* available);

    Expected<void> rebuild_target(render::vk::Target& target, u32 width, u32 height);

    mem::VlMemory& memory_;
    pvr::Core& pvr_;
    std::FILE* out_ = stdout;
    std::FILE* err_ = stderr;
    PacingFigures pacing_;
    LiveCounters counters_;

    // The GPU objects are destroyed in the reverse of their order here. The
    // preview ring's pictures are released by the destructor while the
    // device is idle; the window, holding the Vulkan context, comes before
    // the renderer, the targets and the presenters made on that context, so
    // it goes after them.
    RewindPreviews preview_ring_;
    render::vk::Window window_;
    render::vk::Renderer renderer_;
    render::vk::Target target_;
    render::vk::Target blend_target_;
    render::vk::Presenter frame_presenter_;
    render::vk::Presenter overlay_presenter_;

    SizeState size_;
    RenderStage render_;
    PresentStage present_;
    HostKeys keys_;
    MenuStage menu_;
};

}  // namespace quarl::host
