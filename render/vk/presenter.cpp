/*
 * Draws one picture as a single triangle, taking it either from a caller's view or from pixels
 * first copied into an image of its own. create() builds the objects that do not depend on picture
 * size; the image and the staging buffer appear on the first upload and are replaced when the size
 * demands it. upload() and draw_view() both go through slot_for(), which ties staging space and
 * descriptor sets to a command buffer, and both drawing paths end in draw(), which computes the
 * push constants afresh. The uploaded flag links the two halves: it picks the barrier for the next
 * copy and permits draw_uploaded().
 */
#include "render/vk/presenter.h"

#include <cstring>

#include "render/vk/pipeline_state.h"

namespace quarl::render::vk {

namespace {

// Held as u32 arrays so that the alignment and the multiple-of-4 size that Vulkan asks of SPIR-V
// come from the type itself.
constexpr u32 kVertexWords[] = {
#include "render/vk/shaders/present.vert.inc"
};
constexpr u32 kFragmentWords[] = {
#include "render/vk/shaders/present.frag.inc"
};

// One set for the uploaded image plus two for each of three slots: 1 + 3 * 2 = 7. Pool size and
// set allocation both use this count, so the pool is used up exactly.
constexpr u32 kSetCount = 1 + Presenter::kFrameSlots * Presenter::kViewSetsPerSlot;

}  // namespace

// Both values are read while a draw is being recorded, so a change shows from the next draw on and
// needs no new pipeline. A presenter with blend set ignores them.
u8 present_fit_mode = 0;
float present_forced_aspect = 0.0f;

// Expects non-zero sizes, which draw() checks first, because the aspects and texel sizes divide by
// them. The scale stays at its default of 1 on an axis that is not adjusted, so stretching is
// simply the case where neither branch touches it.
PresentConstants present_constants(u32 width, u32 height, VkExtent2D output, bool blend) {
    PresentConstants pc;
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float out_w = static_cast<float>(output.width);
    const float out_h = static_cast<float>(output.height);
    if (!blend) {
        const float picture_aspect = present_forced_aspect > 0.0f ? present_forced_aspect : w / h;
        const float output_aspect = out_w / out_h;
        if (present_fit_mode == 0) {
            if (output_aspect > picture_aspect) {
                // A 640x480 picture on 1920x1080 has aspect 1.333 against 1.778, so the x scale is
                // 0.75 and the picture covers 1440 of the 1920 columns.
                pc.scale[0] = picture_aspect / output_aspect;  // pillarbox
            } else {
                // A 1280x720 picture on 1920x1200 has aspect 1.778 against 1.6, so the y scale is
                // 0.9 and the picture covers 1080 of the 1200 rows. Equal aspects also come here
                // and give 1.
                pc.scale[1] = output_aspect / picture_aspect;  // letterbox
            }
        } else if (present_fit_mode == 1) {
            // Fill and crop: the picture overhangs the output on one axis.
            if (output_aspect > picture_aspect) {
                // The ratio is the inverse of the one used for bars, so it is above 1: 640x480 on
                // 1920x1080 gives a y scale of 1.333, which is 1440 rows of which 1080 are
                // visible.
                pc.scale[1] = output_aspect / picture_aspect;
            } else {
                pc.scale[0] = picture_aspect / output_aspect;
            }
        }
    }
    pc.texel_size[0] = 1.0f / w;
    pc.texel_size[1] = 1.0f / h;
    // Measured on the scaled picture, not on the visible output. In the 640x480 pillarbox case
    // this gives 640 / 1440 = 0.444 across and 480 / 1080 = 0.444 down; a forced aspect or
    // stretching can make the two differ. A covered size of zero falls back to 1 rather than
    // dividing by it.
    const float covered_w = out_w * pc.scale[0];
    const float covered_h = out_h * pc.scale[1];
    pc.source_per_pixel[0] = covered_w > 0.0f ? w / covered_w : 1.0f;
    pc.source_per_pixel[1] = covered_h > 0.0f ? h / covered_h : 1.0f;
    if (blend) pc.keep_alpha[0] = 1.0f;
    return pc;
}

Presenter::~Presenter() { destroy(); }

// Each handle goes straight into a member, so when a step fails the early return leaves the
// earlier objects owned by the presenter, and the next destroy() releases them. Where a failed
// call might leave its output undefined, the member is set back to null so that destroy() skips
// it.
Expected<void> Presenter::create(Context& ctx, VkRenderPass pass) {
    // Has to come before the two assignments below, since destroy() clears context and
    // render_pass. It leaves linear and blend alone, so options set beforehand still apply.
    destroy();  // a second create starts afresh
    context = &ctx;
    render_pass = pass;
    VkDevice device = ctx.device;
    if (!device) return Error{"no Vulkan device for the presenter"};

    set_layout = create_sampler_set_layout(device);
    if (!set_layout) return Error{"vkCreateDescriptorSetLayout failed for the presenter"};

    // The uploaded image's set, and the view sets of every frame slot.
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kSetCount};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = kSetCount;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    if (vkCreateDescriptorPool(device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
        pool = VK_NULL_HANDLE;
        return Error{"vkCreateDescriptorPool failed for the presenter"};
    }

    VkDescriptorSetLayout layouts[kSetCount];
    for (VkDescriptorSetLayout& l : layouts) l = set_layout;
    VkDescriptorSet sets[kSetCount] = {};
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = kSetCount;
    alloc.pSetLayouts = layouts;
    if (vkAllocateDescriptorSets(device, &alloc, sets) != VK_SUCCESS)
        return Error{"vkAllocateDescriptorSets failed for the presenter"};
    // Set 0 belongs to the uploaded image and the rest are dealt out two per slot: slot 1 gets
    // sets 3 and 4, slot 2 gets sets 5 and 6.
    image_set = sets[0];
    for (u32 s = 0; s < kFrameSlots; ++s) {
        slots_[s] = FrameSlot{};
        for (u32 v = 0; v < kViewSetsPerSlot; ++v) slots_[s].view_sets[v] = sets[1 + s * kViewSetsPerSlot + v];
    }
    view_set = slots_[0].view_sets[0];

    VkSamplerCreateInfo sampler_info{};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.magFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    sampler_info.minFilter = sampler_info.magFilter;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps linear filtering at the picture's border from mixing in texels of the
    // opposite edge.
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.mipLodBias = 0.0f;
    sampler_info.anisotropyEnable = VK_FALSE;
    sampler_info.maxAnisotropy = 1.0f;
    sampler_info.compareEnable = VK_FALSE;
    sampler_info.minLod = 0.0f;
    sampler_info.maxLod = 1000.0f;
    sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    sampler_info.unnormalizedCoordinates = VK_FALSE;
    if (vkCreateSampler(device, &sampler_info, nullptr, &sampler) != VK_SUCCESS) {
        sampler = VK_NULL_HANDLE;
        return Error{"vkCreateSampler failed for the presenter"};
    }

    // The size comes from the struct itself, so the range and the bytes pushed in draw() cannot
    // drift apart.
    pipeline_layout = create_pipeline_layout(device, set_layout, sizeof(PresentConstants));
    if (!pipeline_layout) return Error{"vkCreatePipelineLayout failed for the presenter"};

    vertex_module = create_shader_module(device, kVertexWords, sizeof kVertexWords);
    fragment_module = create_shader_module(device, kFragmentWords, sizeof kFragmentWords);
    if (!vertex_module || !fragment_module) return Error{"the presentation shaders would not load"};

    // No vertex input is set because the triangle is drawn without vertex buffers. The object
    // lives until create() returns, which keeps the pointers behind info() valid during the call
    // below.
    GraphicsPipelineState state(vertex_module, fragment_module, pipeline_layout, render_pass);
    // Premultiplied "over" for colour and alpha alike.
    if (blend) state.blend_with(VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
    if (vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &state.info(), nullptr, &pipeline) != VK_SUCCESS) {
        pipeline = VK_NULL_HANDLE;
        return Error{"vkCreateGraphicsPipelines failed for the presenter"};
    }
    return {};
}

// The Context is dereferenced here and also on destruction, so it and its device must outlive the
// presenter or destroy() must be called first. The handles are cleared even when there is no
// device, which makes a repeated call, or one after a partial create(), harmless.
void Presenter::destroy() {
    if (context && context->device) {
        VkDevice device = context->device;
        // Submitted frames may still use the pipeline, the sets and the image, and Vulkan forbids
        // destroying objects that pending work refers to.
        vkDeviceWaitIdle(device);
        destroy_image();
        if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
        if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
        if (vertex_module) vkDestroyShaderModule(device, vertex_module, nullptr);
        if (fragment_module) vkDestroyShaderModule(device, fragment_module, nullptr);
        if (sampler) vkDestroySampler(device, sampler, nullptr);
        if (pool) vkDestroyDescriptorPool(device, pool, nullptr);  // frees its sets
        if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    }
    pipeline = VK_NULL_HANDLE;
    pipeline_layout = VK_NULL_HANDLE;
    vertex_module = VK_NULL_HANDLE;
    fragment_module = VK_NULL_HANDLE;
    sampler = VK_NULL_HANDLE;
    pool = VK_NULL_HANDLE;
    set_layout = VK_NULL_HANDLE;
    image_set = VK_NULL_HANDLE;
    view_set = VK_NULL_HANDLE;
    bound_view = VK_NULL_HANDLE;
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    image_view = VK_NULL_HANDLE;
    image_width = image_height = 0;
    uploaded = false;
    // Forgets the command buffers as well as the sets, since the sets died with the pool.
    slots_ = {};
    slot_clock_ = 0;
    staging.destroy();
    region_bytes_ = 0;
    context = nullptr;
    render_pass = VK_NULL_HANDLE;
}

// Looks for the slot already tied to this command buffer, then for an unused one, and then evicts.
// The match has to come first, or an upload and a draw in one recording could land in different
// slots. While nothing is found, chosen holds kFrameSlots, which is no valid index and keeps the
// loops running.
Presenter::FrameSlot& Presenter::slot_for(VkCommandBuffer cmd, u32* index) {
    ++slot_clock_;
    u32 chosen = kFrameSlots;
    for (u32 i = 0; i < kFrameSlots && chosen == kFrameSlots; ++i) {
        if (slots_[i].command_buffer == cmd) chosen = i;
    }
    for (u32 i = 0; i < kFrameSlots && chosen == kFrameSlots; ++i) {
        if (!slots_[i].command_buffer) chosen = i;
    }
    if (chosen == kFrameSlots) {
        // A command buffer beyond those remembered: the least recently used
        // slot's last submission may still read its staging region and sets.
        chosen = 0;
        // The clock rises on each call, so the smallest stamp is the oldest use: stamps 5, 9 and 7
        // pick slot 0.
        for (u32 i = 1; i < kFrameSlots; ++i) {
            if (slots_[i].last_used < slots_[chosen].last_used) chosen = i;
        }
        vkDeviceWaitIdle(context->device);
    }
    // The slot keeps its descriptor sets and its rotation position when it changes hands; only the
    // command buffer and the stamp are replaced.
    FrameSlot& slot = slots_[chosen];
    slot.command_buffer = cmd;
    slot.last_used = slot_clock_;
    *index = chosen;
    return slot;
}

// The set must not be in use by pending work, and the write must come before the set is bound,
// because updating a bound set invalidates the recording. The layout named here is the one the
// image must be in when the draw samples it.
void Presenter::write_set(VkDescriptorSet set, VkImageView view) {
    VkDescriptorImageInfo image_info{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image_info;
    vkUpdateDescriptorSets(context->device, 1, &write, 0, nullptr);
}

// Viewport and scissor are dynamic in this pipeline and are not set here, so the caller has to
// record them before the draw. The extent only feeds the fitting arithmetic and should match that
// viewport.
bool Presenter::draw(VkCommandBuffer cmd, VkDescriptorSet set, u32 width, u32 height, VkExtent2D extent) {
    if (!pipeline || extent.width == 0 || extent.height == 0 || width == 0 || height == 0) return false;
    const PresentConstants pc = present_constants(width, height, extent, blend);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &set, 0, nullptr);
    // The stage flags must repeat those of the range declared in create_pipeline_layout().
    vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc,
                       &pc);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    return true;
}

