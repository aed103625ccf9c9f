/*
 * Records a decoded display list as Vulkan draw calls and keeps the pipelines, layouts and vertex
 * buffers they need. The free functions turn a primitive's raw words into a pipeline key, draw
 * flags, a texture key and a clip without calling Vulkan; the Renderer methods act on the results.
 * After init(), prepare_textures() fills frame_textures and white_set outside the render pass, and
 * record_draws() reads them for the same list inside it. Main pipelines are made in pipeline(),
 * both on demand and for load_pipeline_cache().
 */
#include "render/vk/renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/env/switches.h"
#include "render/vk/pipeline_state.h"

namespace quarl::render::vk {

namespace {

constexpr u32 kMainVert[] = {
#include "render/vk/shaders/main.vert.inc"
};
constexpr u32 kMainFrag[] = {
#include "render/vk/shaders/main.frag.inc"
};

// 56 / 4 = 14, the stride of the fill loop in record_draws, which writes floats 0 to 13 by index.
// A new GpuVertex field needs a matching write there and an attribute in pipeline().
constexpr u32 kFloatsPerVertex = sizeof(GpuVertex) / sizeof(float);

// Indexed by the 3-bit factor from the key. Entries 2 and 3 are where the two tables differ: a
// source factor reads the destination colour, a destination factor the source colour.
constexpr VkBlendFactor kSourceFactors[8] = {
    VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
};
constexpr VkBlendFactor kDestinationFactors[8] = {
    VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
};

// Takes alpha from the top byte and stores it last: 0x80FF0000 becomes 1, 0, 0, 0.502.
void put_colour(float* out, u32 argb) {
    out[0] = static_cast<float>((argb >> 16) & 0xFF) / 255.0f;
    out[1] = static_cast<float>((argb >> 8) & 0xFF) / 255.0f;
    out[2] = static_cast<float>(argb & 0xFF) / 255.0f;
    out[3] = static_cast<float>(argb >> 24) / 255.0f;
}

// Bytes R, G, B from the low byte up, as FogParams keeps its colours.
void put_fog_colour(float* out, u32 rgb) {
    out[0] = static_cast<float>(rgb & 0xFF) / 255.0f;
    out[1] = static_cast<float>((rgb >> 8) & 0xFF) / 255.0f;
    out[2] = static_cast<float>((rgb >> 16) & 0xFF) / 255.0f;
    out[3] = 1.0f;
}

bool same_rect(const VkRect2D& a, const VkRect2D& b) {
    return a.offset.x == b.offset.x && a.offset.y == b.offset.y && a.extent.width == b.extent.width &&
           a.extent.height == b.extent.height;
}

// The primitive's vertex range, cut to the vertices that exist: extensions
// edit lists in place, and a range past the upload would read out of bounds.
std::pair<u32, u32> vertex_range(const DisplayList& list, const Primitive& prim) {
    // The subtraction below cannot wrap, because a first vertex at or past the end has already
    // returned. With 10 vertices, first 8 and count 5 the result is {8, 2}.
    const u64 size = list.vertices.size();
    if (prim.first_vertex >= size) return {0, 0};
    const u64 count = std::min<u64>(prim.vertex_count, size - prim.first_vertex);
    return {prim.first_vertex, static_cast<u32>(count)};
}

// An empty range keeps 1e30, so such a primitive sorts as the nearest; record_draws skips it
// later. A NaN z never replaces the running minimum, since the comparison is false, so the sort in
// build_draw_list gets no NaN keys.
float smallest_z(const DisplayList& list, const Primitive& prim) {
    const auto [first, count] = vertex_range(list, prim);
    float depth = 1e30f;
    for (u32 i = 0; i < count; ++i) depth = std::min(depth, list.vertices[first + i].z);
    return depth;
}

}  // namespace

// Example: an opaque primitive with ISP 0xC0000000 and TSP 0x20000000 has compare 6, depth write
// on, no culling and source factor 1, which gives 6 | 8 | 0x40 = 0x4E. The blend factors go into
// the key for each kind, but pipeline() reads them only when kBlend is set.
PipelineKey make_pipeline_key(const Primitive& prim, DrawKind kind, bool sort_translucent,
                              bool modifier_volumes_enabled) {
    const u32 isp_compare = (prim.isp >> 29) & 7;
    u32 compare = isp_compare;
    bool write = false;
    switch (kind) {
    case DrawKind::kPunchThrough:
        compare = VK_COMPARE_OP_GREATER_OR_EQUAL;
        write = true;
        break;
    case DrawKind::kTranslucent:
        // Translucent draws write no depth, so this compare tests them against the solid draws'
        // depth and not against each other; what covers what among them follows from draw order.
        compare = sort_translucent ? u32{VK_COMPARE_OP_GREATER_OR_EQUAL} : isp_compare;
        write = false;
        break;
    case DrawKind::kOpaque: write = (prim.isp & (1u << 26)) == 0; break;
    }
    PipelineKey key = compare << key_bits::kDepthCompareShift;
    if (write) key |= key_bits::kDepthWrite;
    key |= ((prim.isp >> 27) & 3) << key_bits::kCullShift;
    key |= ((prim.tsp >> 29) & 7) << key_bits::kSourceBlendShift;
    key |= ((prim.tsp >> 26) & 7) << key_bits::kDestinationBlendShift;
    if (kind == DrawKind::kTranslucent) key |= key_bits::kBlend;
    if (modifier_volumes_enabled && kind != DrawKind::kTranslucent && (prim.pcw & 0x80)) {
        key |= key_bits::kStencilAffected;
    }
    return key;
}

u32 make_draw_flags(const Primitive& prim, DrawKind kind, bool texture_found, bool no_fog) {
    u32 flags = 0;
    // Needs the texture as well as the PCW bit: when the white set stands in, the shading bits and
    // the textured flag stay clear.
    if ((prim.pcw & 0x8) && texture_found) {
        flags |= ((prim.tsp >> 6) & 3) | DrawFlags::textured;
        if (prim.tsp & (1u << 19)) flags |= DrawFlags::ignore_texture_alpha;
    }
    // Tests PCW bits 2 and 3 together and does not look at texture_found, so a textured primitive
    // keeps its offset colour even when its texture is missing.
    if ((prim.pcw & 0xC) == 0xC) flags |= DrawFlags::offset_colour;
    if (kind == DrawKind::kPunchThrough) flags |= DrawFlags::punch_through;
    if (prim.tsp & (1u << 20)) flags |= DrawFlags::use_alpha;
    // Mode 2 means no fog, so the switch overrides whatever the primitive asks for. Mode 1 would
    // add 1 << 7 = 0x80 to the flags.
    const u32 fog = no_fog ? 2u : (prim.tsp >> 22) & 3;
    flags |= fog << DrawFlags::fog_mode_shift;
    return flags;
}

VkCullModeFlags isp_cull_mode(u32 cull) {
    return cull == 2 ? VK_CULL_MODE_FRONT_BIT : cull == 3 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
}

// Keeps TSP bits 0-5 and 8-18, the latter moved down by one to key bits 7-17. Bits 6-7 (shading)
// and 19 upwards are left out, so primitives that differ only in shading, fog or blending share
// one texture. prepare_textures and record_draws must both build the key here, or the lookup
// misses.
u64 primitive_texture_key(const Primitive& prim) {
    return static_cast<u64>(prim.tcw) << 32 | ((prim.tsp >> 1) & 0x3FF80) | (prim.tsp & 0x3F);
}

bool uses_table_fog(const DisplayList& list) {
    for (const auto& prims : list.lists) {
        for (const Primitive& prim : prims) {
            const u32 fog = (prim.tsp >> 22) & 3;
            if (fog == 0 || fog == 3) return true;
        }
    }
    return false;
}

// The items point into `list`, so its primitive lists must not be changed or freed while the
// result is in use.
std::vector<DrawItem> build_draw_list(const DisplayList& list, size_t& solid_count) {
    std::vector<DrawItem> items;
    items.reserve(list.lists[kListOpaque].size() + list.lists[kListPunchThrough].size() +
                  list.lists[kListTranslucent].size());
    const auto add = [&](u32 type, u8 translucent, u8 punch_through) {
        for (const Primitive& prim : list.lists[type]) {
            items.push_back({&prim, smallest_z(list, prim), translucent, punch_through});
        }
    };
    add(kListOpaque, 0, 0);
    add(kListPunchThrough, 0, 1);
    // Must be taken between the solid and translucent adds: it is both the start of the sorted
    // range and the point where record_draws inserts the modifier volumes.
    solid_count = items.size();
    add(kListTranslucent, 1, 0);
    // Solid items stay in submission order, and equal depths keep theirs too. Translucent depths
    // 0.5, 0.1, 0.5 come out as 0.1, then the two 0.5 items as submitted, so the farthest is drawn
    // first.
    std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(solid_count), items.end(),
                     [](const DrawItem& a, const DrawItem& b) { return a.depth < b.depth; });
    return items;
}

