// An offscreen render target: an RGBA8 colour image with a depth-stencil
// image, a clear and a load render pass, one command buffer with its fence,
// optional GPU timestamps and a host-visible read-back buffer. One `render`
// records and submits one display list through the Renderer.
//
// The main target also keeps a colour image per guest framebuffer address
// (at most three in all), so that a title rendering into two or three
// framebuffers in turn finds its earlier picture again; switching swaps
// images rather than copying pictures.
//
// The picture leaves `render` copied into the read-back buffer (`readback`)
// or transitioned for sampling by the presenter. Game thread only; at most
// one submission is in flight, and a submission that has not finished is
// never reused.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "render/display_list.h"
#include "render/render_params.h"
#include "render/vk/context.h"
#include "runtime/types.h"

namespace quarl::render {

// "metrics: NAME unavailable" without samples, else the count, mean, p50,
// p95, p99 (samples at truncate((count - 1) * p) once sorted) and maximum.
void print_metric(const std::string& name, const std::vector<double>& samples, std::FILE* out = stdout);

}  // namespace quarl::render

namespace quarl::render::vk {

class Renderer;

// The colour image of a guest framebuffer address that is not current.
struct GuestImage {
    Image colour;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    u32 layout = 0;  // VkImageLayout it was left in; 0 never rendered
    bool has_picture = false;
    u64 last_use = 0;
};

class Target {
public:
    static constexpr u32 kMaxOtherImages = 2;
    static constexpr size_t kMaxSamples = 65536;
    static constexpr u64 kWaitNs = 1'000'000'000;

    bool readback = true;        // copy each picture into the read-back buffer; false: leave it for sampling
    Context* context = nullptr;  // not owned
    u32 width = 0, height = 0;
    Image colour;                      // R8G8B8A8_UNORM
    Image depth;                       // shared by every colour image
    std::map<u32, GuestImage> others;  // by guest framebuffer address
    u32 address = 0;                   // guest framebuffer address of `colour`
    bool has_picture = false;
    u64 use_counter = 0;
    VkRenderPass clear_pass = VK_NULL_HANDLE;  // the one the Renderer's pipelines are made for
    VkRenderPass load_pass = VK_NULL_HANDLE;
    u32 layout = 0;  // 0 never rendered, 5 shader-read-only, 6 transfer-source
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkQueryPool query_pool = VK_NULL_HANDLE;  // two timestamps, or null
    std::vector<double> gpu_ms;
    std::vector<double> cpu_ms;
    Buffer readback_buffer;
    bool pixels_ready = false;       // readback_buffer holds the current picture
    bool submitted = false;          // a submission has not been waited for
    bool readback_recorded = false;  // the last submission copies into readback_buffer
    std::string error;               // why the last render or read-back failed

    // Fence wait, replaceable so that a GPU that does not finish in time can
    // be tested.
    PFN_vkWaitForFences wait_for_fences = vkWaitForFences;

    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target();

    Expected<void> create(Context& ctx, u32 target_width, u32 target_height);
    // Keeps `readback` and the timing samples.
    void destroy();

    // Makes the image of `guest_address` (FB_W_SOF1 & 0xFFFFFF) current.
    bool select_guest_target(u32 guest_address);
    bool render(Renderer& renderer, const DisplayList& list, const RenderParams& params);
    // Waits up to a second for the submission in flight.
    bool wait();
    bool has_contents(u32 guest_address) const;
    // The current picture (RGBA8, top row first), reading it back when the
    // last submission did not; null without one.
    const u8* pixels();
    // Copies the current image into the read-back buffer and waits for it.
    bool read_back();
    // Records a linear-filtered blit of the current image over the whole
    // destination, left shader-readable.
    void blit_to(VkCommandBuffer cmd, Image& destination, u32 destination_width, u32 destination_height);
    // "CPU render recording" and "GPU render+uploads".
    void print_metrics(std::FILE* out = stdout);

private:
    bool stalled_ = false;             // the last wait timed out: the submission may still run
    bool timestamps_written_ = false;  // the submission in flight writes both timestamps
    bool finish_submission(VkCommandBuffer cmd);
    bool make_framebuffer(VkImageView view, VkFramebuffer& out);
};

}  // namespace quarl::render::vk