bool Presenter::draw_view(VkCommandBuffer cmd, VkImageView view, u32 width, u32 height, VkExtent2D extent) {
    if (!view || !pipeline || !context) return false;
    u32 index = 0;
    FrameSlot& slot = slot_for(cmd, &index);
    // This command buffer's last submission has finished (it is being
    // recorded again), so its sets are free to rewrite. They are rewritten on
    // every draw: a view the caller destroyed and recreated may come back with
    // the same handle.
    VkDescriptorSet set = slot.view_sets[slot.next_view_set];
    slot.next_view_set = (slot.next_view_set + 1) % kViewSetsPerSlot;
    write_set(set, view);
    view_set = set;
    bound_view = view;
    return draw(cmd, set, width, height, extent);
}

bool Presenter::draw_uploaded(VkCommandBuffer cmd, VkExtent2D extent) {
    // Without a completed upload() the image may be missing or in the wrong layout, and image_set
    // may refer to a view that no longer exists.
    if (!uploaded) return false;
    return draw(cmd, image_set, image_width, image_height, extent);
}

// Leaves either a complete image of the requested size or none at all: each failure goes through
// destroy_image() or happens before anything exists, so the next call starts again from scratch.
// Matching dimensions keep the image and its descriptor as they are.
bool Presenter::ensure_image(u32 width, u32 height) {
    if (image && image_width == width && image_height == height) return true;
    VkDevice device = context->device;
    // Frames still in flight may sample the old image through image_set.
    if (image) vkDeviceWaitIdle(device);
    destroy_image();

    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The new image starts undefined, and destroy_image() has cleared uploaded, so upload() picks
    // the matching first barrier.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) {
        image = VK_NULL_HANDLE;
        error = "vkCreateImage failed for the presenter";
        return false;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device, image, &req);
    const int type =
        find_memory_type(context->physical_device, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) {
        error = "no device-local memory for the presenter's image";
        destroy_image();
        return false;
    }
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<u32>(type);
    if (vkAllocateMemory(device, &alloc, nullptr, &memory) != VK_SUCCESS) {
        memory = VK_NULL_HANDLE;
        error = "vkAllocateMemory failed for the presenter's image";
        destroy_image();
        return false;
    }
    if (vkBindImageMemory(device, image, memory, 0) != VK_SUCCESS) {
        error = "vkBindImageMemory failed for the presenter's image";
        destroy_image();
        return false;
    }
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(device, &view_info, nullptr, &image_view) != VK_SUCCESS) {
        image_view = VK_NULL_HANDLE;
        error = "vkCreateImageView failed for the presenter";
        destroy_image();
        return false;
    }
    // The set still names the previous view until this write. Rewriting it is allowed because the
    // device was made idle before the old image went.
    write_set(image_set, image_view);
    image_width = width;
    image_height = height;
    return true;
}