// Example: a 640x480 view at the origin on a 1280x960 target scales by 2, so a clip of x 32 to 64
// and y 0 to 32 covers target pixels 64 to 128 and 0 to 64. In mode 2 with a full-target base,
// that is offset (64, 0) and extent (64, 64).
DrawClip tile_clip(const Primitive& prim, const RenderParams& params, u32 target_width, u32 target_height,
                   const VkRect2D& base, bool no_tile_clip) {
    DrawClip out;
    out.scissor = base;
    if (no_tile_clip || prim.clip_mode < 2) return out;
    const float vx = params.view[0], vy = params.view[1];
    const float sx = static_cast<float>(target_width) / params.view[2];
    const float sy = static_cast<float>(target_height) / params.view[3];
    const float left = std::max((prim.clip_x0 - vx) * sx, 0.0f);
    const float top = std::max((prim.clip_y0 - vy) * sy, 0.0f);
    const float right = std::min((prim.clip_x1 - vx) * sx, static_cast<float>(target_width));
    const float bottom = std::min((prim.clip_y1 - vy) * sy, static_cast<float>(target_height));
    // NaN from a view without area ends up as an empty rectangle too.
    const auto whole = [](float v) { return v > 0.0f ? static_cast<s64>(v) : s64{0}; };
    // The start and the size are truncated separately, not the two edges. Left 10.6 and right 20.4
    // give x0 = 10 and a width of 9, so x1 is 19 and not 20. A right edge left of the left one
    // gives width 0.
    const s64 x0 = whole(left), y0 = whole(top);
    const s64 x1 = x0 + whole(right - left), y1 = y0 + whole(bottom - top);
    const s64 bx0 = base.offset.x, by0 = base.offset.y;
    const s64 bx1 = bx0 + base.extent.width, by1 = by0 + base.extent.height;
    // The start is clamped into the base first and then serves as the lower bound for the end. The
    // extents therefore cannot be negative when cast to u32 below, and a rectangle wholly outside
    // the base becomes empty.
    const s64 ix0 = std::clamp(x0, bx0, bx1), iy0 = std::clamp(y0, by0, by1);
    const s64 ix1 = std::clamp(x1, ix0, bx1), iy1 = std::clamp(y1, iy0, by1);
    VkRect2D rect;
    rect.offset = {static_cast<s32>(ix0), static_cast<s32>(iy0)};
    rect.extent = {static_cast<u32>(ix1 - ix0), static_cast<u32>(iy1 - iy0)};
    if (prim.clip_mode == 2) {
        out.scissor = rect;
    } else {
        out.clip_outside = true;
        out.clip_rect[0] = static_cast<float>(ix0);
        out.clip_rect[1] = static_cast<float>(iy0);
        out.clip_rect[2] = static_cast<float>(ix1);
        out.clip_rect[3] = static_cast<float>(iy1);
    }
    return out;
}

