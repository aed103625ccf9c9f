// The renderer's rules that need no GPU: pipeline keys, draw flags, texture
// keys, draw order, tile clip rectangles and the modifier-volume pass plan.
#include <gtest/gtest.h>

#include "render/vk/renderer.h"

namespace quarl::render::vk {
namespace {

constexpr u32 kIspCompare(u32 mode) { return mode << 29; }
// The mode must fit in two bits: 4 would reach bit 29 and change the compare mode instead.
constexpr u32 kIspCull(u32 mode) { return mode << 27; }
constexpr u32 kIspNoDepthWrite = 1u << 26;
// Source takes bits 31-29 and destination bits 28-26, so (5, 3) gives 0xAC000000.
constexpr u32 kTspBlend(u32 src, u32 dst) { return src << 29 | dst << 26; }
constexpr u32 kTspFog(u32 mode) { return mode << 22; }

// Sets only the three words that the key and flag functions are tested on; the vertex range,
// texture word and clip fields keep their defaults.
Primitive prim(u32 pcw, u32 isp, u32 tsp) {
    Primitive p;
    p.pcw = pcw;
    p.isp = isp;
    p.tsp = tsp;
    return p;
}

// The expected keys spell out the layout: compare in bits 0-2, depth write in bit 3, cull in 4-5,
// source blend in 6-8, destination blend in 9-11, translucent in 12 and affected by volumes in 13.
// A change to this layout has to be made in the table too.
TEST(RendererRules, PipelineKeys) {
    struct Case {
        const char* what;
        u32 pcw, isp, tsp;
        DrawKind kind;
        bool sort, volumes;
        PipelineKey key;
    };
    using K = DrawKind;
    // The draw kind can override the ISP word. Punch-through with compare 1 and bit 26 set still
    // gives 6 | 8 = 14, while a translucent polygon with compare 1 gives 6 | 4096 = 4102 when
    // sorted and 1 | 4096 = 4097 when not. The last case sets all the bits below the fields in
    // use, to show that none of them leaks into the key.
    const Case cases[] = {
        {"opaque keeps its compare and writes", 0, kIspCompare(4), 0, K::kOpaque, true, true, 4 | 8},
        {"opaque with ISP bit 26 tests only", 0, kIspCompare(4) | kIspNoDepthWrite, 0, K::kOpaque, true, true, 4},
        {"opaque compare never", 0, kIspCompare(0), 0, K::kOpaque, true, true, 8},
        {"punch-through is always greater-or-equal and writes", 0, kIspCompare(1) | kIspNoDepthWrite, 0,
         K::kPunchThrough, false, true, 6 | 8},
        {"translucent sorted: greater-or-equal, no write, blending", 0, kIspCompare(1), 0, K::kTranslucent, true, true,
         6 | 1u << 12},
        {"translucent unsorted keeps its compare", 0, kIspCompare(1), 0, K::kTranslucent, false, true, 1 | 1u << 12},
        {"cull mode", 0, kIspCompare(7) | kIspCull(3), 0, K::kOpaque, true, true, 7 | 8 | 3u << 4},
        {"blend instructions", 0, kIspCompare(7), kTspBlend(5, 3), K::kTranslucent, false, true,
         7 | 5u << 6 | 3u << 9 | 1u << 12},
        {"blend instructions also in opaque keys", 0, kIspCompare(7), kTspBlend(1, 0), K::kOpaque, true, true,
         7 | 8 | 1u << 6},
        {"affected opaque polygon", 0x80, kIspCompare(7), 0, K::kOpaque, true, true, 7 | 8 | 1u << 13},
        {"affected punch-through polygon", 0x80, 0, 0, K::kPunchThrough, true, true, 6 | 8 | 1u << 13},
        {"translucent polygons are never marked", 0x80, kIspCompare(7), 0, K::kTranslucent, false, true, 7 | 1u << 12},
        {"modifier volumes off: PCW bit 7 changes nothing", 0x80, kIspCompare(7), 0, K::kOpaque, true, false, 7 | 8},
        {"other TSP and ISP bits do not count", 0x7F, kIspCompare(4) | 0x03FFFFFF, 0x03FFFFFF, K::kOpaque, true, true,
         4 | 8},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every wrong case by its
    // description.
    for (const Case& c : cases) {
        EXPECT_EQ(make_pipeline_key(prim(c.pcw, c.isp, c.tsp), c.kind, c.sort, c.volumes), c.key) << c.what;
    }
}

// `found` tells whether the texture is available. Without it the shading bits, the textured flag
// and the ignore-alpha flag all drop out, but the offset colour stays, because that depends on PCW
// bits 3 and 2 alone.
TEST(RendererRules, DrawFlags) {
    using F = DrawFlags;
    struct Case {
        const char* what;
        u32 pcw, tsp;
        DrawKind kind;
        bool found, no_fog;
        u32 flags;
    };
    // Fog mode 2 means no fog, so a plain polygon has nonzero flags, and the value 0 belongs to
    // table fog.
    const u32 fog_none = 2u << F::fog_mode_shift;
    // TSP bits 7-6 move down to flag bits 1-0, so 3u << 6 becomes 3 and 1u << 6 becomes 1. The fog
    // mode is copied from TSP bits 23-22, unless `no_fog` replaces it with 2, as in the last case.
    const Case cases[] = {
        {"untextured, no fog", 0, kTspFog(2), DrawKind::kOpaque, false, false, fog_none},
        {"textured: shading and texture", 0x8, kTspFog(2) | 3u << 6, DrawKind::kOpaque, true, false,
         3 | F::textured | fog_none},
        {"ignore texture alpha", 0x8, kTspFog(2) | 1u << 19 | 1u << 6, DrawKind::kOpaque, true, false,
         1 | F::textured | F::ignore_texture_alpha | fog_none},
        {"texture missing: plain colour", 0x8, kTspFog(2) | 1u << 19 | 3u << 6, DrawKind::kOpaque, false, false,
         fog_none},
        {"shading bits without PCW bit 3", 0, kTspFog(2) | 3u << 6, DrawKind::kOpaque, true, false, fog_none},
        {"offset colour needs bits 3 and 2", 0xC, kTspFog(2), DrawKind::kOpaque, false, false,
         F::offset_colour | fog_none},
        {"bit 2 alone is no offset", 0x4, kTspFog(2), DrawKind::kOpaque, false, false, fog_none},
        {"punch-through", 0, kTspFog(2), DrawKind::kPunchThrough, false, false, F::punch_through | fog_none},
        {"use alpha", 0, kTspFog(2) | 1u << 20, DrawKind::kTranslucent, false, false, F::use_alpha | fog_none},
        {"table fog", 0, kTspFog(0), DrawKind::kOpaque, false, false, 0},
        {"vertex fog", 0, kTspFog(1), DrawKind::kOpaque, false, false, 1u << F::fog_mode_shift},
        {"table fog mode 2", 0, kTspFog(3), DrawKind::kOpaque, false, false, 3u << F::fog_mode_shift},
        {"fog switched off", 0, kTspFog(3), DrawKind::kOpaque, false, true, fog_none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_draw_flags(prim(c.pcw, 0, c.tsp), c.kind, c.found, c.no_fog), c.flags) << c.what;
    }
}

TEST(RendererRules, TextureKeyAndTableFogUse) {
    Primitive p = prim(0x8, 0, 0xFFFFFFFF);
    p.tcw = 0x12345678;
    // The texture word fills the upper half. In the lower half TSP bits 18-8 land one place down,
    // at 17-7: 0x3FF80, which with 0x3F from bits 5-0 makes 0x3FFBF.
    EXPECT_EQ(primitive_texture_key(p), 0x123456780003FFBFull) << "TSP bits 18-8 and 5-0 only";
    // These are the shading bits; since they leave the key unchanged, primitives that differ only
    // in shading share one key.
    p.tsp = 1u << 6 | 1u << 7;
    EXPECT_EQ(primitive_texture_key(p), 0x1234567800000000ull);

    DisplayList list;
    EXPECT_FALSE(uses_table_fog(list));
    list.lists[kListOpaque].push_back(prim(0, 0, kTspFog(1)));
    list.lists[kListTranslucent].push_back(prim(0, 0, kTspFog(2)));
    EXPECT_FALSE(uses_table_fog(list));
    list.lists[kListPunchThrough].push_back(prim(0, 0, kTspFog(3)));
    EXPECT_TRUE(uses_table_fog(list));
    // Without this the mode 3 primitive would keep the result true, and the last check would prove
    // nothing about mode 0 or the translucent list.
    list.lists[kListPunchThrough].clear();
    list.lists[kListTranslucent].push_back(prim(0, 0, kTspFog(0)));
    EXPECT_TRUE(uses_table_fog(list));
}

// Solid items come first, opaque before punch-through and each in list order; translucent items
// follow by rising depth. An item's depth is the smallest z among its vertices.
TEST(RendererRules, DrawOrder) {
    DisplayList list;
    const float zs[] = {5, 1, 2, 3, 2, 9, 2, 0.5f};
    for (float z : zs) {
        Vertex v;
        v.z = z;
        list.vertices.push_back(v);
    }
    // The tag travels in the texture word, so the items can be recognised after sorting.
    const auto add = [&](u32 type, u32 first, u32 count, u32 tag) {
        Primitive p;
        p.first_vertex = first;
        p.vertex_count = count;
        p.tcw = tag;
        list.lists[type].push_back(p);
    };
    add(kListTranslucent, 5, 1, 10);  // z 9
    add(kListOpaque, 0, 2, 1);        // z 5, 1
    add(kListTranslucent, 2, 1, 11);  // z 2
    add(kListPunchThrough, 7, 1, 2);  // z 0.5
    add(kListTranslucent, 4, 1, 12);  // z 2, same as tag 11: list order stays
    add(kListTranslucent, 3, 0, 13);  // no vertices: drawn last
    add(kListTranslucent, 6, 5, 14);  // runs past the vertices: only z 2, 0.5 count
    // Added last, yet expected second: it joins the other opaque primitive ahead of the
    // punch-through one, whose smaller depth of 0.5 does not move it forward.
    add(kListOpaque, 2, 2, 3);
    size_t solid = 0;
    const std::vector<DrawItem> items = build_draw_list(list, solid);
    // ASSERT rather than EXPECT, because the checks below index up to items[7].
    ASSERT_EQ(items.size(), 8u);
    // Counts the opaque and punch-through items, which makes it the index of the first translucent
    // one.
    EXPECT_EQ(solid, 3u);
    std::vector<u32> tags;
    for (const DrawItem& i : items) tags.push_back(i.primitive->tcw);
    EXPECT_EQ(tags, (std::vector<u32>{1, 3, 2, 14, 11, 12, 10, 13}));
    // Tag 1 has z 5 and 1, and the smaller one counts.
    EXPECT_EQ(items[0].depth, 1.0f);
    EXPECT_EQ(items[2].punch_through, 1);
    EXPECT_EQ(items[2].translucent, 0);
    EXPECT_EQ(items[3].depth, 0.5f);
    EXPECT_EQ(items[3].translucent, 1);
    // A primitive without vertices gets this huge depth, which puts it behind the real ones.
    EXPECT_EQ(items[7].depth, 1e30f);
}

TEST(RendererRules, TileClip) {
    RenderParams params;  // view 640 x 480
    const VkRect2D whole{{0, 0}, {1280, 960}};
    // Covers 100 to 300 on both axes, so it can cut a tile rectangle or miss it completely.
    const VkRect2D part{{100, 100}, {200, 200}};
    // `base` is the scissor in force before tile clipping. `scissor` holds an offset and a size,
    // but `rect` holds left, top, right and bottom edges.
    struct Case {
        const char* what;
        u32 mode;
        u16 x0, y0, x1, y1;
        VkRect2D base;
        bool no_tile_clip;
        VkRect2D scissor;
        bool outside;
        float rect[4];
    };
    // The target is twice the view's size, so 10, 20, 30, 40 becomes edges 20, 40, 60, 80, which
    // is a scissor at (20, 40) of 40 x 40. With `part` as base, 40, 40, 100, 70 scales to 80, 80,
    // 200, 140 and is cut to 100, 100, 200, 140. When nothing overlaps, the result collapses to
    // zero size at the base's corner: inside mode then draws nothing and outside mode discards
    // nothing.
    const Case cases[] = {
        {"mode 0 ignores the rectangle", 0, 10, 20, 30, 40, whole, false, whole, false, {0, 0, 0, 0}},
        {"mode 1 ignores it too", 1, 10, 20, 30, 40, whole, false, whole, false, {0, 0, 0, 0}},
        {"inside: scaled scissor", 2, 10, 20, 30, 40, whole, false, {{20, 40}, {40, 40}}, false, {0, 0, 0, 0}},
        {"outside: base scissor and a discard rectangle",
         3,
         10,
         20,
         30,
         40,
         whole,
         false,
         whole,
         true,
         {20, 40, 60, 80}},
        {"inside, cut by the base", 2, 40, 40, 100, 70, part, false, {{100, 100}, {100, 40}}, false, {0, 0, 0, 0}},
        {"outside, cut by the base", 3, 40, 40, 100, 70, part, false, part, true, {100, 100, 200, 140}},
        {"inside, off the base: nothing drawn",
         2,
         0,
         0,
         20,
         20,
         part,
         false,
         {{100, 100}, {0, 0}},
         false,
         {0, 0, 0, 0}},
        {"outside, off the base: nothing discarded", 3, 0, 0, 20, 20, part, false, part, true, {100, 100, 100, 100}},
        {"beyond the target", 2, 600, 400, 1280, 480, whole, false, {{1200, 800}, {80, 160}}, false, {0, 0, 0, 0}},
        {"tile clip off", 2, 10, 20, 30, 40, whole, true, whole, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Primitive p;
        p.clip_mode = c.mode;
        p.clip_x0 = c.x0;
        p.clip_y0 = c.y0;
        p.clip_x1 = c.x1;
        p.clip_y1 = c.y1;
        const DrawClip clip = tile_clip(p, params, 1280, 960, c.base, c.no_tile_clip);
        EXPECT_EQ(clip.scissor.offset.x, c.scissor.offset.x) << c.what;
        EXPECT_EQ(clip.scissor.offset.y, c.scissor.offset.y) << c.what;
        EXPECT_EQ(clip.scissor.extent.width, c.scissor.extent.width) << c.what;
        EXPECT_EQ(clip.scissor.extent.height, c.scissor.extent.height) << c.what;
        EXPECT_EQ(clip.clip_outside, c.outside) << c.what;
        // Exact comparison of floats works here because all the expected edges are small whole
        // numbers.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(clip.clip_rect[i], c.rect[i]) << c.what << " [" << i << "]";
    }
    // The view's offset moves the rectangle; fractions are cut.
    params.view = {5.5f, 0, 640, 480};
    Primitive p;
    p.clip_mode = 2;
    p.clip_x0 = 10;
    p.clip_y0 = 0;
    p.clip_x1 = 20;
    p.clip_y1 = 10;
    const DrawClip clip = tile_clip(p, params, 640, 480, {{0, 0}, {640, 480}}, false);
    // At scale 1 the edges are 10 - 5.5 = 4.5 and 20 - 5.5 = 14.5, cut to 4 and 14. Both are cut
    // the same way, so the width stays 10; rounding the right edge up would give 11.
    EXPECT_EQ(clip.scissor.offset.x, 4);
    EXPECT_EQ(clip.scissor.extent.width, 10u);
}

// Consecutive triangles with the same volume number form one run and one draw. Each expected draw
// lists kind, cull mode, first vertex and vertex count, at three vertices a triangle. Kind 0
// toggles, 1 sets, 2 and 3 close a volume for instructions 1 and 2, and 4 ends the plan with six
// vertices placed right after the triangles.
TEST(RendererRules, ModifierVolumePlan) {
    struct Tri {
        u32 volume, instruction, cull;
        u8 flag;
    };
    const auto plan = [](std::initializer_list<Tri> tris) {
        std::vector<ModifierVolumeTriangle> storage;
        for (const Tri& t : tris) {
            ModifierVolumeTriangle m;
            m.volume = t.volume;
            m.isp = t.instruction << 29 | t.cull << 27;
            m.volume_flag = t.flag;
            storage.push_back(m);
        }
        // Pointers are taken only once `storage` is full, since push_back can reallocate and leave
        // earlier ones dangling.
        std::vector<const ModifierVolumeTriangle*> pointers;
        for (const auto& m : storage) pointers.push_back(&m);
        return plan_modifier_volumes(pointers);
    };
    using D = ModifierVolumeDraw;
    // An empty input gives no draws, not even the final one. In the third plan below, the first
    // volume closes over vertices 0-2, so the next closing draw starts at vertex 3 and spans 6,
    // with the cull mode of the run that closes it. The unclosed last run adds only its toggle at
    // vertex 9, and the final draw starts at 4 * 3 = 12.
    EXPECT_TRUE(plan({}).empty());

    // Two headers: the first toggles, the last (instruction 1) sets and then
    // closes everything from the volume's first triangle.
    EXPECT_EQ(plan({{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}}),
              (std::vector<D>{{0, 0, 0, 6}, {1, 0, 6, 6}, {2, 0, 0, 12}, {4, 0, 12, 6}}));
    // With the volume flag the last header toggles too; instruction 2 closes outside.
    EXPECT_EQ(plan({{3, 0, 1, 0}, {4, 2, 1, 1}}),
              (std::vector<D>{{0, 1, 0, 3}, {0, 1, 3, 3}, {3, 1, 0, 6}, {4, 0, 6, 6}}));
    // A closed volume, then a second one that starts after it; a trailing
    // run that never closes only toggles; the cull comes from each run.
    EXPECT_EQ(plan({{0, 1, 0, 0}, {1, 0, 2, 0}, {2, 2, 3, 0}, {3, 0, 0, 0}}),
              (std::vector<D>{
                  {1, 0, 0, 3}, {2, 0, 0, 3}, {0, 2, 3, 3}, {1, 3, 6, 3}, {3, 3, 3, 6}, {0, 0, 9, 3}, {4, 0, 12, 6}}));
    // Instruction values above 2 neither close nor count as normal.
    EXPECT_EQ(plan({{0, 5, 0, 0}}), (std::vector<D>{{1, 0, 0, 3}, {4, 0, 3, 6}}));
}

}  // namespace
}  // namespace quarl::render::vk
