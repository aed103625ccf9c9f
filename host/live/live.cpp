/*
 * Carries the guest's display lists to the window. render() parses a list, draws it into target_
 * and, when asked, copies the result back to video memory; present() then shows either that target
 * or a picture decoded from video memory, with text, panels and overlays on top. open() must
 * succeed before either is used. The two halves meet in shared state: the render flags, the
 * picture last shown and the counters. A size change or a rewind makes the targets again and
 * raises `target_rebuilt`, which keeps the new target off the window until a later render.
 */
#include "host/live/live.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/title/extension.h"
#include "host/live/live_float_mode.h"
#include "host/live/live_rules.h"
#include "platform/env/switches.h"
#include "platform/precise_sleep.h"
#include "platform/user_files.h"
#include "runtime/clock.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/pvr/core.h"

namespace quarl::host {

namespace {

using ull = unsigned long long;
using render::vk::HostAction;

// Half of a 59.94 Hz frame: with the throttle on, an in-between frame is
// held until this long after the real frame before it.
constexpr s64 kInBetweenFrameNs = 8'342'000;

bool vram_invalidation_off() {
    // Read once, at the first call; a later change of the switch has no effect.
    static const bool off = env::flag<env::Switch::no_vram_invalidate>();
    return off;
}

// The window as the bindings screen rules see it.
class WindowMenu : public MenuWindow {
public:
    // Only a reference is held, so an adapter is built on the stack for each call and must not
    // outlive the window's input.
    explicit WindowMenu(render::vk::HostInput& input) : input_(input) {}
    bool held(HostAction a) const override { return input_.action_held(a); }
    bool pressed(HostAction a) const override { return input_.action_pressed(a); }
    const Bindings& bindings() const override { return input_.bindings(); }
    void apply_bindings(const Bindings& b) override { input_.apply_bindings(b); }
    void start_capture() override { input_.start_capture(); }
    void cancel_capture() override { input_.cancel_capture(); }
    bool take_captured_binding(Binding* b, bool* escaped) override { return input_.take_captured_binding(b, escaped); }
    void set_escape_closes(bool on) override { input_.set_escape_closes(on); }
    const std::vector<std::string>& device_names() const override { return input_.device_names(); }

private:
    render::vk::HostInput& input_;
};

// The window's presentation pass on its image, cleared to opaque black,
// with viewport and scissor over the whole image.
VkExtent2D begin_window_pass(const render::vk::Swapchain& swapchain, VkCommandBuffer cmd, u32 image) {
    // The pass is left open: the caller draws with the returned extent and then calls
    // vkCmdEndRenderPass.
    const VkExtent2D extent = swapchain.extent();
    // Clear values are matched to attachments by index, colour at 0 and depth at 1, so the order
    // and the count of 2 must follow the swapchain's render pass.
    VkClearValue clears[2]{};
    clears[0].color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    clears[1].depthStencil = {0.0f, 0};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = swapchain.render_pass();
    begin.framebuffer = swapchain.framebuffer(image);
    begin.renderArea.extent = extent;
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport viewport{0, 0, static_cast<float>(extent.width), static_cast<float>(extent.height), 0, 1};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, extent};
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    return extent;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// memory and pvr are kept by reference and must outlive this object. The 640 x 480 picture with
// its display off stands in until choose_picture() finds a real one.
Live::Live(mem::VlMemory& memory, pvr::Core& pvr) : memory_(memory), pvr_(pvr) {
    render_.params.view[0] = 0;
    render_.params.view[1] = 0;
    render_.params.view[2] = 640;
    render_.params.view[3] = 480;
    render::FramebufferView& shown = present_.shown;
    shown.address = 0;
    shown.width = 640;
    shown.height = 480;
    shown.format = render::kFramebufferRgb565;
    shown.display_on = false;
}

Live::~Live() {
    // The device is null when the window never opened. Otherwise the GPU may still be using
    // preview images, so it has to go idle before the ring is released, and this body runs while
    // the members, the context among them, still exist.
    if (window_.context().device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(window_.context().device);
        preview_ring_.release();
    }
}

const u32* Live::registers() const { return pvr_.regs.data(); }

RenderSize Live::render_size() const {
    return host::render_size(size_.scale, size_.supersample, size_.aspect, size_.resolution_width,
                             size_.resolution_height);
}

// The last value is true only without overlays, in line with window_settings(), where overlays
// take Escape for themselves.
MenuState Live::menu_state() {
    return {menu_.bindings_screen, menu_.bindings_path, menu_.bindings_dirty, menu_.escape_release_wait,
            menu_.overlays.empty()};
}

render::vk::WindowSettings Live::window_settings(const LiveSettings& settings) {
    render::vk::WindowSettings w;
    w.title = settings.title;
    // 720 rows high, at the render's shape.
    const float window_aspect = settings.aspect > 0 ? settings.aspect : 4.0f / 3.0f;
    // With no aspect given, 4:3 makes this 960 x 720. The cast drops any fraction.
    w.width = static_cast<int>(window_aspect * 720.0f);
    w.height = 720;
    w.validation = settings.validation;
    w.fullscreen = settings.fullscreen;
    w.present_mode = settings.present_mode;
    w.present_path = settings.present_path;
    w.input.rumble_scale = settings.rumble_scale;
    // Overlays take Escape and the pad's back button, and see the events first.
    if (!settings.overlays.empty()) {
        w.input.escape_closes = false;
        w.input.pad_back_opens_bindings = false;
        // The hook keeps `this`, so the object must stay at its address while the window can
        // deliver events.
        w.input.event_hook = [this](const SDL_Event* event) { return filter_event(event); };
    }
    return w;
}

// Settings are copied first because render_size() reads them. The rest follows its dependencies:
// the window gives the context, the target gives the render pass the renderer is built for, and
// the swapchain gives the one the presenters use. A failure returns at once and leaves what was
// already made to the destructors.
Expected<void> Live::open(const LiveSettings& settings) {
    // Never read again: it works through its constructor and destructor, so it has to stand ahead
    // of the work it covers.
    const HostFloatMode host_mode;
    out_ = settings.out;
    err_ = settings.err;
    render_.writeback = settings.writeback;
    render_.interpolate = settings.interpolate;
    render_.interpolate_auto = settings.interpolate_auto;
    present_.throttle = settings.throttle;
    pacing_.sync_display = settings.sync_display;
    pacing_.sync_margin_ns = settings.sync_margin_ns;
    pacing_.sync_pad_ns = settings.sync_pad_ns;
    target_.readback = settings.read_back;
    keys_.fps_shown = settings.fps_shown;
    keys_.screenshot_presented = settings.screenshot_presented;
    keys_.screenshot_frames = settings.screenshot_frames;
    keys_.capture_at = settings.capture_at;
    menu_.bindings_path = settings.bindings_path;
    menu_.overlays = settings.overlays;
    size_.scale = settings.scale;
    size_.supersample = settings.supersample;
    size_.resolution_width = settings.width;
    size_.resolution_height = settings.height;
    // Both start equal, so the first present sees no aspect change to act on.
    size_.aspect = size_.requested_aspect = settings.aspect;
    const RenderSize size = render_size();

    if (Expected<void> made = window_.open(window_settings(settings)); !made) return made;
    render::vk::Context& context = window_.context();
    // The limit is known only once the window has made a context, and it is checked before any
    // image of this size is created.
    if (size.width > context.max_image_size || size.height > context.max_image_size)
        return Error{"render resolution exceeds this GPU's texture-size limit"};
    if (Expected<void> made = target_.create(context, size.width, size.height); !made) return made;
    if (render_.interpolate && render_.interpolate_auto) {
        const double hz = window_.display_refresh_hz();
        // The automatic choice: 59.94 or 60 Hz leaves no room for an extra frame and turns it off,
        // 120 Hz keeps it on. An unknown rate that reads as 0 also turns it off. It is settled
        // before the second target is created, so none is made when off.
        render_.interpolate = hz > 61.0;
        std::fprintf(out_, "interpolation: display %.0f Hz, %s\n", hz,
                     render_.interpolate ? "on" : "off (60 Hz or unknown)");
    }
    if (render_.interpolate) {
        // The in-between frame is only ever sampled by the presenter: leave it
        // in shader-read layout rather than copied out for the CPU.
        blend_target_.readback = false;
        if (Expected<void> made = blend_target_.create(context, size.width, size.height); !made) return made;
    }
    if (Expected<void> made = renderer_.init(context, target_.clear_pass); !made) return made;
    // Linear filtering is used only when the target holds more than one sample per output pixel in
    // each direction.
    frame_presenter_.linear = size_.supersample > 1;
    overlay_presenter_.blend = true;
    if (Expected<void> made = frame_presenter_.create(context, window_.swapchain().render_pass()); !made) return made;
    if (Expected<void> made = overlay_presenter_.create(context, window_.swapchain().render_pass()); !made) return made;
    if (!env::flag<env::Switch::no_pipeline_cache>()) {
        // The cache lives in the per-user cache folder, whatever --bindings
        // names; the folder is made now so the save at the end has a place.
        const std::string base = platform::user_folder(platform::UserFolder::cache);
        // An empty folder name skips the cache, and opening goes on without it.
        if (!base.empty()) {
            const std::string p = base + "/quarlon/quarlon/" + render::vk::kPipelineCacheFileName;
            platform::make_user_folder_for(p);
            const auto start = std::chrono::steady_clock::now();
            renderer_.load_pipeline_cache(p);
            const double ms = ms_since(start);
            if (renderer_.prewarmed > 0)
                std::fprintf(out_, "pipelines: %u prepared in %.1f ms\n", renderer_.prewarmed, ms);
        }
    }
    // kRegPaletteRam is a byte offset, divided by 4 because registers() points to 32-bit words.
    // The mask keeps the two low bits of the palette control.
    renderer_.set_sources(memory_.video_ram.get(), mem::VlMemory::video_ram_size, registers() + kRegPaletteRam / 4,
                          reg_word(registers(), kRegPalRamCtrl) & 3);
    preview_ring_.set_context(&context);
    std::fprintf(out_, "window: %s, drawing at %ux%u\n", context.gpu_name.c_str(), size.width, size.height);
    std::fprintf(out_, "window: presenting through %s\n", window_.swapchain().present_path_name().c_str());
    return {};
}

// Draws one list. The write target is selected first, so a failure there leaves the last words and
// the parsed list as they were. The extensions get the list before the values, textures and
// in-between frame are worked out from it, so what they do to it reaches all of those.
void Live::render(const std::vector<u32>& words) {
    const HostFloatMode host_mode;
    const u32* regs = registers();
    const u32 write_address = reg_word(regs, kRegFbWSof1) & 0xFFFFFF;
    if (!select_write_target(write_address)) return;
    render_.last_words = words;
    render::DisplayList& list = render_.list;
    list.reset();
    list.parse(words);
    if (list.add_background(regs, memory_.video_ram.get(), mem::VlMemory::video_ram_size)) ++counters_.backgrounds;
    for (Extension* ext : extensions()) ext->on_frame(list);

    const bool partial = take_render_values(regs, write_address);
    // Must come before both draws, the in-between one and the real one, so that neither samples
    // textures the guest has since overwritten.
    keep_textures_in_step(regs);
    if (render_.interpolate) draw_in_between_list();
    // Cleared only now: take_render_values() above still needs it to decide whether there is an
    // old picture to keep.
    render_.target_rebuilt = false;
    if (!target_.render(renderer_, list, render_.params)) {
        // The flag is shared with select_write_target(), so once either has printed, both stay
        // quiet.
        if (!render_.render_error_reported) {
            render_.render_error_reported = true;
            std::fprintf(err_, "render: %s\n", target_.error.c_str());
        }
        return;
    }
    invalidate_writeback();
    // After a rewind only a full render counts as a complete picture for its address; a clipped
    // one would leave the rest of the frame missing. choose_picture() waits for the displayed
    // address to appear in this set.
    if (render_.awaiting_full_display && !partial) render_.rendered_addresses.insert(write_address);
    ++counters_.renders;
}

void Live::render_timed(const std::vector<u32>& words) {
    const s64 start = platform::steady_now_ns();
    render(words);
    // Time and call count include renders that failed or were dropped, unlike counters_.renders,
    // which counts finished ones.
    counters_.render_ns += static_cast<u64>(platform::steady_now_ns() - start);
    ++counters_.render_calls;
}

void Live::render_last_list() {
    if (render_.last_words.empty()) return;
    // Copied so that the argument is not the very vector render() assigns to.
    const std::vector<u32> words = render_.last_words;
    render(words);
}

bool Live::select_write_target(u32 write_address) {
    // When this fails the caller drops the whole list.
    if (target_.select_guest_target(write_address)) return true;
    if (!render_.render_error_reported) {
        render_.render_error_reported = true;
        std::fprintf(err_, "render target: %s\n", target_.error.c_str());
    }
    return false;
}

// The clip, what the target keeps and the values the registers give; true
// for a render clipped to part of the framebuffer.
bool Live::take_render_values(const u32* regs, u32 write_address) {
    render::RenderParams& params = render_.params;
    const render::DisplayList& list = render_.list;
    const ClipRect clip = clip_from_registers(reg_word(regs, kRegFbXClip), reg_word(regs, kRegFbYClip));
    const bool partial = clip.partial();
    params.clip_enabled = partial;
    params.clip[0] = clip.x;
    params.clip[1] = clip.y;
    params.clip[2] = clip.width;
    params.clip[3] = clip.height;
    // Old contents are kept when the clip covers only a part or the list asks for it, but only if
    // there are any: a target just made again, or one with no picture yet, is not preserved even
    // for a clipped render.
    params.preserve = (partial || list.preserve_target) && !render_.target_rebuilt && target_.has_picture;
    params.clear_clip = !list.preserve_target;
    if (partial) {
        // Only the first eight clipped renders are logged; the counter goes on.
        if (counters_.partial_renders < 8)
            std::fprintf(out_, "partial framebuffer: frame %llu target %06x clip %u,%u %ux%u preserve %s\n",
                         static_cast<ull>(render_.guest_frame), write_address, clip.x, clip.y, clip.width, clip.height,
                         params.preserve ? "yes" : "no");
        ++counters_.partial_renders;
    }
    const RegisterRenderValues values = render_values_from_registers(regs);
    params.alpha_ref = values.alpha_ref;
    params.shadow_scale = values.shadow_scale;
    render::FogParams::from_registers(regs, params.fog);
    params.sort_translucent = values.sort_translucent;
    return partial;
}

void Live::keep_textures_in_step(const u32* regs) {
    render::TextureCache& cache = renderer_.texture_cache;
    cache.end_frame();
    // The call is made even when the switch turns invalidation off; only its last argument
    // changes.
    counters_.textures_dropped += cache.invalidate_dirty_pages(memory_.vram_dirty.data(), memory_.vram_dirty.size(),
                                                               memory_.vram_any_dirty, !vram_invalidation_off());
    const u32 stride = texture_stride(reg_word(regs, kRegTextControl));
    // Textures already cached may have been decoded with the old stride, so a change drops them
    // all instead of looking for the ones affected.
    if (stride != cache.stride) {
        cache.clear();
        cache.stride = stride;
    }
    if (cache.update_palette(regs + kRegPaletteRam / 4, reg_word(regs, kRegPalRamCtrl) & 3))
        ++counters_.palette_changes;
}

// The list between the previous one and this, drawn into its own target;
// this list is kept as the next one's previous.
void Live::draw_in_between_list() {
    RenderStage& r = render_;
    // Cleared first, so a camera cut or a failed draw cannot leave an older in-between frame
    // marked for showing.
    r.blended_ready = false;
    if (r.have_previous) {
        render::InterpolationStats stats;
        const auto start = std::chrono::steady_clock::now();
        const bool blended = r.interpolator.blend(r.list, r.interpolation_params, r.strip_pairs, r.blended_list, stats);
        counters_.blend_ms += ms_since(start);
        counters_.vertices_total += stats.current_vertices;
        counters_.vertices_paired += stats.paired_vertices;
        counters_.strips_not_blended += stats.strips_not_blended;
        // A blend that returns false is counted as a cut and nothing is drawn, though its vertex
        // counts have already been added to the totals.
        if (!blended) {
            ++counters_.camera_cuts;
        } else if (blend_target_.render(renderer_, r.blended_list, r.params)) {
            r.blended_ready = true;
            ++counters_.blended_drawn;
        }
    }
    // Replaced after a cut too, so the next blend pairs lists from the new scene. The first list
    // gets no in-between frame and is only stored here.
    r.interpolator.previous = r.list;
    r.have_previous = true;
}

// Copies the rendered picture into guest video memory when write-back is on, then drops the cached
// textures that lie under it. The write registers are read with the display's size, or 640 x 480
// when the display registers give none.
void Live::invalidate_writeback() {
    const u32* regs = registers();
    render::FramebufferView display;
    u32 w = 640, h = 480;
    if (render::FramebufferView::from_display_registers(regs, display)) {
        w = display.width;
        h = display.height;
    }
    render::FramebufferView view;
    if (!render::FramebufferView::from_write_registers(regs, w, h, view)) return;
    if (!render_.writeback) return;
    const u8* pixels = target_.pixels();
    // Null when the target has no pixels for the CPU; video memory is then left alone.
    if (!pixels) return;
    if (!view.write_back(reinterpret_cast<const u32*>(pixels), target_.width, target_.height, memory_.video_ram.get(),
                         mem::VlMemory::video_ram_size))
        return;
    ++counters_.written_back;
    // Rows are counted with their extra stride, in 64 bits: 640 x 480 at 2 bytes and no extra
    // gives 614,400 bytes.
    const u64 bytes = u64{view.width + view.stride_extra} * view.bytes_per_pixel() * view.height;
    if (!env::flag<env::Switch::no_writeback_invalidate>()) {
        // A picture that runs past the end of video memory is cut there, so the range given to the
        // cache stays inside it.
        const u64 end = std::min<u64>(u64{view.address} + bytes, mem::VlMemory::video_ram_size);
        renderer_.texture_cache.invalidate(view.address, static_cast<u32>(end), true);
    }
}

// The target made again at a size, keeping whether it is read back.
Expected<void> Live::rebuild_target(render::vk::Target& target, u32 width, u32 height) {
    const bool readback = target.readback;
    target.destroy();
    // Put back between destroy and create, so the setting holds whatever destroy does to it. If
    // create fails, the old target is already gone.
    target.readback = readback;
    return target.create(window_.context(), width, height);
}

// Applies a scale or aspect asked for since the last present. present() calls this before it
// chooses a picture, so no frame is half built at the old size.
void Live::rebuild_render_target() {
    const RebuildRequest request =
        rebuild_request(size_.requested_aspect, size_.aspect, size_.requested_scale, size_.scale);
    if (!request.any()) return;
    if (request.aspect_change) size_.aspect = size_.requested_aspect;
    if (request.scale_change) size_.scale = size_.requested_scale;
    const RenderSize size = render_size();
    // A request can change the settings and still give the same pixel size; the target is then
    // kept with its picture.
    if (size.width == target_.width && size.height == target_.height) return;
    // Commands already submitted may still use the old images, so the GPU must finish before they
    // are destroyed.
    vkDeviceWaitIdle(window_.context().device);
    if (Expected<void> made = rebuild_target(target_, size.width, size.height); !made)
        std::fprintf(err_, "window: cannot rebuild the render target: %s\n", made.error().message.c_str());
    // The render pass was made again with the target, and the renderer must not go on using the
    // old one.
    renderer_.set_render_pass(target_.clear_pass);
    if (render_.interpolate) {
        blend_target_.readback = false;
        (void)rebuild_target(blend_target_, size.width, size.height);
        // Interpolation starts over: the next list is only stored, and the one after it is the
        // first that can be blended.
        render_.have_previous = render_.blended_ready = false;
    }
    // Until render() clears this, choose_picture() passes over the new, empty target and tries
    // video memory instead.
    render_.target_rebuilt = true;
    std::fprintf(out_, "window: render target now %ux%u (aspect %.3f)\n", size.width, size.height, size_.aspect);
}

void Live::rebuild_targets_after_rewind() {
    const HostFloatMode host_mode;
    RenderStage& r = render_;
    // From here choose_picture() shows nothing until a full render has reached the displayed
    // address, so the window keeps its last picture meanwhile.
    r.awaiting_full_display = true;
    r.rendered_addresses.clear();
    vkDeviceWaitIdle(window_.context().device);
    // The textures were decoded from video memory as it was before the restore and may not match
    // what it holds now.
    renderer_.texture_cache.clear();
    // A target that cannot be made again would leave the run drawing into
    // destroyed images: the run stops instead.
    if (Expected<void> made = rebuild_target(target_, target_.width, target_.height); !made) {
        std::fprintf(err_, "rewind: render target: %s\n", made.error().message.c_str());
        throw std::runtime_error("rewind: cannot rebuild render targets");
    }
    renderer_.set_render_pass(target_.clear_pass);
    if (r.interpolate) {
        blend_target_.readback = false;
        if (Expected<void> made = rebuild_target(blend_target_, blend_target_.width, blend_target_.height); !made) {
            std::fprintf(err_, "rewind: interpolation target: %s\n", made.error().message.c_str());
            throw std::runtime_error("rewind: cannot rebuild interpolation target");
        }
    }
    // Nothing drawn or shown before the restore may reach a picture after
    // it: the lists, the words kept for captures and the in-between frame's
    // work all start again.
    r.list.reset();
    r.last_words.clear();
    r.blended_list = render::DisplayList{};
    r.interpolator.previous = render::DisplayList{};
    r.strip_pairs.clear();
    r.have_previous = r.blended_ready = false;
    r.target_rebuilt = true;
    present_.showing_render = false;
    present_.last_present = 0;
    pacing_.last_frame_cycles = 0;
    pacing_.phase_aim = 0;
    ++pacing_.restore_generation;
}

bool Live::overlay_active() {
    for (Extension* ext : menu_.overlays)
        if (ext->overlay_active()) return true;
    return false;
}

bool Live::filter_event(const void* event) {
    // While the bindings screen is open the overlays see no events, so a key meant for a binding
    // cannot be taken by one of them. Otherwise the first overlay to claim an event ends the
    // search.
    if (menu_.bindings_screen.open) return false;
    for (Extension* ext : menu_.overlays)
        if (ext->handle_event(event)) return true;
    return false;
}

bool Live::poll_for_present() {
    present_.polling = true;
    // The answer is stored because take_poll() returns it later without polling again.
    present_.window_alive = window_.poll();
    return present_.window_alive;
}

void Live::handle_menu_keys() {
    WindowMenu menu(window_.input());
    // The host:: prefix is needed: inside the class the plain name finds this method, which hides
    // the free function that holds the rules.
    host::handle_menu_keys(menu, menu_state(), out_, err_);
}

void Live::open_bindings() {
    // A second request while the screen is open is ignored, so the edits and the selected row stay
    // as they are.
    if (menu_.bindings_screen.open) return;
    WindowMenu menu(window_.input());
    open_bindings_screen(menu, menu_state());
}

void Live::load_bindings() {
    WindowMenu menu(window_.input());
    host::load_bindings(menu, menu_.bindings_path, out_, err_);
}

void Live::save_bindings() {
    WindowMenu menu(window_.input());
    host::save_bindings(menu, menu_state(), out_, err_);
}

void Live::draw_fps(u32* pixels, u32 width, u32 height) const {
    draw_fps_text(pixels, width, height, keys_.frame_rate.fps(), keys_.frame_rate.speed());
}

// Describes the current frame to the preview ring, which is given a callback and picks the image
// and the size itself. The frame number is the one present() stored at its start.
void Live::capture_rewind_preview(u64 cycles, VkCommandBuffer command_buffer) {
    if (!preview_ring_.rewind_previews) return;
    PreviewFrame frame;
    frame.cycles = cycles;
    frame.guest_frame = render_.guest_frame;
    frame.shown_width = present_.shown.width;
    frame.shown_height = present_.shown.height;
    frame.resolution_width = size_.resolution_width;
    frame.showing_render = present_.showing_render;
    frame.target_rebuilt = render_.target_rebuilt;
    frame.previewing = pacing_.rewind_previewing;
    preview_ring_.capture(
        frame, command_buffer,
        [this](VkCommandBuffer cmd, render::vk::Image& picture, u32 width, u32 height) {
            target_.blit_to(cmd, picture, width, height);
        },
        out_);
}

void Live::drop_previews_after(u64 cycles) { preview_ring_.drop_after(cycles); }

bool Live::show_preview(std::size_t index) {
    // at() checks the index, so one out of range throws instead of reading past the previews.
    return preview_ring_.show(preview_ring_.previews.at(index), window_, frame_presenter_);
}

void Live::present_in_between_frame() {
    // Cleared before anything can fail, so a blended frame gets one chance to be shown and is
    // never repeated.
    render_.blended_ready = false;
    u32 image = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    render::vk::Swapchain& swapchain = window_.swapchain();
    // Without an image the in-between frame is simply skipped; the real frame that follows makes
    // its own attempt and rebuilds the swapchain if that fails too.
    if (!swapchain.acquire(&image, &cmd)) return;
    const VkExtent2D extent = begin_window_pass(swapchain, cmd, image);
    frame_presenter_.draw_view(cmd, blend_target_.colour.view, blend_target_.width, blend_target_.height, extent);
    vkCmdEndRenderPass(cmd);
    if (!swapchain.present(image)) swapchain.rebuild();
    ++counters_.blended_presented;
    if (present_.throttle) {
        // Measured from the real frame before it, not from now: if that went out at 100 ms and
        // this point is reached at 103 ms, the wait ends at 108.342 ms. When the time has already
        // passed there is no wait.
        const s64 until = present_.last_present + kInBetweenFrameNs;
        if (until > platform::steady_now_ns())
            platform::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
    }
}

// `available` counts pixels, not bytes, and is 0 whenever the result is null. A rendered picture
// has pixels here only if the target is read back.
const u32* Live::shown_pixels(std::size_t* available) {
    if (present_.showing_render) {
        const u8* p = target_.pixels();
        *available = p ? std::size_t{target_.width} * target_.height : 0;
        return reinterpret_cast<const u32*>(p);
    }
    *available = present_.decoded_pixels.size();
    return present_.decoded_pixels.empty() ? nullptr : present_.decoded_pixels.data();
}

// The pads' read polls the window once per frame and leaves `polling` set
// so this present takes the same poll; the flag holds for one present only,
// so the presents of a hold (bindings screen, pause) poll.
bool Live::take_poll() {
    if (present_.polling) {
        present_.polling = false;
    } else {
        poll_for_present();
        // poll_for_present() has just set the flag; left on, it would make the next present skip
        // its own poll.
        present_.polling = false;
    }
    return present_.window_alive;
}

void Live::measure_frame_rate(u64 cycles) {
    // Guest cycles divided by the clock rate give guest seconds, which are measured against host
    // time to get the speed.
    keys_.frame_rate.measure(platform::steady_now_ns(), counters_.presented,
                             static_cast<double>(cycles) / static_cast<double>(kCpuHz));
}

// The rendered picture, or the one the guest drew in video memory; false
// when there is nothing to show (the window keeps its last picture).
bool Live::choose_picture(u64 frame) {
    PresentStage& p = present_;
    render::FramebufferView view;
    const bool view_ok = render::FramebufferView::from_display_registers(registers(), view);
    // The rendered picture needs a live display, a target drawn since it was last made and
    // contents at the displayed address. Selecting the guest target comes last, so the selection
    // is not touched when an earlier test fails.
    const bool rendered = view_ok && view.display_on && !render_.target_rebuilt && target_.has_contents(view.address) &&
                          target_.select_guest_target(view.address);
    if (render_.awaiting_full_display) {
        if (!rendered || !render_.rendered_addresses.count(view.address)) return false;
        render_.awaiting_full_display = false;
        render_.rendered_addresses.clear();
        std::fprintf(out_, "rewind: complete display resumed at frame %llu\n", static_cast<ull>(frame));
        std::fflush(out_);
    }
    if (rendered) {
        p.shown = view;
        p.shown.width = target_.width;
        // The address and format stay the guest's, but the size becomes the target's, which
        // differs from the guest's when rendering is scaled.
        p.shown.height = target_.height;
        p.showing_render = true;
    } else if (view_ok && view.display_on &&
               view.decode(memory_.video_ram.get(), mem::VlMemory::video_ram_size, p.decoded_pixels)) {
        p.shown = view;
        ++counters_.vram_frames;
        p.showing_render = false;
    } else {
        return false;
    }
    p.shown_any = true;
    return true;
}

// The first active overlay's image at the window's size, marked for upload
// when it changed; null when no active overlay gave one.
const u32* Live::overlay_picture(u32 width, u32 height) {
    PresentStage& p = present_;
    for (Extension* ext : menu_.overlays) {
        if (!ext->overlay_active()) continue;
        bool changed = false;
        const u32* image = ext->overlay_image(width, height, &changed);
        // An active overlay without an image does not end the search; a later one may still give
        // one.
        if (!image) continue;
        // A new window size needs an upload even if the overlay reports no change. The mark stays
        // set until present() has uploaded the image.
        if (changed || p.overlay_width != width || p.overlay_height != height) {
            p.overlay_width = width;
            p.overlay_height = height;
            p.overlay_dirty = true;
        }
        return image;
    }
    return nullptr;
}

// The shown picture through the CPU, with what is drawn on it: the
// frame-rate text, the bindings screen and the overlays that give no image
// of their own.
void Live::upload_picture(VkCommandBuffer cmd, bool missing_overlay) {
    std::size_t available = 0;
    const u32* source = shown_pixels(&available);
    const u32 w = present_.shown.width, h = present_.shown.height;
    const std::size_t count = std::size_t{w} * h;
    if (source && available < count) source = nullptr;  // never read past the picture
    const bool fps_shown = keys_.fps_shown;
    BindingsScreen& screen = menu_.bindings_screen;
    if (missing_overlay && source) {
        std::vector<u32>& composite = present_.composite;
        // Overlays draw straight into the pixels they are given, so they get a copy and the
        // rendered or decoded picture stays unmarked. The order sets what covers what: frame rate
        // first, then the overlays, the bindings screen on top.
        composite.assign(source, source + count);
        if (fps_shown) draw_fps(composite.data(), w, h);
        const VkExtent2D output = window_.swapchain().extent();
        const WindowSize window_size{output.width, output.height};
        for (Extension* ext : menu_.overlays)
            if (ext->overlay_active())
                ext->draw_overlay(composite.data(), static_cast<int>(w), static_cast<int>(h), window_size);
        if (screen.open) screen.draw(composite.data(), w, w, h, window_.input().device_names());
        frame_presenter_.upload(cmd, composite.data(), w, h);
    } else if (!fps_shown && !screen.open) {
        if (source) frame_presenter_.upload(cmd, source, w, h);
    } else if (source) {
        // The source is const, so the text and the panel are drawn by the callback into the pixels
        // upload() hands it, without the extra composite copy.
        frame_presenter_.upload(cmd, source, w, h, [this](u32* pixels, u32 pw, u32 ph) {
            if (keys_.fps_shown) draw_fps(pixels, pw, ph);
            if (menu_.bindings_screen.open)
                menu_.bindings_screen.draw(pixels, pw, pw, ph, window_.input().device_names());
        });
    }
}

// The frame-rate key, the screenshot and capture keys, and the screenshots
// and capture asked for at a presented-frame number.
void Live::carry_out_host_keys() {
    HostKeys& k = keys_;
    if (window_.input().action_pressed(HostAction::F10)) {
        k.fps_shown = !k.fps_shown;
        // The measurement starts again at each toggle, so the text does not begin with an average
        // from before the key press.
        k.frame_rate.restart();
    }
    if (window_.input().action_pressed(HostAction::F12)) screenshot();
    if (window_.input().action_pressed(HostAction::F11)) capture_frame();
    // Runs after the counter was raised, so the first presented frame is number 1. That leaves 0
    // free to mean no capture in `capture_at`.
    if (k.screenshot_frames.count(counters_.presented)) screenshot();
    if (k.capture_at != 0 && k.capture_at == counters_.presented) capture_frame();
}

// Returns false only when the window has closed; a frame with nothing to show or no swapchain
// image still returns true. Polling comes first, since the menu and host keys read the input it
// brings in.
bool Live::present(u64 frame, u64 cycles) {
    const HostFloatMode host_mode;
    render_.guest_frame = frame;
    if (!take_poll()) return false;
    rebuild_render_target();
    measure_frame_rate(cycles);
    handle_menu_keys();
    // Such a frame is not counted as presented, and the host keys are not carried out for it.
    if (!choose_picture(frame)) return true;

    const bool overlay = overlay_active();
    // Called on every shown frame, so the controls come back as soon as no overlay is active.
    window_.input().suppress_controls(overlay);
    // True when the GPU can sample the target as it is: nothing has to be drawn by the CPU and the
    // target is not being read back.
    const bool plain = present_.showing_render && !target_.readback && !keys_.fps_shown && !menu_.bindings_screen.open;
    // Goes out ahead of the real frame, because the picture it shows lies between the previous one
    // and this one.
    if (render_.interpolate && render_.blended_ready && plain && !overlay) present_in_between_frame();

    u32 image = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    render::vk::Swapchain& swapchain = window_.swapchain();
    if (!swapchain.acquire(&image, &cmd)) {
        swapchain.rebuild();
        return true;
    }
    // This and the uploads below are recorded before the window pass begins: Vulkan does not allow
    // image copies or blits inside a render pass.
    capture_rewind_preview(cycles, cmd);

    const VkExtent2D output = swapchain.extent();
    const u32* overlay_image = overlay ? overlay_picture(output.width, output.height) : nullptr;
    // An overlay is active but none gave an image, so it has to be drawn into the picture by the
    // CPU, which rules out the direct path.
    const bool missing = overlay && !overlay_image;
    const bool direct = plain && !missing;
    if (!direct) upload_picture(cmd, missing);
    if (overlay_image && present_.overlay_dirty) {
        overlay_presenter_.upload(cmd, overlay_image, present_.overlay_width, present_.overlay_height);
        // Cleared only once the image is uploaded, so an unchanged overlay is drawn again from its
        // earlier upload.
        present_.overlay_dirty = false;
    }

    const VkExtent2D extent = begin_window_pass(swapchain, cmd, image);
    if (direct)
        frame_presenter_.draw_view(cmd, target_.colour.view, target_.width, target_.height, extent);
    else
        frame_presenter_.draw_uploaded(cmd, extent);
    // Drawn after the picture in the same pass, with blending on, so the picture shows through
    // where the overlay allows it.
    if (overlay_image) overlay_presenter_.draw_uploaded(cmd, extent);
    vkCmdEndRenderPass(cmd);
    if (!swapchain.present(image)) swapchain.rebuild();

    // Taken after the real frame is handed over; the next in-between frame's hold is counted from
    // here.
    present_.last_present = platform::steady_now_ns();
    ++counters_.presented;
    carry_out_host_keys();
    return true;
}

// Gathers a snapshot from three places: this object's counters, the renderer's pipeline figures
// and its texture cache. Nothing is reset, so the figures keep growing from call to call.
WindowStatistics Live::statistics() const {
    WindowStatistics s;
    const render::TextureCache& cache = renderer_.texture_cache;
    s.renders = counters_.renders;
    s.backgrounds = counters_.backgrounds;
    s.presented = counters_.presented;
    s.vram_frames = counters_.vram_frames;
    s.written_back = counters_.written_back;
    s.textures_created = cache.created;
    s.textures_failed = cache.failed;
    s.textures_invalidated = cache.invalidated;
    s.palette_changes = counters_.palette_changes;
    s.vehicles_in_use = cache.vehicle.in_use();
    s.vehicle_hd = cache.vehicle.hd_replacements;
    s.vehicle_paints = cache.vehicle.paint_conversions;
    s.vehicle_failures = cache.vehicle.load_failures;
    s.vehicle_cached_bytes = cache.vehicle.bytes_used;
    s.vehicle_plates = cache.vehicle.hd_plates;
    s.pack_in_use = cache.pack.in_use();
    s.pack_hashed = cache.pack.hashed;
    s.pack_hash_ms = cache.pack.hash_ms;
    s.pack_replaced = cache.pack.replaced;
    s.pack_load_failures = cache.pack.load_failures;
    s.pack_load_ms = cache.pack.load_ms;
    s.pack_dumped = cache.pack.dumped;
    s.pack_dump_ms = cache.pack.dump_ms;
    s.interpolate = render_.interpolate;
    s.blended_drawn = counters_.blended_drawn;
    s.blended_presented = counters_.blended_presented;
    s.camera_cuts = counters_.camera_cuts;
    s.vertices_paired = counters_.vertices_paired;
    s.vertices_total = counters_.vertices_total;
    s.strips_not_blended = counters_.strips_not_blended;
    s.blend_ms = counters_.blend_ms;
    s.pipeline_count = renderer_.pipeline_count;
    s.pipelines_prewarmed = renderer_.prewarmed;
    s.pipeline_creation_ms = renderer_.creation_ms;
    s.pipeline_max_creation_ms = renderer_.max_creation_ms;
    s.decode_ns = cache.decode_ns;
    s.upload_ns = cache.upload_ns;
    s.textures_dropped = counters_.textures_dropped;
    s.shown_any = present_.shown_any;
    // Before the first picture the view holds only the constructor's placeholder, so it is not
    // described.
    if (present_.shown_any) s.shown = present_.shown.describe();
    return s;
}

void Live::print_statistics(std::FILE* stream) {
    const HostFloatMode host_mode;
    // The target's own figures are passed as a callback, which lets the printing function decide
    // where in the report they appear.
    print_window_statistics(stream, statistics(), pacing_, [this] { target_.print_metrics(); });
}

}  // namespace quarl::host