// If destroy() has not run before, the Context must still be alive here; after an explicit
// destroy() this call does nothing.
Renderer::~Renderer() { destroy(); }

Expected<void> Renderer::init(Context& ctx, VkRenderPass pass) {
    // Stored before anything is created, so that destroy() can release what exists when a later
    // step fails and returns early.
    context = &ctx;
    render_pass = pass;
    const VkDevice device = ctx.device;

    vertex_module = create_shader_module(device, kMainVert, sizeof(kMainVert));
    fragment_module = create_shader_module(device, kMainFrag, sizeof(kMainFrag));
    if (!vertex_module || !fragment_module) return Error{"failed to create the geometry shader modules"};
    // Returns no result, so init() does not fail on these modules as it does on the two main ones.
    create_modifier_volume_modules();

    // Has to precede both the texture cache and the pipeline layout, which are built from it.
    set_layout = create_sampler_set_layout(device);
    if (!set_layout) return Error{"vkCreateDescriptorSetLayout failed"};

    if (Expected<void> made = texture_cache.init(ctx, set_layout); !made) return made;

    pipeline_layout = create_pipeline_layout(device, set_layout, sizeof(DrawConstants));
    if (!pipeline_layout) return Error{"vkCreatePipelineLayout failed"};
    return {};
}

