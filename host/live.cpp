/*
 * Two paths meet in the members of Live: render draws a guest list into the target, and present
 * later picks, by the display registers, what the window shows. The open method has to succeed
 * before either, as it makes the window, targets, renderer and presenters they use. Between them,
 * target_rebuilt marks a target with nothing drawn in it yet, blended_ready an in-between picture
 * waiting to be shown, and awaiting_full_display a restore whose first full picture is still due.
 * A size change or a rewind replaces the target and sets these flags again, so neither path relies
 * on pixels or lists from before.
 */
#include "host/live.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/extension.h"
#include "host/live_float_mode.h"
#include "host/live_rules.h"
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

// The switch is read on the first call and kept in a static, so a later change to it has no effect
// in the same run.
bool vram_invalidation_off() {
    static const bool off = env::flag<env::Switch::no_vram_invalidate>();
    return off;
}

// The window as the bindings screen rules see it.
class WindowMenu : public MenuWindow {
public:
    // Holds only a reference. The callers below build one on the stack for a single call, so it
    // holds no menu state of its own between frames.
    explicit WindowMenu(render::vk::Window& w) : w_(w) {}
    bool held(HostAction a) const override { return w_.action_held(a); }
    bool pressed(HostAction a) const override { return w_.action_pressed(a); }
    const Bindings& bindings() const override { return w_.bindings; }
    void apply_bindings(const Bindings& b) override { w_.apply_bindings(b); }
    void start_capture() override { w_.start_capture(); }
    void cancel_capture() override { w_.cancel_capture(); }
    bool take_captured_binding(Binding* b, bool* escaped) override { return w_.take_captured_binding(b, escaped); }
    void set_escape_closes(bool on) override { w_.escape_closes = on; }
    const std::vector<std::string>& device_names() const override { return w_.device_names; }

private:
    render::vk::Window& w_;
};

