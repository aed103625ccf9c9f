// Modifier volumes as stencil passes. Opaque and punch-through draws leave
// bit 7 where the top polygon is affected; each volume works its inside into
// bit 1 (toggled per surface in front of the stored depth, or set), closing
// passes turn that into the shadow bit 0 within the volume's outline, and a
// final full-view quad darkens pixels with bits 7 and 0 and clears bits 1-0.
#include <cstdlib>

#include "platform/env/switches.h"
#include "render/vk/pipeline_state.h"
#include "render/vk/renderer.h"

namespace quarl::render::vk {

namespace {

constexpr u32 kVolumeVert[] = {
#include "render/vk/shaders/modifier_volume.vert.inc"
};
constexpr u32 kVolumeFrag[] = {
#include "render/vk/shaders/modifier_volume.frag.inc"
};

// These numbers index kPasses and form part of the pipeline map key, so the order here and the
// rows of the table must change together.
constexpr u32 kPassToggle = 0, kPassSet = 1, kPassCloseInside = 2, kPassCloseOutside = 3, kPassDarken = 4;

// One pass's depth and stencil settings, copied into the pipeline by modifier_volume_pipeline.
struct PassState {
    bool depth_test;
    VkStencilOp fail, pass, depth_fail;
    VkCompareOp compare;
    u32 compare_mask, write_mask, reference;
};

// Vulkan compares (reference & mask) with (stencil & mask). Close-inside passes where 1 <= bits
// 1-0, so values 1, 2 and 3 all become 1: the old shadow is joined with the volume. Close-outside
// keeps only the value 1, so shadow survives where the volume's bit 1 is clear. Darkening zeroes
// on pass and on fail, but its write mask 0x03 leaves bit 7 alone.
constexpr PassState kPasses[5] = {
    {true, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0, 0x02, 0x02},
    {true, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0x02, 0x02, 0x02},
    {false, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_ZERO, VK_COMPARE_OP_LESS_OR_EQUAL, 0x03, 0x03,
     0x01},
    {false, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_ZERO, VK_COMPARE_OP_EQUAL, 0x03, 0x03, 0x01},
    {false, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_ZERO, VK_COMPARE_OP_EQUAL, 0x81, 0x03, 0x81},
};

}  // namespace

// Splits the triangles into runs of neighbours with the same volume number and plans one draw per
// run, plus closing draws and the final darkening. Example: four triangles with instruction 0,
// then two of another volume with volume_flag clear and instruction 1, give toggle (first 0, count
// 12), set (12, 6), close-inside (0, 18) and darken (18, 6). The order of the draws matters, as
// each works on the stencil left by the one before.
std::vector<ModifierVolumeDraw> plan_modifier_volumes(const std::vector<const ModifierVolumeTriangle*>& triangles) {
    std::vector<ModifierVolumeDraw> draws;
    if (triangles.empty()) return draws;
    const size_t n = triangles.size();
    bool in_progress = false;
    size_t volume_start = 0;
    for (size_t begin = 0; begin < n;) {
        size_t end = begin + 1;
        while (end < n && triangles[end]->volume == triangles[begin]->volume) ++end;
        const ModifierVolumeTriangle& head = *triangles[begin];
        // The run's first triangle decides for the whole run: instruction from bits 31-29, culling
        // from bits 28-27.
        const u32 instruction = (head.isp >> 29) & 7;
        const u32 cull = (head.isp >> 27) & 3;
        const u32 pass = !head.volume_flag && instruction != 0 ? kPassSet : kPassToggle;
        draws.push_back({pass, cull, static_cast<u32>(begin * 3), static_cast<u32>((end - begin) * 3)});
        // Several runs may build up one volume; volume_start remembers the first of them until a
        // closing instruction arrives.
        if (!in_progress) {
            in_progress = true;
            volume_start = begin;
        }
        if (instruction == 1 || instruction == 2) {
            // Draws again every triangle since the last close, not just this run, so that bit 1 is
            // resolved wherever the earlier runs could have set it.
            draws.push_back({instruction == 1 ? kPassCloseInside : kPassCloseOutside, cull,
                             static_cast<u32>(volume_start * 3), static_cast<u32>((end - volume_start) * 3)});
            in_progress = false;
        }
        begin = end;
    }
    // The quad's six vertices sit right behind the n * 3 triangle vertices, where
    // draw_modifier_volumes appends them.
    draws.push_back({kPassDarken, 0, static_cast<u32>(n * 3), 6});
    return draws;
}

void Renderer::create_modifier_volume_modules() {
    const VkDevice device = context->device;
    modifier_volume_vertex_module = create_shader_module(device, kVolumeVert, sizeof(kVolumeVert));
    modifier_volume_fragment_module = create_shader_module(device, kVolumeFrag, sizeof(kVolumeFrag));
    const VkFormat format = pick_depth_format(context->physical_device);
    // The passes need stencil bits, so a depth format without them turns the whole feature off.
    const bool stencil = format == VK_FORMAT_D24_UNORM_S8_UINT || format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    modifier_volumes_enabled = stencil && modifier_volume_vertex_module && modifier_volume_fragment_module;
}

// The GPU must be done with these pipelines and modules, as Vulkan forbids destroying objects
// still in use. With the map empty and the modules null, modifier_volume_pipeline returns null
// until the modules are created again.
void Renderer::destroy_modifier_volume_objects() {
    const VkDevice device = context->device;
    for (auto& [key, pipe] : modifier_volume_pipelines) vkDestroyPipeline(device, pipe, nullptr);
    modifier_volume_pipelines.clear();
    for (auto& b : modifier_volume_buffers) b.destroy();
    modifier_volume_next = 0;
    if (modifier_volume_vertex_module) vkDestroyShaderModule(device, modifier_volume_vertex_module, nullptr);
    if (modifier_volume_fragment_module) vkDestroyShaderModule(device, modifier_volume_fragment_module, nullptr);
    modifier_volume_vertex_module = modifier_volume_fragment_module = VK_NULL_HANDLE;
    modifier_volumes_enabled = false;
}

// Builds a pipeline on first use and keeps it in the map. A null result is not stored, so the next
// call tries again.
VkPipeline Renderer::modifier_volume_pipeline(u32 pass, u32 cull) {
    if (pass > kPassDarken) return VK_NULL_HANDLE;
    cull &= 3;
    // Culling takes 0..3, so each pair gets its own key: pass 3 with cull 2 gives 14.
    const u32 map_key = pass * 4 + cull;
    if (const auto it = modifier_volume_pipelines.find(map_key); it != modifier_volume_pipelines.end()) {
        return it->second;
    }
    if (!context || !context->device || !pipeline_layout || !modifier_volume_vertex_module ||
        !modifier_volume_fragment_module) {
        return VK_NULL_HANDLE;
    }

    GraphicsPipelineState state(modifier_volume_vertex_module, modifier_volume_fragment_module, pipeline_layout,
                                render_pass);
    const VkVertexInputBindingDescription binding{0, 3 * sizeof(float), VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0};
    state.set_vertex_input(binding, &attribute, 1);
    state.cull_mode = isp_cull_mode(cull);

    const PassState& pass_state = kPasses[pass];
    state.depth_stencil.depthTestEnable = pass_state.depth_test ? VK_TRUE : VK_FALSE;
    state.depth_stencil.depthWriteEnable = VK_FALSE;
    // Greater depth is nearer here, so only volume surfaces in front of the stored depth touch the
    // stencil. Depth writes stay off to keep the scene's depth intact for the following volumes.
    state.depth_stencil.depthCompareOp = VK_COMPARE_OP_GREATER;
    VkStencilOpState op{};
    op.failOp = pass_state.fail;
    op.passOp = pass_state.pass;
    op.depthFailOp = pass_state.depth_fail;
    op.compareOp = pass_state.compare;
    op.compareMask = pass_state.compare_mask;
    op.writeMask = pass_state.write_mask;
    op.reference = pass_state.reference;
    state.set_stencil(op);

    // Only the darkening quad writes colour; the other passes work the stencil alone.
    if (pass == kPassDarken) {
        state.blend_with(VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
    } else {
        state.blend.colorWriteMask = 0;
    }

    VkPipeline pipe = VK_NULL_HANDLE;
    if (create_graphics_pipelines(context->device, pipeline_cache.handle(), 1, &state.info(), nullptr, &pipe) !=
            VK_SUCCESS ||
        !pipe) {
        error = "vkCreateGraphicsPipelines failed (modifier volume)";
        return VK_NULL_HANDLE;
    }
    modifier_volume_pipelines.emplace(map_key, pipe);
    return pipe;
}

// Records all volume passes into cmd. It must run inside the render pass and after the draws that
// leave bit 7, or the darkening quad finds nothing to match.
void Renderer::draw_modifier_volumes(VkCommandBuffer cmd, const DisplayList& list, const RenderParams& params,
                                     VkBuffer main_vertex_buffer) {
    if (!modifier_volumes_enabled || list.modifier_volumes.empty() || env::flag<env::Switch::no_modvol>()) return;
    modifier_volume_triangles.clear();
    for (const ModifierVolumeTriangle& t : list.modifier_volumes) {
        // Only pointers are kept, so the list must stay unchanged until the planning below is
        // done.
        if (!t.translucent) modifier_volume_triangles.push_back(&t);
    }
    if (modifier_volume_triangles.empty()) return;

    modifier_volume_vertices.clear();
    // Three floats per vertex: two triangles and the quad need (6 + 6) * 3 = 36 floats.
    modifier_volume_vertices.reserve((modifier_volume_triangles.size() * 3 + 6) * 3);
    for (const ModifierVolumeTriangle* t : modifier_volume_triangles) {
        for (int i = 0; i < 3; ++i) {
            modifier_volume_vertices.push_back(t->x[i]);
            modifier_volume_vertices.push_back(t->y[i]);
            modifier_volume_vertices.push_back(t->z[i]);
        }
    }
    const float x = params.view[0], y = params.view[1], w = params.view[2], h = params.view[3];
    const float quad[6][2] = {{x, y}, {x + w, y}, {x, y + h}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    for (const auto& corner : quad) {
        modifier_volume_vertices.push_back(corner[0]);
        modifier_volume_vertices.push_back(corner[1]);
        modifier_volume_vertices.push_back(1.0f);
    }

    // Takes the next buffer of the ring, since the GPU may still be reading the ones from earlier
    // calls.
    Buffer& buffer = modifier_volume_buffers[modifier_volume_next];
    modifier_volume_next = (modifier_volume_next + 1) % kVertexRing;
    const u64 bytes = modifier_volume_vertices.size() * sizeof(float);
    if (!buffer.create(*context, bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
        !buffer.write(modifier_volume_vertices.data(), bytes)) {
        // Nothing has been bound yet, so the caller's vertex buffer is still in place on this and
        // the earlier returns.
        return;
    }
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &buffer.buffer, &zero);

    DrawConstants constants;
    // Maps the view to -1..1: with x = 100 and w = 200 the scale is 0.01 and the offset -2, so 100
    // gives -1 and 300 gives 1. A view width or height of 0 would divide by zero.
    constants.scale[0] = 2.0f / w;
    constants.scale[1] = 2.0f / h;
    constants.offset[0] = -1.0f - x * constants.scale[0];
    constants.offset[1] = -1.0f - y * constants.scale[1];
    constants.flags = 0;
    constants.alpha_ref = 1.0f - params.shadow_scale;
    for (float& c : constants.fog_vertex_colour) c = 0.0f;
    for (float& c : constants.fog_table_colour) c = 0.0f;
    vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof(constants), &constants);

    VkPipeline bound = VK_NULL_HANDLE;
    for (const ModifierVolumeDraw& draw : plan_modifier_volumes(modifier_volume_triangles)) {
        const VkPipeline pipe = modifier_volume_pipeline(draw.pass, draw.cull);
        if (!pipe) continue;
        if (pipe != bound) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
            bound = pipe;
        }
        vkCmdDraw(cmd, draw.count, 1, draw.first, 0);
    }
    // Gives the caller its vertex buffer back. The pipeline and push constants are not restored,
    // so later draws must set their own.
    vkCmdBindVertexBuffers(cmd, 0, 1, &main_vertex_buffer, &zero);
}

}  // namespace quarl::render::vk