// Call it after init(), since pipeline() returns null without a pipeline layout, and after
// modifier_volumes_enabled is settled, since that decides the stencil state of the pipelines made
// here.
void Renderer::load_pipeline_cache(const std::string& path) {
    if (!context || !context->device || path.empty()) return;
    pipeline_cache.load(*context, path);
    for (u32 key : pipeline_cache.keys) {
        // A key whose pipeline cannot be made is passed over and not counted; the first draw that
        // needs it tries again.
        if (pipeline(key)) ++prewarmed;
    }
}

// Takes its keys from the main pipeline map, so it has to run before that map is cleared.
// Modifier-volume pipelines live in another map and are not listed.
void Renderer::save_pipeline_cache() {
    if (pipeline_cache.path().empty() || !pipeline_cache.handle()) return;
    std::vector<u32> keys;
    keys.reserve(pipelines.size());
    for (const auto& [key, pipe] : pipelines) keys.push_back(key & kPipelineKeyMask);
    // A cache that cannot be saved only costs the next run its head start.
    (void)pipeline_cache.save(keys);
}

void Renderer::set_sources(const u8* vram, u64 vram_size, const u32* palette_ram, u32 palette_format) {
    texture_cache.set_sources(vram, vram_size, palette_ram, palette_format);
    // The sets were looked up for the old sources. Until prepare_textures runs again, textured
    // primitives find no entry and fall back to the white set.
    frame_textures.clear();
}

// Works in two steps: it gathers one request per distinct texture key, then asks the cache for
// each. The cache has to be told about wrapping in the request, and a later primitive may be the
// one that needs it.
void Renderer::prepare_textures(VkCommandBuffer cmd, const DisplayList& list) {
    frame_textures.clear();
    white_set = texture_cache.white_texture(cmd);

    struct Request {
        u64 key;
        u32 tcw, tsp;
        bool wrap;
    };
    std::vector<Request> requests;
    std::unordered_map<u64, size_t> index;
    for (const auto& prims : list.lists) {
        for (const Primitive& prim : prims) {
            if (!(prim.pcw & 0x8)) continue;
            const u64 key = primitive_texture_key(prim);
            const bool outside = list.uvs_outside_unit(prim);
            auto [it, added] = index.emplace(key, requests.size());
            if (added) {
                requests.push_back({key, prim.tcw, prim.tsp, outside});
            } else if (outside) {
                // One primitive outside the unit square is enough: if the first user of a key
                // stays inside and the second does not, the single request goes out with wrap set.
                requests[it->second].wrap = true;
            }
        }
    }
    for (const Request& r : requests) frame_textures[r.key] = texture_cache.get(cmd, r.tcw, r.tsp, r.wrap);
}

