// The renderer: one decoded display list as Vulkan draws inside the render
// pass of an offscreen target.
//
// Pipelines are keyed by 14 bits taken straight from the polygon's ISP/TSP
// words and created the first time a key is met. Draw order is opaque, then
// punch-through, then the modifier-volume passes, then translucent, the
// translucent draws stable-sorted far to near by their smallest 1/w. Depth is
// written by the fragment program from 1/w, so the PowerVR2 compare modes
// apply unchanged as Vulkan compare ops (greater means nearer), and the
// programs do perspective correction themselves: positions leave the vertex
// program with w = 1 and attributes travel pre-multiplied by 1/w.
//
// Game thread only. The pure pieces (keys, flags, clip rectangles, draw
// order, the modifier-volume pass plan) are free functions so they can be
// checked without a GPU.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "render/display_list.h"
#include "render/render_params.h"
#include "render/vk/context.h"
#include "render/vk/pipeline_cache.h"
#include "render/vk/texture_cache.h"
#include "runtime/types.h"

namespace quarl::render::vk {

// Bits 0-2 depth compare (PowerVR2 numbering = VkCompareOp), 3 depth write,
// 4-5 cull mode, 6-8 source blend, 9-11 destination blend, 12 blending,
// 13 stencil reference 0x80. Only bits 0-13 select a pipeline.
using PipelineKey = u32;

namespace key_bits {
inline constexpr u32 kDepthCompareShift = 0;
inline constexpr u32 kDepthWrite = 1u << 3;
inline constexpr u32 kCullShift = 4;
inline constexpr u32 kSourceBlendShift = 6;
inline constexpr u32 kDestinationBlendShift = 9;
inline constexpr u32 kBlend = 1u << 12;
inline constexpr u32 kStencilAffected = 1u << 13;
}  // namespace key_bits

// The Vulkan cull mode of an ISP cull mode (0-3): 2 culls front faces, 3
// back faces, 0 and 1 nothing.
VkCullModeFlags isp_cull_mode(u32 cull);

// Which list a draw comes from.
enum class DrawKind : u8 { kOpaque, kPunchThrough, kTranslucent };

// The key of one draw: punch-through always greater-or-equal with depth
// write; translucent its own compare (greater-or-equal when sorting) without
// depth write; opaque its own compare, writing depth unless ISP bit 26.
// Bit 13 only for non-translucent draws of PCW bit 7 polygons when modifier
// volumes are on.
PipelineKey make_pipeline_key(const Primitive& prim, DrawKind kind, bool sort_translucent,
                              bool modifier_volumes_enabled);

// Bits of DrawConstants::flags.
struct DrawFlags {
    static constexpr u32 shading = 0x3;  // TSP bits 7-6 when textured
    static constexpr u32 textured = 1u << 2;
    static constexpr u32 ignore_texture_alpha = 1u << 3;
    static constexpr u32 offset_colour = 1u << 4;
    static constexpr u32 punch_through = 1u << 5;
    static constexpr u32 use_alpha = 1u << 6;
    static constexpr u32 fog_mode_shift = 7;
    static constexpr u32 fog_mode = 0x3u << fog_mode_shift;  // 0 table, 1 vertex, 2 none, 3 table mode 2
    static constexpr u32 clip_outside = 1u << 9;
};

// The flags of one draw apart from clip_outside. `texture_found`: the
// primitive is textured and its texture has a descriptor set.
u32 make_draw_flags(const Primitive& prim, DrawKind kind, bool texture_found, bool no_fog);

// The per-render texture key of a textured primitive:
// (TCW << 32) | ((TSP >> 1) & 0x3FF80) | (TSP & 0x3F).
u64 primitive_texture_key(const Primitive& prim);

// True when a primitive of any of the five lists uses table fog (TSP bits
// 23-22 equal to 0 or 3), so the per-vertex fog factor must be computed.
bool uses_table_fog(const DisplayList& list);

// One entry of the frame's draw list.
struct DrawItem {
    const Primitive* primitive = nullptr;  // not owned
    float depth = 1e30f;                   // smallest z (1/w) of its vertices
    u8 translucent = 0;
    u8 punch_through = 0;
};

// Opaque, then punch-through (their count is `solid_count`), then the
// translucent list stable-sorted by depth ascending.
std::vector<DrawItem> build_draw_list(const DisplayList& list, size_t& solid_count);

// The vertex uploaded for the main programs (binding 0, 56 bytes).
struct GpuVertex {
    float position[3];  // x, y (guest pixels), z = 1/w
    float uv[2];
    float base[4];  // R, G, B, A in [0, 1]
    float offset[4];
    float fog;  // table fog factor, or 0
};
static_assert(sizeof(GpuVertex) == 56, "the vertex layout is 14 floats");

// Push constants of the main and modifier-volume programs.
struct DrawConstants {
    float scale[2] = {0, 0};   // 2 / view width, 2 / view height
    float offset[2] = {0, 0};  // -1 - view x * scale.x, -1 - view y * scale.y
    s32 flags = 0;             // DrawFlags
    float alpha_ref = 0;       // modifier-volume passes: 1 - shadow_scale
    u32 reserved[2] = {0, 0};
    float fog_vertex_colour[4] = {0, 0, 0, 1};
    float fog_table_colour[4] = {0, 0, 0, 1};
    float clip_rect[4] = {0, 0, 0, 0};  // x0, y0, x1, y1 in target pixels, with clip_outside
};
static_assert(sizeof(DrawConstants) == 80, "the programs read 80 bytes");

// Scissor and outside-clip of one draw (tile clip modes 2 and 3).
struct DrawClip {
    VkRect2D scissor{};
    bool clip_outside = false;
    float clip_rect[4] = {0, 0, 0, 0};
};

// Mode 2 scissors to the primitive's clip rectangle scaled to the target and
// intersected with `base`; mode 3 keeps `base` and discards inside that
// rectangle; other modes, or `no_tile_clip`, use `base`.
DrawClip tile_clip(const Primitive& prim, const RenderParams& params, u32 target_width, u32 target_height,
                   const VkRect2D& base, bool no_tile_clip);

// One draw of the modifier-volume passes: `count` vertices from `first` of
// the modifier-volume vertex array.
struct ModifierVolumeDraw {
    u32 pass = 0;  // 0 toggle, 1 set, 2 close inside, 3 close outside, 4 darken
    u32 cull = 0;
    u32 first = 0;
    u32 count = 0;
    bool operator==(const ModifierVolumeDraw&) const = default;
};

// The passes for the selected (opaque-list) triangles, in order, ending with
// the darkening quad (six vertices after the triangles). Empty when there is
// no triangle.
std::vector<ModifierVolumeDraw> plan_modifier_volumes(const std::vector<const ModifierVolumeTriangle*>& triangles);

class Renderer {
public:
    static constexpr u32 kVertexRing = 4;