// The window's presentation pass on its image, cleared to opaque black,
// with viewport and scissor over the whole image.
VkExtent2D begin_window_pass(render::vk::Window& window, VkCommandBuffer cmd, u32 image) {
    // The image index has to come from window.acquire, and the pass is left open: the caller
    // records its draws and then calls vkCmdEndRenderPass.
    const VkExtent2D extent{window.extent[0], window.extent[1]};
    VkClearValue clears[2]{};
    // Clear values are matched to attachments by index, so colour must stay at 0 and depth at 1.
    clears[0].color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    clears[1].depthStencil = {0.0f, 0};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = window.render_pass;
    begin.framebuffer = window.framebuffers[image];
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

// Starts with a 640 by 480 view and a switched-off display, so the sizes are usable before the
// first picture. Nothing counts as shown until present sets shown_any.
Live::Live(mem::VlMemory& memory, pvr::Core& pvr) : memory(memory), pvr(pvr) {
    params.view[0] = 0;
    params.view[1] = 0;
    params.view[2] = 640;
    params.view[3] = 480;
    shown.address = 0;
    shown.width = 640;
    shown.height = 480;
    shown.format = render::kFramebufferRgb565;
    shown.display_on = false;
}

// Members are destroyed in reverse order of declaration, and preview_ring is declared before the
// window, so it would go after the Vulkan device. It is released here while the device still
// exists and is idle. The device is null when the window never got one, and then there is nothing
// to wait for.
Live::~Live() {
    if (window.context.device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(window.context.device);
        preview_ring.release();
    }
}

// Points into the core's own register array, not a copy, so values change as the guest writes
// them. Indexes are in words: a byte offset is divided by 4, as with kRegPaletteRam.
const u32* Live::registers() const { return pvr.regs.data(); }

RenderSize Live::render_size() const {
    return host::render_size(scale, supersample, aspect, resolution_width, resolution_height);
}

MenuState Live::menu_state() {
    return {bindings_screen, bindings_path, bindings_dirty, escape_release_wait, overlays.empty()};
}

// Returns false with the reason in error at the first step that fails; what was already made is
// left for the destructor. The fields interpolate and interpolate_auto are read here, so they must
// be set before the call.
bool Live::open(u32 scale_, bool validation, const std::string& title, float aspect_, bool fullscreen, u32 width,
                u32 height, u32 supersample_) {
    // Named so that it lasts until the function returns; an unnamed temporary would be gone at the
    // end of this line.
    const HostFloatMode host_mode;
    scale = scale_;
    supersample = supersample_;
    resolution_width = width;
    resolution_height = height;
    aspect = requested_aspect = aspect_;
    const RenderSize size = render_size();

    // An aspect of zero or less means 4:3, which gives a window of 960 by 720. This shapes the
    // window only; the drawing size comes from render_size.
    const float window_aspect = aspect_ > 0 ? aspect_ : 4.0f / 3.0f;
    if (!window.create(title, static_cast<int>(window_aspect * 720.0f), 720, validation)) {
        error = window.error;
        return false;
    }
    if (fullscreen) window.set_fullscreen(true);
    render::vk::Context& context = window.context;
    // Tested before any target is made, because Vulkan does not allow an image larger than the
    // device limit. The size already includes the supersampling.
    if (size.width > context.max_image_size || size.height > context.max_image_size) {
        error = "render resolution exceeds this GPU's texture-size limit";
        return false;
    }
    if (!target.create(context, size.width, size.height)) {
        error = target.error;
        return false;
    }
    // The automatic choice has to be settled before the blend target is made below. A 60 Hz
    // display or an unknown rate of 0 turns interpolation off, and 144 Hz leaves it on.
    if (interpolate && interpolate_auto) {
        const double hz = window.display_refresh_hz();
        interpolate = hz > 61.0;
        std::fprintf(out, "interpolation: display %.0f Hz, %s\n", hz, interpolate ? "on" : "off (60 Hz or unknown)");
    }
    if (interpolate) {
        // The in-between frame is only ever sampled by the presenter: leave it
        // in shader-read layout rather than copied out for the CPU.
        blend_target.readback = false;
        if (!blend_target.create(context, size.width, size.height)) {
            error = blend_target.error;
            return false;
        }
    }
    // The renderer takes the target's render pass, so the target must exist first. When the target
    // is rebuilt later, set_render_pass hands over the new pass.
    if (!renderer.init(context, target.clear_pass)) {
        error = renderer.error;
        return false;
    }
    // Both options are set ahead of the create calls. The frame presenter filters only when
    // supersampling, and the overlay presenter blends so that the picture shows through the
    // overlay.
    frame_presenter.linear = supersample > 1;
    overlay_presenter.blend = true;
    if (!frame_presenter.create(context, window.render_pass)) {
        error = frame_presenter.error;
        return false;
    }
    if (!overlay_presenter.create(context, window.render_pass)) {
        error = overlay_presenter.error;
        return false;
    }
    if (!env::flag<env::Switch::no_pipeline_cache>()) {
        // The cache lives in the per-user cache folder, whatever --bindings
        // names; the folder is made now so the save at the end has a place.
        const std::string base = platform::user_folder(platform::UserFolder::cache);
        if (!base.empty()) {
            const std::string p = base + "/quarlon/quarlon/" + render::vk::kPipelineCacheFileName;
            platform::make_user_folder_for(p);
            const auto start = std::chrono::steady_clock::now();
            renderer.load_pipeline_cache(p);
            const double ms = ms_since(start);
            if (renderer.prewarmed > 0) std::fprintf(out, "pipelines: %u prepared in %.1f ms\n", renderer.prewarmed, ms);
        }
    }
    // The renderer gets pointers to guest video memory and to the palette words inside the
    // registers, while the palette format is passed by value as the low two bits of its control
    // register. That is why render passes the format again for each list.
    renderer.set_sources(memory.video_ram.get(), mem::VlMemory::video_ram_size, registers() + kRegPaletteRam / 4,
                         reg_word(registers(), kRegPalRamCtrl) & 3);
    preview_ring.set_context(&context);
    std::fprintf(out, "window: %s, drawing at %ux%u\n", context.gpu_name.c_str(), size.width, size.height);
    std::fprintf(out, "window: presenting through %s\n", window.present_path_name().c_str());
    return true;
}

// The order matters: select the target, build the list, let extensions edit it, bring the texture
// cache up to date, then blend and draw. A target that cannot be selected ends the call before the
// list or the cache is touched.
void Live::render(const std::vector<u32>& words) {
    const HostFloatMode host_mode;
    const u32* regs = registers();
    // Keeps the low 24 bits, so 0x05200000 and 0x00200000 name the same target.
    const u32 write_address = reg_word(regs, kRegFbWSof1) & 0xFFFFFF;
    if (!target.select_guest_target(write_address)) {
        // The flag is shared with the draw failure further down, so one message is printed for the
        // run, whichever comes first, and not one per frame.
        if (!render_error_reported) {
            render_error_reported = true;
            std::fprintf(err, "render target: %s\n", target.error.c_str());
        }
        return;
    }
    last_words = words;
    list.reset();
    list.parse(words);
    // The background goes in after the parse, which starts from an emptied list, and before the
    // extensions, so they see it too.
    if (list.add_background(regs, memory.video_ram.get(), mem::VlMemory::video_ram_size)) ++backgrounds;
    for (Extension* ext : extensions()) ext->on_frame(list);

    const ClipRect clip = clip_from_registers(reg_word(regs, kRegFbXClip), reg_word(regs, kRegFbYClip));
    const bool partial = clip.partial();
    params.clip_enabled = partial;
    params.clip[0] = clip.x;
    params.clip[1] = clip.y;
    params.clip[2] = clip.width;
    params.clip[3] = clip.height;
    // Old pixels are kept when only part of the picture is drawn or the list asks for it, but only
    // if there are any: a target just rebuilt or never drawn has nothing to keep and is drawn
    // afresh.
    params.preserve = (partial || list.preserve_target) && !target_rebuilt && target.has_picture;
    params.clear_clip = !list.preserve_target;
    if (partial) {
        // Only the first eight partial renders are logged, though all of them are counted, so a
        // game that clips every frame does not flood the output.
        if (partial_renders < 8)
            std::fprintf(out, "partial framebuffer: frame %llu target %06x clip %u,%u %ux%u preserve %s\n",
                         static_cast<ull>(guest_frame), write_address, clip.x, clip.y, clip.width, clip.height,
                         params.preserve ? "yes" : "no");
        ++partial_renders;
    }
    const RegisterRenderValues values = render_values_from_registers(regs);
    params.alpha_ref = values.alpha_ref;
    params.shadow_scale = values.shadow_scale;
    render::FogParams::from_registers(regs, params.fog);
    params.sort_translucent = values.sort_translucent;

    render::TextureCache& cache = renderer.texture_cache;
    cache.end_frame();
    // Runs before the draw so that textures whose guest memory was written since the last list are
    // decoded again. The last argument turns false when the switch disables invalidation.
    textures_dropped += cache.invalidate_dirty_pages(memory.vram_dirty.data(), memory.vram_dirty.size(),
                                                     memory.vram_any_dirty, !vram_invalidation_off());
    const u32 stride = texture_stride(reg_word(regs, kRegTextControl));
    // Textures already decoded with the old stride would be wrong under the new one, and the
    // change does not show up as a memory write, so the whole cache goes.
    if (stride != cache.stride) {
        cache.clear();
        cache.stride = stride;
    }
    if (cache.update_palette(regs + kRegPaletteRam / 4, reg_word(regs, kRegPalRamCtrl) & 3)) ++palette_changes;

    if (interpolate) {
        blended_ready = false;
        // Blending needs an earlier list, so the first render after start, a resize or a rewind
        // only stores its own. The second is the first that can give an in-between picture.
        if (have_previous) {
            render::InterpolationStats stats;
            const auto start = std::chrono::steady_clock::now();
            const bool blended = interpolator.blend(list, interpolation_params, strip_pairs, blended_list, stats);
            blend_ms += ms_since(start);
            vertices_total += stats.current_vertices;
            vertices_paired += stats.paired_vertices;
            strips_not_blended += stats.strips_not_blended;
            if (!blended) {
                ++camera_cuts;
            } else if (blend_target.render(renderer, blended_list, params)) {
                blended_ready = true;
                ++blended_drawn;
            }
        }
        // Stored after the blend, which still needs the older list, and also after a camera cut,
        // so that the next frame is paired with the new scene and not the one before the cut.
        interpolator.previous = list;
        have_previous = true;
    }
    // Cleared only now because the preserve rule above still needed it. From here present may show
    // the target again.
    target_rebuilt = false;
    if (!target.render(renderer, list, params)) {
        if (!render_error_reported) {
            render_error_reported = true;
            std::fprintf(err, "render: %s\n", target.error.c_str());
        }
        return;
    }
    // Comes after the draw, because it copies the finished pixels back to guest memory.
    invalidate_writeback();
    // After a rewind only an unclipped render counts, as a partial one would leave the rest of the
    // new target without a picture. The set is what present checks before it resumes.
    if (awaiting_full_display && !partial) rendered_addresses.insert(write_address);
    ++renders;
}

void Live::invalidate_writeback() {
    const u32* regs = registers();
    render::FramebufferView display;
    // The size for the write view is taken from the display registers, with 640 by 480 as the
    // fallback when they give no usable view.
    u32 w = 640, h = 480;
    if (render::FramebufferView::from_display_registers(regs, display)) {
        w = display.width;
        h = display.height;
    }
    render::FramebufferView view;
    if (!render::FramebufferView::from_write_registers(regs, w, h, view)) return;
    if (!writeback) return;
    const u8* pixels = target.pixels();
    if (!pixels) return;
    if (!view.write_back(reinterpret_cast<const u32*>(pixels), target.width, target.height, memory.video_ram.get(),
                         mem::VlMemory::video_ram_size))
        return;
    ++written_back;
    // For 640 by 480 at 2 bytes a pixel with no extra stride this is 614,400 bytes. The sum is
    // done in 64 bits and its end is cut at the size of video memory, so a picture near the top
    // cannot run past it.
    const u64 bytes = u64{view.width + view.stride_extra} * view.bytes_per_pixel() * view.height;
    // Textures that overlap the written range still hold the earlier bytes, so they are dropped. A
    // game that uses its own picture as a texture then sees the new one.
    if (!env::flag<env::Switch::no_writeback_invalidate>()) {
        const u64 end = std::min<u64>(u64{view.address} + bytes, mem::VlMemory::video_ram_size);
        renderer.texture_cache.invalidate(view.address, static_cast<u32>(end), true);
    }
}

// Called by each present; requests from outside are only carried out here, between frames. It
// returns at once when nothing was asked for.
void Live::rebuild_render_target() {
    const RebuildRequest request = rebuild_request(requested_aspect, aspect, requested_scale, scale);
    if (!request.any()) return;
    if (request.aspect_change) aspect = requested_aspect;
    if (request.scale_change) scale = requested_scale;
    const RenderSize size = render_size();
    // A new aspect or scale can still give the same size, and then the target and its picture are
    // kept, with no wait for the GPU.
    if (size.width == target.width && size.height == target.height) return;
    // Images may not be destroyed while submitted commands still use them, hence the wait.
    vkDeviceWaitIdle(window.context.device);
    // The readback choice is carried over by hand: saved before destroy and set again before
    // create.
    const bool readback = target.readback;
    target.destroy();
    target.readback = readback;
    if (!target.create(window.context, size.width, size.height))
        std::fprintf(err, "window: cannot rebuild the render target: %s\n", target.error.c_str());
    renderer.set_render_pass(target.clear_pass);
    if (interpolate) {
        blend_target.destroy();
        blend_target.readback = false;
        blend_target.create(window.context, size.width, size.height);
        // The blend target has new, empty images, so a waiting in-between picture is gone and
        // pairing starts again from the next list.
        have_previous = blended_ready = false;
    }
    // Until the next render clears this, present does not take the new target as a picture. It
    // falls back to video memory, or leaves the window as it is.
    target_rebuilt = true;
    std::fprintf(out, "window: render target now %ux%u (aspect %.3f)\n", size.width, size.height, aspect);
}

// To be called once guest memory has been restored. The targets keep their old size but get fresh
// images, and a failure throws instead of returning.
void Live::rebuild_targets_after_rewind() {
    const HostFloatMode host_mode;
    awaiting_full_display = true;
    rendered_addresses.clear();
    vkDeviceWaitIdle(window.context.device);
    // The restore replaced video memory as a whole, so no cached texture can be assumed to match
    // it.
    renderer.texture_cache.clear();
    // A target that cannot be made again would leave the run drawing into
    // destroyed images: the run stops instead.
    const u32 width = target.width, height = target.height;
    const bool readback = target.readback;
    target.destroy();
    target.readback = readback;
    if (!target.create(window.context, width, height)) {
        std::fprintf(err, "rewind: render target: %s\n", target.error.c_str());
        throw std::runtime_error("rewind: cannot rebuild render targets");
    }
    renderer.set_render_pass(target.clear_pass);
    if (interpolate) {
        const u32 blend_width = blend_target.width, blend_height = blend_target.height;
        blend_target.destroy();
        blend_target.readback = false;
        if (!blend_target.create(window.context, blend_width, blend_height)) {
            std::fprintf(err, "rewind: interpolation target: %s\n", blend_target.error.c_str());
            throw std::runtime_error("rewind: cannot rebuild interpolation target");
        }
    }
    // Nothing drawn or shown before the restore may reach a picture after
    // it: the lists, the words kept for captures and the in-between frame's
    // work all start again.
    list.reset();
    last_words.clear();
    blended_list = render::DisplayList{};
    interpolator.previous = render::DisplayList{};
    strip_pairs.clear();
    have_previous = blended_ready = false;
    target_rebuilt = true;
    showing_render = false;
    // With zero here the half-frame deadline in present_in_between_frame lies in the past, so the
    // first one after a restore does not sleep.
    last_present = 0;
    last_frame_cycles = 0;
    phase_aim = 0;
    ++restore_generation;
}

bool Live::overlay_active() {
    for (Extension* ext : overlays)
        if (ext->overlay_active()) return true;
    return false;
}

void Live::handle_menu_keys() {
    // The host:: below is needed: inside the class the bare name would find this member and not
    // the free function.
    WindowMenu menu(window);
    host::handle_menu_keys(menu, menu_state(), out, err);
}

void Live::open_bindings() {
    if (bindings_screen.open) return;
    WindowMenu menu(window);
    open_bindings_screen(menu, menu_state());
}

void Live::load_bindings() {
    WindowMenu menu(window);
    host::load_bindings(menu, bindings_path, out, err);
}

void Live::save_bindings() {
    WindowMenu menu(window);
    host::save_bindings(menu, menu_state(), out, err);
}

void Live::draw_fps(u32* pixels, u32 width, u32 height) const { draw_fps_text(pixels, width, height, fps, speed); }

// Must run between acquire and the start of the window pass, because Vulkan forbids blits inside a
// render pass. The copy goes into the same command buffer as the frame.
void Live::capture_rewind_preview(u64 cycles, VkCommandBuffer command_buffer) {
    if (!preview_ring.rewind_previews) return;
    PreviewFrame frame;
    frame.cycles = cycles;
    frame.guest_frame = guest_frame;
    frame.shown_width = shown.width;
    frame.shown_height = shown.height;
    frame.resolution_width = resolution_width;
    frame.showing_render = showing_render;
    frame.target_rebuilt = target_rebuilt;
    frame.previewing = rewind_previewing;
    preview_ring.capture(frame, command_buffer,
                         [this](VkCommandBuffer cmd, render::vk::Image& picture, u32 width, u32 height) {
                             target.blit_to(cmd, picture, width, height);
                         },
                         out);
}

void Live::drop_previews_after(u64 cycles) { preview_ring.drop_after(cycles); }

// Shows the blended picture at once, then waits so that the real one follows about half a frame
// after the last. It uses an acquired image of its own, separate from the one present takes next.
void Live::present_in_between_frame() {
    // Cleared first, so a blended picture is tried once only, even when acquire fails.
    blended_ready = false;
    u32 image = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (!window.acquire(&image, &cmd)) return;
    const VkExtent2D extent = begin_window_pass(window, cmd, image);
    frame_presenter.draw_view(cmd, blend_target.colour.view, blend_target.width, blend_target.height, extent);
    vkCmdEndRenderPass(cmd);
    if (!window.present(image)) window.rebuild();
    ++blended_presented;
    if (throttle) {
        // The deadline is 8.342 ms after the last real present, about half of a 60 Hz frame. If
        // this call comes 2 ms after that present, the blended picture goes out then and the real
        // one waits until 8.342 ms; when already late there is no wait.
        const s64 until = last_present + 8342000;
        if (until > platform::steady_now_ns())
            platform::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
    }
}

// The count is in pixels, not bytes, and is 0 with a null pointer when there is no picture. The
// pointer belongs to the target or to decoded_pixels, so it is good only until the next draw or
// decode.
const u32* Live::shown_pixels(std::size_t* available) {
    if (showing_render) {
        const u8* p = target.pixels();
        *available = p ? std::size_t{target.width} * target.height : 0;
        return reinterpret_cast<const u32*>(p);
    }
    *available = decoded_pixels.size();
    return decoded_pixels.empty() ? nullptr : decoded_pixels.data();
}

// True does not mean that a picture was shown: the call also returns true when there is nothing to
// show, when a rewind is still waiting, or when no window image could be acquired.
bool Live::present(u64 frame, u64 cycles) {
    const HostFloatMode host_mode;
    guest_frame = frame;
    // The pads' read polls the window once per frame and leaves `polling`
    // set so this present takes the same poll; the flag holds for one
    // present only, so the presents of a hold (bindings screen, pause) poll.
    if (polling) {
        polling = false;
    } else {
        polling = true;
        window_alive = window.poll();
        polling = false;
    }
    if (!window_alive) return false;
    rebuild_render_target();

    const double g = static_cast<double>(cycles) / static_cast<double>(kCpuHz);
    const s64 now = platform::steady_now_ns();
    // Zero starts a new measurement. Each one lasts at least half a second: 30 presents in 0.5 s
    // give 60 fps, and 0.5 s of guest time in that span gives a speed of 1.0. In-between pictures
    // have their own counter and do not raise the rate.
    if (fps_since == 0) {
        fps_since = now;
        fps_presented_base = presented;
        fps_guest_base = g;
    } else if (now - fps_since >= 500000000) {
        const double elapsed = static_cast<double>(now - fps_since) / 1e9;
        fps = static_cast<double>(presented - fps_presented_base) / elapsed;
        speed = (g - fps_guest_base) / elapsed;
        fps_since = now;
        fps_presented_base = presented;
        fps_guest_base = g;
    }

    handle_menu_keys();

    const u32* regs = registers();
    render::FramebufferView view;
    const bool view_ok = render::FramebufferView::from_display_registers(regs, view);
    // The tests run left to right and stop at the first that fails, so the target's selection
    // moves to the displayed address only when it has a picture there.
    bool rendered = view_ok && view.display_on && !target_rebuilt && target.has_contents(view.address) &&
                    target.select_guest_target(view.address);
    if (awaiting_full_display) {
        // Leaving here keeps the last picture in the window. Both conditions are needed: the
        // target is showable, and this address has had a full render since the restore.
        if (!rendered || !rendered_addresses.count(view.address)) return true;
        awaiting_full_display = false;
        rendered_addresses.clear();
        std::fprintf(out, "rewind: complete display resumed at frame %llu\n", static_cast<ull>(frame));
        std::fflush(out);
    }
    if (rendered) {
        shown = view;
        // The view keeps the guest's address and format but takes the target's size, since
        // shown_pixels then returns the target's pixels and the two must agree.
        shown.width = target.width;
        shown.height = target.height;
        showing_render = true;
    } else if (view_ok && view.display_on &&
               view.decode(memory.video_ram.get(), mem::VlMemory::video_ram_size, decoded_pixels)) {
        shown = view;
        ++vram_frames;
        showing_render = false;
    } else {
        return true;  // nothing to show: the window keeps its last picture
    }
    shown_any = true;
    const bool overlay = overlay_active();
    window.input_suppressed = overlay;

    // The same conditions as the direct path below, because a blended picture can only be sampled
    // on the GPU. Text, a menu or an overlay would be missing from it and would flicker.
    if (interpolate && blended_ready && showing_render && !target.readback && !fps_shown && !bindings_screen.open &&
        !overlay)
        present_in_between_frame();

    u32 image = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (!window.acquire(&image, &cmd)) {
        window.rebuild();
        return true;
    }
    capture_rewind_preview(cycles, cmd);

    const u32 ww = window.extent[0], wh = window.extent[1];
    const u32* overlay_image = nullptr;
    if (overlay) {
        // The first active overlay that supplies an image wins. It is uploaded again only when it
        // changed or the window has a new size; otherwise the earlier upload is reused.
        for (Extension* ext : overlays) {
            if (!ext->overlay_active()) continue;
            bool changed = false;
            overlay_image = ext->overlay_image(ww, wh, &changed);
            if (overlay_image) {
                if (changed || overlay_width != ww || overlay_height != wh) {
                    overlay_width = ww;
                    overlay_height = wh;
                    overlay_dirty = true;
                }
                break;
            }
        }
    }
    // An active overlay without an image has to draw on CPU pixels instead, and that rules out the
    // direct path.
    const bool missing = overlay && !overlay_image;
    const bool direct = showing_render && !target.readback && !fps_shown && !bindings_screen.open && !missing;
    if (!direct) {
        std::size_t available = 0;
        const u32* source = shown_pixels(&available);
        const u32 w = shown.width, h = shown.height;
        const std::size_t count = std::size_t{w} * h;
        if (source && available < count) source = nullptr;  // never read past the picture
        if (missing && source) {
            // Drawing is done on a copy, so the target's or decoded pixels stay unchanged. The
            // order sets what lies on top: frame rate, then overlays, then the bindings screen.
            composite.assign(source, source + count);
            if (fps_shown) draw_fps(composite.data(), w, h);
            for (Extension* ext : overlays)
                if (ext->overlay_active())
                    ext->draw_overlay(composite.data(), static_cast<int>(w), static_cast<int>(h), WindowSize{ww, wh});
            if (bindings_screen.open) bindings_screen.draw(composite.data(), w, w, h, window.device_names);
            frame_presenter.upload(cmd, composite.data(), w, h);
        } else if (!fps_shown && !bindings_screen.open) {
            if (source) frame_presenter.upload(cmd, source, w, h);
        } else if (source) {
            // Text and menu are drawn by the callback on the pixels it is handed, so this path
            // needs no composite copy.
            frame_presenter.upload(cmd, source, w, h, [this](u32* pixels, u32 pw, u32 ph) {
                if (fps_shown) draw_fps(pixels, pw, ph);
                if (bindings_screen.open) bindings_screen.draw(pixels, pw, pw, ph, window.device_names);
            });
        }
    }
    // Uploads are recorded before the pass begins, as Vulkan does not allow copy commands inside
    // one. The dirty flag stays set until the upload has been recorded.
    if (overlay_image && overlay_dirty) {
        overlay_presenter.upload(cmd, overlay_image, overlay_width, overlay_height);
        overlay_dirty = false;
    }

    const VkExtent2D extent = begin_window_pass(window, cmd, image);
    if (direct)
        frame_presenter.draw_view(cmd, target.colour.view, target.width, target.height, extent);
    else
        frame_presenter.draw_uploaded(cmd, extent);
    // Drawn second so that it blends over the picture.
    if (overlay_image) overlay_presenter.draw_uploaded(cmd, extent);
    vkCmdEndRenderPass(cmd);
    if (!window.present(image)) window.rebuild();

    last_present = platform::steady_now_ns();
    ++presented;
    // Resetting fps_since makes the next present start a new measurement.
    if (window.action_pressed(HostAction::F10)) {
        fps_shown = !fps_shown;
        fps_since = 0;
    }
    if (window.action_pressed(HostAction::F12)) screenshot();
    if (window.action_pressed(HostAction::F11)) capture_frame();
    // The counter has already gone up, so frame numbers start at 1 for the first picture shown,
    // and 0 in capture_at can mean no capture.
    if (screenshot_frames.count(presented)) screenshot();
    if (capture_at != 0 && capture_at == presented) capture_frame();
    return true;
}

// Gathers plain copies of the counters from this object, the renderer and the texture cache; it
// resets none of them, so it can be called more than once.
WindowStatistics Live::statistics() const {
    WindowStatistics s;
    const render::TextureCache& cache = renderer.texture_cache;
    s.renders = renders;
    s.backgrounds = backgrounds;
    s.presented = presented;
    s.vram_frames = vram_frames;
    s.written_back = written_back;
    s.textures_created = cache.created;
    s.textures_failed = cache.failed;
    s.textures_invalidated = cache.invalidated;
    s.palette_changes = palette_changes;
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
    s.interpolate = interpolate;
    s.blended_drawn = blended_drawn;
    s.blended_presented = blended_presented;
    s.camera_cuts = camera_cuts;
    s.vertices_paired = vertices_paired;
    s.vertices_total = vertices_total;
    s.strips_not_blended = strips_not_blended;
    s.blend_ms = blend_ms;
    s.pipeline_count = renderer.pipeline_count;
    s.pipelines_prewarmed = renderer.prewarmed;
    s.pipeline_creation_ms = renderer.creation_ms;
    s.pipeline_max_creation_ms = renderer.max_creation_ms;
    s.decode_ns = cache.decode_ns;
    s.upload_ns = cache.upload_ns;
    s.textures_dropped = textures_dropped;
    s.shown_any = shown_any;
    // The view holds the constructor's defaults until something is shown, so it is described only
    // after that.
    if (shown_any) s.shown = shown.describe();
    return s;
}

void Live::print_statistics(std::FILE* stream) {
    const HostFloatMode host_mode;
    print_window_statistics(stream, statistics(), *this, [this] { target.print_metrics(); });
}

}  // namespace quarl::host