void Renderer::record_draws(VkCommandBuffer cmd, const DisplayList& list, const RenderParams& params, u32 target_width,
                            u32 target_height) {
    if (list.vertices.empty() || !context || !context->device) return;
    // A view without area maps nothing onto the target.
    if (!(params.view[2] > 0.0f) || !(params.view[3] > 0.0f)) return;

    // Vertices, in display-list order.
    const bool table_fog = uses_table_fog(list);
    const size_t count = list.vertices.size();
    vertex_data.resize(count * kFloatsPerVertex);
    float* out = vertex_data.data();
    for (const Vertex& v : list.vertices) {
        // The indices follow GpuVertex: position at 0, uv at 3, base at 5, offset at 9, fog at 13.
        // Multiplied by 4 they are the byte offsets 0, 12, 20, 36 and 52 that pipeline() declares.
        out[0] = v.x;
        out[1] = v.y;
        out[2] = v.z;
        out[3] = v.u;
        out[4] = v.v;
        put_colour(out + 5, v.base);
        put_colour(out + 9, v.offset);
        out[13] = table_fog ? params.fog.factor(v.z) : 0.0f;
        out += kFloatsPerVertex;
    }
    // Each call that gets this far takes the next of the four buffers, so the vertices of the
    // three calls before it stay untouched. The GPU must be done with the buffer from four calls
    // back before it is written again.
    Buffer& buffer = vertex_buffers[vertex_next];
    vertex_next = (vertex_next + 1) % kVertexRing;
    const u64 bytes = vertex_data.size() * sizeof(float);
    // Nothing has been recorded into `cmd` yet, so a failure here leaves out the whole list, not
    // part of it.
    if (!buffer.create(*context, bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
        !buffer.write(vertex_data.data(), bytes)) {
        return;
    }

    DrawConstants constants;
    // Chosen so that x * scale + offset runs from -1 to 1 across the view. For a view at x = 0 and
    // 640 wide, scale is 0.003125 and offset -1, so x = 320 lands on 0.
    constants.scale[0] = 2.0f / params.view[2];
    constants.scale[1] = 2.0f / params.view[3];
    constants.offset[0] = -1.0f - params.view[0] * constants.scale[0];
    constants.offset[1] = -1.0f - params.view[1] * constants.scale[1];
    constants.alpha_ref = params.alpha_ref;
    put_fog_colour(constants.fog_vertex_colour, params.fog.vertex_colour);
    put_fog_colour(constants.fog_table_colour, params.fog.table_colour);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &buffer.buffer, &zero);

    size_t solid_count = 0;
    const std::vector<DrawItem> items = build_draw_list(list, solid_count);

    VkRect2D base{{0, 0}, {target_width, target_height}};
    if (params.clip_enabled) {
        const TileRect r = scale_tile_clip(params.clip, params.view[0], params.view[1], params.view[2], params.view[3],
                                           target_width, target_height);
        base = {{static_cast<s32>(r.x), static_cast<s32>(r.y)}, {r.width, r.height}};
    }
    const bool no_tile_clip = env::flag<env::Switch::no_tile_clip>();
    const bool no_fog = env::flag<env::Switch::no_fog>();

    bool volumes_drawn = false;
    // The scissor the caller set is not known here, so the first set_scissor call must always
    // record one; later calls skip an unchanged rectangle.
    bool scissor_known = false;
    VkRect2D last_scissor{};
    VkPipeline last_pipeline = VK_NULL_HANDLE;
    VkDescriptorSet last_set = VK_NULL_HANDLE;
    const auto set_scissor = [&](const VkRect2D& rect) {
        if (scissor_known && same_rect(rect, last_scissor)) return;
        vkCmdSetScissor(cmd, 0, 1, &rect);
        last_scissor = rect;
        scissor_known = true;
    };

    for (size_t i = 0; i < items.size(); ++i) {
        // Tested before any `continue` below, so the volumes are drawn even if the first
        // translucent item is itself skipped. They must come after the solid draws, whose stencil
        // marks they use, and before any translucent one.
        if (i == solid_count && !volumes_drawn) {
            set_scissor(base);
            draw_modifier_volumes(cmd, list, params, buffer.buffer);
            volumes_drawn = true;
            // The volume passes bind pipelines of their own, so the next draw has to bind again
            // even if its pipeline matches the last solid one.
            last_pipeline = VK_NULL_HANDLE;
        }
        const DrawItem& item = items[i];
        const Primitive& prim = *item.primitive;
        const auto [first, vertex_count] = vertex_range(list, prim);
        if (vertex_count == 0) continue;
        const DrawKind kind = item.translucent     ? DrawKind::kTranslucent
                              : item.punch_through ? DrawKind::kPunchThrough
                                                   : DrawKind::kOpaque;
        const PipelineKey key = make_pipeline_key(prim, kind, params.sort_translucent, modifier_volumes_enabled);
        const VkPipeline pipe = pipeline(key);
        // Skips just this draw; the rest of the list is still recorded.
        if (!pipe) continue;

        VkDescriptorSet set = VK_NULL_HANDLE;
        if (prim.pcw & 0x8) {
            const auto found = frame_textures.find(primitive_texture_key(prim));
            if (found != frame_textures.end()) set = found->second;
        }
        // Read before the white set is substituted, since make_draw_flags must know whether the
        // primitive's own texture is there.
        const bool texture_found = set != VK_NULL_HANDLE;
        // The fragment program always reads binding 0, so a draw without a
        // texture of its own gets the white one; with neither it cannot run.
        if (!set) set = white_set;
        if (!set) continue;

        if (pipe != last_pipeline) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
            last_pipeline = pipe;
        }
        // The main pipelines share pipeline_layout, so a bound set stays valid when only the
        // pipeline changes.
        if (set != last_set) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &set, 0, nullptr);
            last_set = set;
        }

        const DrawClip clip = tile_clip(prim, params, target_width, target_height, base, no_tile_clip);
        set_scissor(clip.scissor);
        u32 flags = make_draw_flags(prim, kind, texture_found, no_fog);
        if (clip.clip_outside) flags |= DrawFlags::clip_outside;
        constants.flags = static_cast<s32>(flags);
        std::memcpy(constants.clip_rect, clip.clip_rect, sizeof(constants.clip_rect));
        vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof(constants), &constants);
        // `first` indexes the display list's vertices directly, which works because they were
        // uploaded whole, in order and bound at offset zero.
        vkCmdDraw(cmd, vertex_count, 1, first, 0);
    }
    // Drops the last draw's tile scissor, which would otherwise cut the volume passes below and
    // whatever follows in the render pass. With no translucent items the loop never reaches
    // solid_count, so the volumes are drawn here.
    set_scissor(base);
    if (!volumes_drawn) draw_modifier_volumes(cmd, list, params, buffer.buffer);
}