    // Statistics.
    u32 prewarmed = 0;       // pipelines created from the cache file's keys
    double creation_ms = 0;  // total pipeline-creation time
    double max_creation_ms = 0;
    u32 pipeline_count = 0;  // size of the pipeline map after the last creation

    // Modifier volumes.
    std::unordered_map<u32, VkPipeline> modifier_volume_pipelines;  // pass * 4 + cull
    std::array<Buffer, kVertexRing> modifier_volume_buffers;
    u32 modifier_volume_next = 0;
    std::vector<float> modifier_volume_vertices;
    std::vector<const ModifierVolumeTriangle*> modifier_volume_triangles;
    VkShaderModule modifier_volume_vertex_module = VK_NULL_HANDLE;
    VkShaderModule modifier_volume_fragment_module = VK_NULL_HANDLE;
    bool modifier_volumes_enabled = false;

    PipelineCache pipeline_cache;  // the VkPipelineCache and its file path

    Context* context = nullptr;                 // not owned
    VkRenderPass render_pass = VK_NULL_HANDLE;  // not owned
    VkShaderModule vertex_module = VK_NULL_HANDLE;
    VkShaderModule fragment_module = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::unordered_map<u32, VkPipeline> pipelines;  // low 14 bits of the key
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    TextureCache texture_cache;
    std::unordered_map<u64, VkDescriptorSet> frame_textures;  // per-render texture key to set
    VkDescriptorSet white_set = VK_NULL_HANDLE;
    std::array<Buffer, kVertexRing> vertex_buffers;
    u32 vertex_next = 0;
    std::vector<float> vertex_data;
    std::string error;  // why the last pipeline could not be made

    // Pipeline creation, replaceable so that failures can be tested.
    PFN_vkCreateGraphicsPipelines create_graphics_pipelines = vkCreateGraphicsPipelines;

    Renderer() = default;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;
    ~Renderer();

    // Shader modules, descriptor-set layout, texture cache and pipeline
    // layout; pipelines are made for `pass` (a target's clear pass).
    Expected<void> init(Context& ctx, VkRenderPass pass);
    // A rebuilt target's clear pass; it is compatible with the old one, so
    // the pipelines already made stay usable.
    void set_render_pass(VkRenderPass pass) { render_pass = pass; }

    // Reads the pipeline-cache file and creates the pipelines it lists. An
    // empty path does nothing.
    void load_pipeline_cache(const std::string& path);
    // Writes the keys created and the driver's data to the loaded path.
    void save_pipeline_cache();

    void set_sources(const u8* vram, u64 vram_size, const u32* palette_ram, u32 palette_format);

    // Before the render pass: the textures of the list (uploads go into `cmd`).
    void prepare_textures(VkCommandBuffer cmd, const DisplayList& list);
    // Inside the render pass, after the viewport and scissor are set.
    void record_draws(VkCommandBuffer cmd, const DisplayList& list, const RenderParams& params, u32 target_width,
                      u32 target_height);

    // The pipeline for a key, created on first use; null on failure.
    VkPipeline pipeline(PipelineKey key);

    // The stencil passes of the opaque modifier-volume triangles and the
    // darkening quad; rebinds `main_vertex_buffer` at binding 0 afterwards.
    void draw_modifier_volumes(VkCommandBuffer cmd, const DisplayList& list, const RenderParams& params,
                               VkBuffer main_vertex_buffer);
    // The modifier-volume pipeline of a pass and cull mode; null on failure.
    VkPipeline modifier_volume_pipeline(u32 pass, u32 cull);

    // Waits for the device, saves the pipeline cache and destroys everything.
    void destroy();

private:
    void create_modifier_volume_modules();
    void destroy_modifier_volume_objects();
};

}  // namespace quarl::render::vk