// Does not wait for the GPU; callers do that beforehand when frames might still sample the image.
// The view goes before its image, and the image before the memory bound to it.
void Presenter::destroy_image() {
    if (context && context->device) {
        VkDevice device = context->device;
        if (image_view) vkDestroyImageView(device, image_view, nullptr);
        if (image) vkDestroyImage(device, image, nullptr);
        if (memory) vkFreeMemory(device, memory, nullptr);
    }
    image_view = VK_NULL_HANDLE;
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    image_width = image_height = 0;
    uploaded = false;
}

bool Presenter::upload(VkCommandBuffer cmd, const u32* pixels, u32 width, u32 height, const DrawCallback& draw) {
    if (!context || !context->device || !image_set || !pixels || width == 0 || height == 0) return false;
    if (!ensure_image(width, height)) return false;

    // Widened before multiplying, because 32768 x 32768 x 4 is 2^32 and would wrap to 0 in 32
    // bits.
    const u64 bytes = static_cast<u64>(width) * height * 4;
    // The buffer only grows, so a smaller picture reuses the larger regions. A 640x480 picture
    // needs 1,228,800 bytes per region and 3,686,400 for the three slots.
    if (region_bytes_ < bytes) {
        // Growing replaces the buffer that earlier frames may still copy from.
        if (staging.buffer) vkDeviceWaitIdle(context->device);
        staging.destroy();
        // Cleared before the allocation so that a failure leaves a size of zero and the next
        // upload tries again instead of writing through a buffer that is gone.
        region_bytes_ = 0;
        if (!staging.create(*context, bytes * kFrameSlots, VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) {
            error = "could not allocate the presenter's staging buffer";
            return false;
        }
        region_bytes_ = bytes;
    }

    u32 index = 0;
    slot_for(cmd, &index);
    // The stride is the allocated region size, not this picture's size. With 1,228,800-byte
    // regions slot 2 starts at 2,457,600 even for a smaller picture; a stride of the current size
    // could run into a region that another frame is still copying from.
    const u64 region = index * region_bytes_;
    u32* staged = reinterpret_cast<u32*>(static_cast<u8*>(staging.mapped) + region);
    std::memcpy(staged, pixels, bytes);
    // This is the callback parameter, which hides the member function of the same name. It runs
    // before the copy is recorded, so what it paints is part of the uploaded picture.
    if (draw) draw(staged, width, height);

    // The image is shared by all slots, so the copy has to wait for fragment reads of earlier
    // frames, which this barrier orders on the GPU without stalling the host. A fresh image has no
    // readers and no contents to keep, so the other branch waits for nothing and discards them.
    if (uploaded) {
        image_barrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT);
    } else {
        image_barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    }
    // Row length and image height stay zero, which tells Vulkan that the rows are tightly packed,
    // as the memcpy above left them.
    VkBufferImageCopy copy{};
    copy.bufferOffset = region;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cmd, staging.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Makes the copied texels visible to the fragment stage and returns the image to the layout
    // written into image_set. Barriers of this kind are not allowed inside an ordinary render
    // pass, so the upload has to be recorded before the pass begins.
    image_barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // Set when the commands are recorded, not when they have run. Later barriers assume the
    // shader-read layout, so this recording has to be submitted ahead of the next one that uses
    // the image.
    uploaded = true;
    return true;
}

}  // namespace quarl::render::vk
