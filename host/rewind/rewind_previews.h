// GPU preview pictures of presented frames for hold-to-rewind.
//
// The windowed run (Live) holds one RewindPreviews and calls it from its own
// capture_rewind_preview / drop_previews_after. Every second presented guest
// frame is blitted into a device-local RGBA8 image, so that rewinding shows
// pictures without any CPU read-back. The ring is bounded by a byte budget
// (an eighth of the largest device-local heap, 64 MiB to 2 GiB) and by age
// (3e9 CPU cycles, about 15 guest seconds).
//
// Everything runs on the game thread.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdio>
#include <deque>
#include <functional>

#include "render/vk/context.h"
#include "runtime/types.h"

namespace quarl::render::vk {
class Window;
class Presenter;
}  // namespace quarl::render::vk

namespace quarl::host {

struct RewindPreview {
    u64 cycles = 0;       // CPU cycle count of the presented frame
    u64 guest_frame = 0;  // its guest frame count
    u32 width = 0;
    u32 height = 0;
    render::vk::Image picture;  // RGBA8 unorm, transfer destination and sampled
};

// Fixed bookkeeping charge per picture, on top of its pixels.
inline constexpr u64 kPreviewCharge = 262144;
// Previews older than this many CPU cycles than the newest frame are evicted.
inline constexpr u64 kPreviewMaxAgeCycles = 3000000000ull;
inline constexpr u64 kPreviewBudgetMin = 0x4000000ull;   // 64 MiB
inline constexpr u64 kPreviewBudgetMax = 0x80000000ull;  // 2 GiB
inline constexpr u32 kPreviewMaxWidth = 2560;
inline constexpr u32 kPreviewMinWidth = 640;
inline constexpr u32 kPreviewDefaultResolutionWidth = 1920;

// Budget for a GPU whose largest device-local heap has `largest_heap` bytes.
u64 preview_budget_for_heap(u64 largest_heap);
// Largest device-local heap of `physical_device` (0 when it has none).
u64 largest_device_local_heap(VkPhysicalDevice physical_device);

struct PreviewSize {
    u32 width = 0;
    u32 height = 0;
};
// Picture size for a shown picture of shown_width x shown_height, the
// --resolution width (0: none given) and the budget. Zero when the shown
// size is empty.
PreviewSize preview_size(u32 shown_width, u32 shown_height, u32 resolution_width, u64 budget);
// Bytes charged against the budget for one picture.
inline u64 preview_charge(u32 width, u32 height) { return static_cast<u64>(width) * height * 4 + kPreviewCharge; }

// What the windowed run knows about the frame it is presenting.
struct PreviewFrame {
    u64 cycles = 0;
    u64 guest_frame = 0;
    u32 shown_width = 0;  // size of the picture last shown (Live::shown)
    u32 shown_height = 0;
    u32 resolution_width = 0;     // --resolution width, 0 when none
    bool showing_render = false;  // the frame comes from the renderer
    bool target_rebuilt = false;  // targets were just rebuilt after a rewind
    bool previewing = false;      // previews are being shown (rewind held)
};

// Records into `cmd` a blit of the main render target's current image into
// `picture` (width x height, undefined layout) and leaves it ready for
// sampling. Live passes the main target's blit_to.
using PreviewBlit = std::function<void(VkCommandBuffer cmd, render::vk::Image& picture, u32 width, u32 height)>;

class RewindPreviews {
public:
    bool rewind_previews = false;        // previews are taken; set when rewind is set up
    std::deque<RewindPreview> previews;  // oldest first
    u64 preview_bytes = 0;               // sum of preview_charge over previews
    u64 preview_budget = 0;              // 0 until the first capture, then fixed
    u64 taken_over = 0;                  // images reused from an evicted equal-size preview
    u64 create_failures = 0;             // frames skipped because no image could be made

    RewindPreviews() = default;
    RewindPreviews(const RewindPreviews&) = delete;
    RewindPreviews& operator=(const RewindPreviews&) = delete;
    ~RewindPreviews();

    // The device the pictures live on; must be set before the first capture
    // and stay alive until release().
    void set_context(render::vk::Context* context) { context_ = context; }
    // Fixes the budget without asking the device (tests, or a caller that
    // knows better). Only effective before the first capture.
    void set_budget(u64 budget) { preview_budget = budget; }

    // Live::capture_rewind_preview: called for every real frame presented,
    // with the present's command buffer. Returns true when a picture was
    // recorded. Lines go to `out`.
    bool capture(const PreviewFrame& frame, VkCommandBuffer cmd, const PreviewBlit& blit, std::FILE* out = stdout);
    // Live::drop_previews_after: waits for the device, then drops every
    // preview whose cycles >= `cycles`, newest first. 0 drops them all.
    void drop_after(u64 cycles);
    // Destroys every picture (device idle first). Live calls it before the
    // device goes away.
    void release();

    // Draws `preview` into the window: waits for the queue, acquires an image,
    // draws the picture fitted to the window and presents. When the acquire
    // fails the window is rebuilt instead. False when the window is gone
    // (a failed rebuild or present).
    bool show(const RewindPreview& preview, render::vk::Window& window, render::vk::Presenter& presenter);

private:
    render::vk::Context* context_ = nullptr;
    bool size_reported_ = false;  // the picture size line is printed once
    bool gpu_may_read_ = false;   // a shown preview may still be read by the GPU
};

}  // namespace quarl::host
