// The presentation pass: one finished picture drawn onto the window's current
// image inside the window's presentation render pass, as a full-screen
// triangle that push constants shrink to keep the picture's aspect
// (letterbox or pillarbox), or stretch over the whole output for overlays.
// The picture is either a caller-owned image view in shader-read layout (a
// render target) or a CPU picture that the presenter uploads into an image
// of its own through a staging buffer.
//
// Frames in flight. Every upload and draw is recorded into the caller's
// command buffer, and the presenter keeps one frame slot per command buffer
// it has seen: its own region of the staging buffer and its own descriptor
// sets for caller views. Vulkan forbids recording a command buffer again
// while its last submission is pending, so when a slot's command buffer
// comes back, nothing the GPU still has to do reads that slot: the host can
// overwrite its staging region and rewrite its sets without waiting. The
// uploaded image is shared; its contents change only through the GPU's own
// barrier after the earlier frames' reads, and it is recreated (on a new
// size), like the staging buffer grown, only after the device is idle.
// A recording holds at most one upload per presenter, recorded before the
// pass that draws it. Game thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <functional>
#include <string>

#include "render/vk/context.h"
#include "runtime/types.h"

namespace quarl::render::vk {

// Push constants of the presentation programs (vertex and fragment stages).
struct PresentConstants {
    float scale[2] = {1.0f, 1.0f};             // picture size, normalised device units (1 = whole output)
    float offset[2] = {0.0f, 0.0f};            // picture centre, normalised device units
    float texel_size[2] = {0.0f, 0.0f};        // 1 / source width, 1 / source height
    float source_per_pixel[2] = {1.0f, 1.0f};  // source pixels per output pixel, per axis
    float keep_alpha[2] = {0.0f, 0.0f};        // first above 0.5: keep the source alpha
};
static_assert(sizeof(PresentConstants) == 40, "the programs read 40 bytes");

// How the frame presenter fits the picture: 0 keeps its aspect with bars,
// 1 fills the output and crops, other values stretch; the aspect is the
// picture's own unless present_forced_aspect is above 0. Both stay 0 for the
// whole run (the port layer's start sets them to 0 again).
extern u8 present_fit_mode;
extern float present_forced_aspect;

// The constants for a picture of `width` x `height` on an output of
// `output`: fitted by the two values above, or stretched with the source
// alpha kept when `blend` (the overlay presenter).
PresentConstants present_constants(u32 width, u32 height, VkExtent2D output, bool blend);

class Presenter {
public:
    // Called on the staged copy of an uploaded picture (pixels, width, height),
    // so what it draws never touches the caller's pixels.
    using DrawCallback = std::function<void(u32* pixels, u32 width, u32 height)>;

    static constexpr u32 kFrameSlots = 3;       // command buffers remembered (the window has 2)
    static constexpr u32 kViewSetsPerSlot = 2;  // caller views drawn in one recording

    bool linear = false;  // sampler filter; set before create
    bool blend = false;   // overlay: premultiplied "over", stretched, alpha kept; set before create
    VkDescriptorSet view_set = VK_NULL_HANDLE;  // set of the last draw_view
    VkImageView bound_view = VK_NULL_HANDLE;    // view last written into a view set
    Context* context = nullptr;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkShaderModule vertex_module = VK_NULL_HANDLE;
    VkShaderModule fragment_module = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;  // binding 0: combined image sampler, fragment
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet image_set = VK_NULL_HANDLE;  // points at the uploaded image
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;  // R8G8B8A8_UNORM
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView image_view = VK_NULL_HANDLE;
    Buffer staging;  // one region per frame slot
    u32 image_width = 0, image_height = 0;
    bool uploaded = false;  // image holds a picture, in shader-read layout
    std::string error;      // why the last upload failed

    Presenter() = default;
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;
    ~Presenter();

    // Set layout, pool, sets, sampler, pipeline layout, both modules and the
    // pipeline for subpass 0 of `pass`.
    Expected<void> create(Context& context, VkRenderPass pass);
    // Waits for the GPU, releases everything; safe to repeat.
    void destroy();

    // Inside the pass: draws a caller-owned view (shader-read layout) of that
    // picture size. False when there is nothing to draw.
    bool draw_view(VkCommandBuffer cmd, VkImageView view, u32 width, u32 height, VkExtent2D extent);
    // Outside a render pass, before the pass that draws it: copies `pixels`
    // (width x height, rows top first) into the presenter's image, calling
    // `draw` on the staged copy first when set.
    bool upload(VkCommandBuffer cmd, const u32* pixels, u32 width, u32 height, const DrawCallback& draw = {});
    // Inside the pass: draws the uploaded picture; false when nothing was uploaded.
    bool draw_uploaded(VkCommandBuffer cmd, VkExtent2D extent);

private:
    struct FrameSlot {
        VkCommandBuffer command_buffer = VK_NULL_HANDLE;
        u64 last_used = 0;
        std::array<VkDescriptorSet, kViewSetsPerSlot> view_sets{};
        u32 next_view_set = 0;
    };

    bool draw(VkCommandBuffer cmd, VkDescriptorSet set, u32 width, u32 height, VkExtent2D extent);
    bool ensure_image(u32 width, u32 height);
    void destroy_image();
    FrameSlot& slot_for(VkCommandBuffer cmd, u32* index);
    void write_set(VkDescriptorSet set, VkImageView view);

    std::array<FrameSlot, kFrameSlots> slots_{};
    u64 slot_clock_ = 0;
    u64 region_bytes_ = 0;
};

}  // namespace quarl::render::vk