// Bits above the mask are dropped before the lookup, so keys that differ only there share a
// pipeline. Creation happens in the middle of recording when a draw meets a new key, which is the
// delay that load_pipeline_cache moves forward.
VkPipeline Renderer::pipeline(PipelineKey key) {
    key &= kPipelineKeyMask;
    if (const auto it = pipelines.find(key); it != pipelines.end()) return it->second;
    if (!context || !context->device || !pipeline_layout) return VK_NULL_HANDLE;
    const auto start = std::chrono::steady_clock::now();

    GraphicsPipelineState state(vertex_module, fragment_module, pipeline_layout, render_pass);
    const VkVertexInputBindingDescription binding{0, sizeof(GpuVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[5] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},     {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 20}, {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 36},
        {4, 0, VK_FORMAT_R32_SFLOAT, 52},
    };
    state.set_vertex_input(binding, attributes, 5);
    state.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    state.cull_mode = isp_cull_mode((key >> key_bits::kCullShift) & 3);

    const bool blend = (key & key_bits::kBlend) != 0;
    state.depth_stencil.depthTestEnable = VK_TRUE;
    state.depth_stencil.depthWriteEnable = (key & key_bits::kDepthWrite) ? VK_TRUE : VK_FALSE;
    state.depth_stencil.depthCompareOp = static_cast<VkCompareOp>((key >> key_bits::kDepthCompareShift) & 7);
    // The switch shapes the pipeline but is not itself in the key, so it must be settled before
    // the first pipeline is made. Blending pipelines get no stencil state here and leave the marks
    // alone.
    if (modifier_volumes_enabled && !blend) {
        // Bit 7 marks the pixels whose top polygon modifier volumes affect.
        VkStencilOpState op{};
        op.failOp = VK_STENCIL_OP_KEEP;
        op.passOp = VK_STENCIL_OP_REPLACE;
        op.depthFailOp = VK_STENCIL_OP_KEEP;
        op.compareOp = VK_COMPARE_OP_ALWAYS;
        op.compareMask = 0;
        op.writeMask = 0x80;
        // An unaffected polygon writes 0 rather than nothing, so it clears the mark of an affected
        // one behind it. The write mask keeps both cases to bit 7.
        op.reference = (key & key_bits::kStencilAffected) ? 0x80 : 0;
        state.set_stencil(op);
    }
    if (blend) {
        // The 3-bit masks keep the indices within the eight entries. Source 4 with destination 5
        // gives the usual blend, source alpha against one minus source alpha.
        state.blend_with(kSourceFactors[(key >> key_bits::kSourceBlendShift) & 7],
                         kDestinationFactors[(key >> key_bits::kDestinationBlendShift) & 7]);
    }

    VkPipeline pipe = VK_NULL_HANDLE;
    // Vulkan accepts a null pipeline cache, so creation also works when no cache was loaded.
    if (create_graphics_pipelines(context->device, pipeline_cache.handle(), 1, &state.info(), nullptr, &pipe) !=
            VK_SUCCESS ||
        !pipe) {
        // The failure is not put in the map, so each later request for this key tries to create it
        // again.
        error = "vkCreateGraphicsPipelines failed";
        return VK_NULL_HANDLE;
    }
    pipelines.emplace(key, pipe);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    creation_ms += ms;
    max_creation_ms = std::max(max_creation_ms, ms);
    pipeline_count = static_cast<u32>(pipelines.size());
    return pipe;
}

void Renderer::destroy() {
    if (!context || !context->device) return;
    const VkDevice device = context->device;
    vkDeviceWaitIdle(device);
    // Runs while both the pipeline map and the cache handle still exist, as it needs the keys from
    // one and the data behind the other; after the next lines it would have nothing to save.
    save_pipeline_cache();
    pipeline_cache.destroy();
    for (auto& [key, pipe] : pipelines) vkDestroyPipeline(device, pipe, nullptr);
    pipelines.clear();
    destroy_modifier_volume_objects();
    texture_cache.destroy();
    frame_textures.clear();
    // The set handles come from texture_cache, so they are forgotten along with it.
    white_set = VK_NULL_HANDLE;
    if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
    set_layout = VK_NULL_HANDLE;
    for (auto& b : vertex_buffers) b.destroy();
    vertex_next = 0;
    if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    pipeline_layout = VK_NULL_HANDLE;
    if (vertex_module) vkDestroyShaderModule(device, vertex_module, nullptr);
    if (fragment_module) vkDestroyShaderModule(device, fragment_module, nullptr);
    vertex_module = fragment_module = VK_NULL_HANDLE;
    render_pass = VK_NULL_HANDLE;
    // Cleared last, because the steps above need the device; a null context is what turns a second
    // destroy() into a no-op.
    context = nullptr;
}

}  // namespace quarl::render::vk
