// Display-list decoding: hand-built parameter streams, colour packing, the
// sprite plane solve, modifier volumes, the background plane read from video
// RAM, words that went through the real PowerVR2 core, and random streams.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "render/display_list.h"
#include "runtime/mem/vl_memory.h"
#include "tests/runtime/pvr/pvr_rig.h"

namespace quarl::render {
namespace {

using pvr::test::flatten;
using pvr::test::Param;
using pvr::test::Stream;
namespace pcw = pvr::test::pcw;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Parameter words are raw 32-bit values, so floats enter a stream as their bit patterns.
u32 fb(float f) { return std::bit_cast<u32>(f); }

// Words 1 to 3 get recognisable filler. Words 4 to 7 are left to the caller because their meaning
// depends on the flags: in a 32-byte intensity header they are the face colour as A, R, G, B.
Param header(u32 flags, u32 list, u32 w4 = 0, u32 w5 = 0, u32 w6 = 0, u32 w7 = 0) {
    return {pcw::kPolygon | pcw::list(list) | flags, 0x11111111, 0x22222222, 0x33333333, w4, w5, w6, w7};
}

// Words 4 and 5 carry the UVs, word 6 the base colour or intensity and word 7 the offset one.
// Formats with 64-byte vertices need a second Param pushed straight after this one.
Param vertex(float x, float y, float z, bool eos = false, u32 w4 = 0, u32 w5 = 0, u32 w6 = 0xFF102030, u32 w7 = 0) {
    return {pcw::kVertex | (eos ? pcw::kEndOfStrip : 0), fb(x), fb(y), fb(z), w4, w5, w6, w7};
}

Param end_of_list() { return Param{pcw::kEndOfList, 0, 0, 0, 0, 0, 0, 0}; }

// Second half of a 64-byte parameter: base colour, then offset colour, alpha first in both. It
// serves float-colour vertices as well as 64-byte intensity headers.
Param float_colour(float a, float r, float g, float b, float a2 = 0, float r2 = 0, float g2 = 0, float b2 = 0) {
    return {fb(a), fb(r), fb(g), fb(b), fb(a2), fb(r2), fb(g2), fb(b2)};
}

// A strip of n plain vertices, the last one ending it.
void strip(Stream& s, int n, float z = 1.0f) {
    // With n = 0 nothing is added, which StreamShapes relies on for cases that bring their own
    // vertices.
    for (int i = 0; i < n; ++i) s.push_back(vertex(float(i), float(i * 2), z, i == n - 1));
}

// Starts from a new list because parse appends to what is there and carries on under the last
// header.
DisplayList decoded(const Stream& s) {
    DisplayList dl;
    dl.reset();
    dl.parse(flatten(s));
    return dl;
}

// ---------------------------------------------------------------------------

TEST(DisplayListColours, PackFloatColour) {
    // Channels are given as A, R, G, B. For 0.998 the sum is 254.49 + 0.5 = 254.99, which
    // truncates to FE, and 0.25 gives 64.25, or 40 in hex.
    struct Case {
        float argb[4];
        u32 want;
    } cases[] = {
        {{1, 1, 1, 1}, 0xFFFFFFFF},
        {{0, 0, 0, 0}, 0x00000000},
        {{0.5f, 0.25f, 0.998f, 0.001f}, 0x8040FE00},  // truncation after + 0.5
        {{2, -1, 1e30f, -1e30f}, 0xFF00FF00},         // clamped
        {{kNaN, kInf, -kInf, -0.0019f}, 0x00FF0000},  // NaN gives 0
    };
    for (const Case& c : cases) EXPECT_EQ(pack_float_colour(c.argb), c.want) << std::hex << c.want;
}

TEST(DisplayListColours, ScaleIntensityColour) {
    // Alpha is copied from the face colour and takes no part in the scaling. The upper clamp works
    // on the product, not on the intensity: with 1e9 the channels 01, 02 and 03 reach FF, while an
    // intensity capped at 1 would have left them unchanged.
    struct Case {
        u32 face;
        float intensity;
        u32 want;
    } cases[] = {
        {0xFF804020, 1.0f, 0xFF804020}, {0x12FFFFFF, 0.5f, 0x12808080},  {0x80FFFFFF, kNaN, 0x80000000},
        {0x00FFFFFF, kInf, 0x00FFFFFF}, {0xFFFFFFFF, -2.0f, 0xFF000000}, {0xFF010203, 1e9f, 0xFFFFFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(scale_intensity_colour(c.face, c.intensity), c.want) << std::hex << c.want;
}

// ---------------------------------------------------------------------------

struct Shape {
    // Expected totals for one stream. The lists array is indexed by list type and counts sprites
    // as well as strips, while primitives leaves sprites out. Modifier-volume triangles appear in
    // volumes and not in a list.
    u32 vertices;
    std::array<size_t, 5> lists;
    u32 primitives, sprites, orphans, invalid, volumes;
};

TEST(DisplayListParse, StreamShapes) {
    // Textured vertices with floating-point colours take 64 bytes, that is two Params each.
    const u32 tex_float = pcw::kTextured | pcw::colour(1);
    const Param junk_half = {pcw::kEndOfList, 1, 2, 3, 4, 5, 6, 7};  // would end the list if read as a PCW
    struct Case {
        const char* name;
        Stream stream;
        Shape want;
    };
    std::vector<Case> cases;
    // Joins head, a strip of strip_len plain vertices and tail. A length of 0 drops the middle
    // part, for streams whose vertices need another layout.
    const auto add = [&](const char* name, std::initializer_list<Param> head, int strip_len,
                         std::initializer_list<Param> tail, Shape want) {
        Stream s(head);
        strip(s, strip_len);
        s.insert(s.end(), tail);
        cases.push_back({name, s, want});
    };
    add("strip of three", {header(0, 0)}, 3, {}, {3, {1, 0, 0, 0, 0}, 1, 0, 0, 0, 0});
    // Three vertices are the minimum for a primitive. The two stored here stay in the vertex
    // array, so vertex totals can exceed what the primitives refer to.
    add("strip of two keeps its vertices only", {header(0, 0)}, 2, {}, {2, {0, 0, 0, 0, 0}, 0, 0, 0, 0, 0});
    // None of these vertices has the end-of-strip bit, so the strip can only be finished by the
    // end-of-list parameter.
    add("end of list closes a strip", {header(0, 4)}, 0,
        {vertex(0, 0, 1), vertex(1, 0, 1), vertex(0, 1, 1), vertex(1, 1, 1), end_of_list()},
        {4, {0, 0, 0, 0, 1}, 1, 0, 0, 0, 0});
    add("two strips under one header", {header(0, 2)}, 3, {vertex(0, 0, 1), vertex(1, 0, 1), vertex(2, 0, 1, true)},
        {6, {0, 0, 2, 0, 0}, 2, 0, 0, 0, 0});
    // The header counts as one invalid parameter. As no list is open, its two vertices are counted
    // as orphans and are not stored.
    add("list type 6 with none open", {header(0, 6)}, 2, {}, {0, {0, 0, 0, 0, 0}, 0, 0, 2, 1, 0});
    add("dropped header, then a list opens", {header(0, 6), header(0, 2)}, 3, {}, {3, {0, 0, 1, 0, 0}, 1, 0, 0, 1, 0});
    add("vertex after end of list", {header(0, 0)}, 3, {end_of_list(), vertex(0, 0, 1)},
        {3, {1, 0, 0, 0, 0}, 1, 0, 1, 0, 0});
    // The second header asks for list 0, but with no end of list in between both strips land in
    // list 2.
    add("an open list keeps its type", {header(0, 2)}, 3,
        {header(0, 0), vertex(0, 0, 1), vertex(1, 0, 1), vertex(2, 0, 1, true)}, {6, {0, 0, 2, 0, 0}, 2, 0, 0, 0, 0});
    // Types 3 and 6 add to the invalid count; the other two parameters pass without a trace in the
    // totals.
    add("invalid types counted, clip and object list ignored", {}, 0,
        {Param{3u << 29}, Param{6u << 29}, Param{pcw::kObjectList}, Param{pcw::kUserClip}},
        {0, {0, 0, 0, 0, 0}, 0, 0, 0, 2, 0});
    // Read as parameters of their own, the three second halves would be an end of list, a polygon
    // header and an invalid type. Unchanged counters show that the decoder skipped them as vertex
    // data.
    add("64-byte vertices: second halves are not PCWs", {header(tex_float, 0)}, 0,
        {vertex(0, 0, 1), junk_half, vertex(1, 0, 1), Param{pcw::kPolygon | pcw::list(2)}, vertex(2, 0, 1, true),
         Param{3u << 29}},
        {3, {1, 0, 0, 0, 0}, 1, 0, 0, 0, 0});
    add("two-volume textured vertices are 64 bytes", {header(pcw::kTextured | pcw::kTwoVolumes, 0)}, 0,
        {vertex(0, 0, 1), junk_half, vertex(1, 0, 1), junk_half, vertex(2, 0, 1, true), junk_half},
        {3, {1, 0, 0, 0, 0}, 1, 0, 0, 0, 0});
    // Here the header is the 64-byte parameter, and the vertices after it are 32 bytes again.
    add("64-byte intensity header", {header(pcw::colour(2) | pcw::kTextured | pcw::kOffset, 0), junk_half}, 3, {},
        {3, {1, 0, 0, 0, 0}, 1, 0, 0, 0, 0});
    // One 64-byte sprite vertex expands to four stored corners.
    add("sprite", {Param{pcw::kSprite | pcw::list(2)}, Param{pcw::kVertex}, junk_half}, 0, {},
        {4, {0, 0, 1, 0, 0}, 0, 1, 0, 0, 0});
    // Two triangles in list 1 and one in list 3, each of 64 bytes. They add neither vertices nor
    // list entries.
    add("modifier-volume triangles", {header(0, 1), Param{pcw::kVertex}, junk_half, Param{pcw::kVertex}, junk_half}, 0,
        {end_of_list(), header(0, 3), Param{pcw::kVertex}, junk_half}, {0, {0, 0, 0, 0, 0}, 0, 0, 0, 0, 3});

    for (const Case& c : cases) {
        const DisplayList dl = decoded(c.stream);
        const Shape got{
            static_cast<u32>(dl.vertices.size()),
            {dl.lists[0].size(), dl.lists[1].size(), dl.lists[2].size(), dl.lists[3].size(), dl.lists[4].size()},
            dl.primitives,
            dl.sprites,
            dl.orphan_vertices,
            dl.invalid_parameters,
            static_cast<u32>(dl.modifier_volumes.size())};
        EXPECT_EQ(got.vertices, c.want.vertices) << c.name;
        EXPECT_EQ(got.lists, c.want.lists) << c.name;
        EXPECT_EQ(got.primitives, c.want.primitives) << c.name;
        EXPECT_EQ(got.sprites, c.want.sprites) << c.name;
        EXPECT_EQ(got.orphans, c.want.orphans) << c.name;
        EXPECT_EQ(got.invalid, c.want.invalid) << c.name;
        EXPECT_EQ(got.volumes, c.want.volumes) << c.name;
    }
}

TEST(DisplayListParse, TrailingPartialParameterIsIgnoredAndListsAccumulate) {
    Stream s{header(0, 0)};
    strip(s, 3);
    std::vector<u32> words = flatten(s);
    const Param extra = vertex(9, 9, 9, true);
    // Five words are less than the eight of a parameter, so 37 words go in and the last five are
    // dropped.
    words.insert(words.end(), extra.begin(), extra.begin() + 5);
    DisplayList dl;
    dl.reset();
    dl.parse(words.data(), words.size());
    EXPECT_EQ(dl.vertices.size(), 3u);
    // A second call carries on under the same header.
    const std::vector<u32> more = flatten({vertex(0, 0, 1), vertex(1, 0, 1), vertex(2, 0, 1, true)});
    // These words start on a parameter boundary and decode cleanly, which shows that the five
    // dropped words were not kept for this call.
    dl.parse(more);
    EXPECT_EQ(dl.lists[0].size(), 2u);
    EXPECT_EQ(dl.lists[0][1].first_vertex, 3u);
    dl.parse(nullptr, 16);  // nothing to read
    EXPECT_EQ(dl.vertices.size(), 6u);
}

TEST(DisplayListParse, HeaderWordsAndUserClip) {
    // Bits 16 and 17 of the header become clip_mode, here 2.
    const u32 flags = pcw::kTwoVolumes | (2u << 16);
    // Clip bounds are in tiles of 32 pixels and the end tile is included: 19 gives (19 + 1) * 32 =
    // 640 and 14 gives 480.
    Stream s{Param{pcw::kUserClip, 0, 0, 0, 0, 0, 19, 14},
             Param{pcw::kPolygon | flags, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0, 0}};
    strip(s, 3);
    // After masking, 0xFFC1 is tile 1 and 0xFFE2 is tile 2, so the area starts at 32, 64. The end
    // tiles 3 and 4 give 128 and 160.
    s.push_back(Param{pcw::kUserClip, 0, 0, 0, 0xFFC1, 0xFFE2, 0x3, 0x4});  // fields masked
    s.push_back(header(0, 0));
    strip(s, 3);
    const DisplayList dl = decoded(s);
    ASSERT_EQ(dl.lists[0].size(), 2u);
    const Primitive& a = dl.lists[0][0];
    EXPECT_EQ(a.pcw, pcw::kPolygon | flags);
    EXPECT_EQ(a.isp, 0xA1u);
    EXPECT_EQ(a.tsp, 0xA2u);
    EXPECT_EQ(a.tcw, 0xA3u);
    EXPECT_EQ(a.tsp1, 0xA4u);
    EXPECT_EQ(a.tcw1, 0xA5u);
    EXPECT_EQ(a.clip_mode, 2u);
    EXPECT_EQ((std::array<u16, 4>{a.clip_x0, a.clip_y0, a.clip_x1, a.clip_y1}), (std::array<u16, 4>{0, 0, 640, 480}));
    const Primitive& b = dl.lists[0][1];
    // Without the two-volume flag the second-volume words read as all ones, although words 4 and 5
    // of this header are 0.
    EXPECT_EQ(b.tsp1, 0xFFFFFFFFu);
    EXPECT_EQ(b.tcw1, 0xFFFFFFFFu);
    EXPECT_EQ((std::array<u16, 4>{b.clip_x0, b.clip_y0, b.clip_x1, b.clip_y1}), (std::array<u16, 4>{32, 64, 128, 160}));
}

// Colour mode 0 takes a packed word, mode 1 floats, and modes 2 and 3 scale a face colour by the
// vertex intensity. Packed 16-bit UVs keep the top halves of two floats with u in the upper half:
// 0x3E803F00 is u 0.25 and v 0.5. An offset colour needs both the texture and the offset flag, so
// the first case expects 0 even though word 7 holds 0x44.
TEST(DisplayListParse, VertexColoursAndCoordinates) {
    const u32 tex = pcw::kTextured, off = pcw::kOffset, two = pcw::kTwoVolumes, uv16 = 1;
    struct Case {
        const char* name;
        Stream stream;  // ends with the vertex under test
        float u, v;
        u32 base, offset;
    } cases[] = {
        {"packed", {header(pcw::colour(0), 0), vertex(1, 2, 3, false, 0, 0, 0x80112233, 0x44)}, 0, 0, 0x80112233, 0},
        {"packed textured with offset",
         {header(tex | off, 0), vertex(1, 2, 3, false, fb(0.25f), fb(0.75f), 0x80112233, 0x00445566)},
         0.25f,
         0.75f,
         0x80112233,
         0x00445566},
        {"16-bit UVs",
         {header(tex | uv16, 0), vertex(1, 2, 3, false, 0x3E803F00, 0, 0xFF000001)},
         0.25f,
         0.5f,
         0xFF000001,
         0},
        {"untextured two volumes take word 4",
         {header(two | off, 0), vertex(1, 2, 3, false, 0xFF00FF00, 0x1, 0x2, 0x3)},
         0,
         0,
         0xFF00FF00,
         0},
        {"floating, 32 bytes",
         {header(pcw::colour(1), 0), {pcw::kVertex, fb(1), fb(2), fb(3), fb(1), fb(0.5f), fb(0.25f), fb(0)}},
         0,
         0,
         0xFF804000,
         0},
        {"floating, 64 bytes with offset",
         {header(pcw::colour(1) | tex | off, 0), vertex(1, 2, 3, false, fb(0.5f), fb(0.125f)),
          float_colour(1, 0, 1, 0, 0.5f, 1, 1, 1)},
         0.5f,
         0.125f,
         0xFF00FF00,
         0x80FFFFFF},
        {"intensity, 32-byte header",
         {header(pcw::colour(2), 0, fb(1), fb(1), fb(0.5f), fb(0)), vertex(1, 2, 3, false, 0, 0, fb(1.0f), fb(1.0f))},
         0,
         0,
         0xFFFF8000,
         0},
        {"intensity at half strength",
         {header(pcw::colour(2), 0, fb(1), fb(1), fb(1), fb(1)), vertex(1, 2, 3, false, 0, 0, fb(0.5f))},
         0,
         0,
         0xFF808080,
         0},
        {"intensity, 64-byte header with offset",
         {header(pcw::colour(2) | tex | off, 0), float_colour(0.5f, 1, 0, 1, 1, 0, 1, 0),
          vertex(1, 2, 3, false, fb(0.5f), fb(0.5f), fb(1.0f), fb(1.0f))},
         0.5f,
         0.5f,
         0x80FF00FF,
         0xFF00FF00},
        {"intensity, untextured two volumes take word 4",
         {header(pcw::colour(2) | two | off, 0), float_colour(1, 0, 0, 1, 1, 1, 1, 1),
          vertex(1, 2, 3, false, fb(1.0f), fb(1.0f), fb(0.0f), fb(0.0f))},
         0,
         0,
         0xFF0000FF,
         0},
        {"intensity, textured two volumes: no face offset",
         {header(pcw::colour(2) | tex | two | off, 0), float_colour(1, 0, 0, 1, 1, 1, 1, 1),
          vertex(1, 2, 3, false, fb(0.5f), fb(0.25f), fb(1.0f), fb(1.0f)), Param{}},
         0.5f,
         0.25f,
         0xFF0000FF,
         0},
        {"mode 3 keeps the last mode-1 face colour",
         {header(pcw::colour(2), 0, fb(1), fb(0), fb(1), fb(0)), header(pcw::colour(3), 0, fb(1), fb(1), fb(1), fb(1)),
          vertex(1, 2, 3, false, 0, 0, fb(1.0f))},
         0,
         0,
         0xFF00FF00,
         0},
        {"mode 3 before any mode 1 is white",
         {header(pcw::colour(3), 0), vertex(1, 2, 3, false, 0, 0, fb(1.0f))},
         0,
         0,
         0xFFFFFFFF,
         0},
    };
    for (const Case& c : cases) {
        const DisplayList dl = decoded(c.stream);
        // The strip is still open when the stream ends, so a vertex has to be stored as soon as it
        // is read.
        ASSERT_EQ(dl.vertices.size(), 1u) << c.name;
        const Vertex& v = dl.vertices[0];
        EXPECT_EQ((std::array<float, 3>{v.x, v.y, v.z}), (std::array<float, 3>{1, 2, 3})) << c.name;
        // The UVs are binary fractions such as 0.125, which float holds exactly, so plain equality
        // is enough.
        EXPECT_EQ(v.u, c.u) << c.name;
        EXPECT_EQ(v.v, c.v) << c.name;
        EXPECT_EQ(v.base, c.base) << c.name << std::hex << " got " << v.base;
        EXPECT_EQ(v.offset, c.offset) << c.name << std::hex << " got " << v.offset;
    }
}

// A sprite gives x, y and z for corners A, B and C but only x and y for D, whose depth and UVs
// follow from the plane through the other three. For the square, D is A + C - B, so z is 1 + 0.5 -
// 1 = 0.5. In the degenerate case the three points lie on one line and define no plane; D then
// gets A's depth of 0.3 and zero UVs, although the corners have u = 1.
TEST(DisplayListParse, SpritePlaneSolve) {
    struct P3 {
        float x, y, z;
    };
    struct Case {
        const char* name;
        P3 a, b, c;
        float dx, dy;
        u32 auv, buv, cuv;
        float dz, du, dv;
    } cases[] = {
        {"square", {0, 0, 1}, {10, 0, 1}, {10, 10, 0.5f}, 0, 10, 0, 0, 0, 0.5f, 0, 0},
        {"textured", {0, 0, 1}, {10, 0, 1}, {10, 10, 0.5f}, 0, 10, 0x00000000, 0x3F800000, 0x3F803F80, 0.5f, 0, 1},
        {"vertical first edge", {0, 0, 1}, {0, 10, 0.5f}, {10, 10, 0.25f}, 10, 0, 0, 0, 0, 0.75f, 0, 0},
        {"degenerate", {0, 0, 0.3f}, {1, 1, 0.6f}, {2, 2, 0.9f}, 5, 0, 0x3F800000, 0x3F800000, 0x3F800000, 0.3f, 0, 0},
    };
    for (const Case& c : cases) {
        // Untextured cases use the same header words, so they also check that the offset colour is
        // dropped when no texture is set.
        const bool tex = c.auv | c.buv | c.cuv;
        const Param head{pcw::kSprite | pcw::list(2) | (tex ? pcw::kTextured : 0u),
                         0x08000005,
                         0x22,
                         0x33,
                         0xFF112233,
                         0x00445566,
                         0,
                         0};
        // C is split across the two halves: its x is the last word here, and its y and z open the
        // next Param.
        const Param first{pcw::kVertex, fb(c.a.x), fb(c.a.y), fb(c.a.z), fb(c.b.x), fb(c.b.y), fb(c.b.z), fb(c.c.x)};
        // The fifth word, 0xDEAD, is filler that must not affect the result. After it come the
        // packed UVs of A, B and C; there are none for D.
        const Param second{fb(c.c.y), fb(c.c.z), fb(c.dx), fb(c.dy), 0xDEAD, c.auv, c.buv, c.cuv};
        const DisplayList dl = decoded({head, first, second});
        ASSERT_EQ(dl.vertices.size(), 4u) << c.name;
        ASSERT_EQ(dl.lists[2].size(), 1u) << c.name;
        const Primitive& p = dl.lists[2][0];
        EXPECT_EQ(p.first_vertex, 0u);
        // As a strip, the stored order forms the triangles D C A and C A B, which share the
        // diagonal A to C and cover the quad.
        EXPECT_EQ(p.vertex_count, 4u);
        EXPECT_EQ(p.isp, 0x00000005u) << "cull bit inverted";
        EXPECT_EQ(dl.primitives, 0u);
        EXPECT_EQ(dl.sprites, 1u);
        // Order D, C, A, B.
        const Vertex &d = dl.vertices[0], &cc = dl.vertices[1], &a = dl.vertices[2], &b = dl.vertices[3];
        EXPECT_EQ((std::array<float, 2>{d.x, d.y}), (std::array<float, 2>{c.dx, c.dy})) << c.name;
        EXPECT_FLOAT_EQ(d.z, c.dz) << c.name;
        EXPECT_FLOAT_EQ(d.u, c.du) << c.name;
        EXPECT_FLOAT_EQ(d.v, c.dv) << c.name;
        EXPECT_EQ((std::array<float, 3>{cc.x, cc.y, cc.z}), (std::array<float, 3>{c.c.x, c.c.y, c.c.z})) << c.name;
        EXPECT_EQ((std::array<float, 3>{a.x, a.y, a.z}), (std::array<float, 3>{c.a.x, c.a.y, c.a.z})) << c.name;
        EXPECT_EQ((std::array<float, 3>{b.x, b.y, b.z}), (std::array<float, 3>{c.b.x, c.b.y, c.b.z})) << c.name;
        for (const Vertex& v : dl.vertices) {
            EXPECT_EQ(v.base, 0xFF112233u);
            EXPECT_EQ(v.offset, tex ? 0x00445566u : 0u) << c.name;
        }
        if (c.cuv == 0x3F803F80) {
            EXPECT_EQ((std::array<float, 2>{cc.u, cc.v}), (std::array<float, 2>{1, 1})) << c.name;
        }
    }
}

TEST(DisplayListParse, ModifierVolumesAndDepthRange) {
    DisplayList dl;
    dl.reset();
    // Before any depth has been seen, both ends of the range read 0.
    EXPECT_EQ(dl.min_z, 0.0f);
    EXPECT_EQ(dl.max_z, 0.0f);
    // Same split as a sprite: A, B and the x of C come first, then the y and z of C.
    const Param tri1a{pcw::kVertex, fb(1), fb(2), fb(0.2f), fb(3), fb(4), fb(0.9f), fb(5)};
    const Param tri1b{fb(6), fb(0.5f), 0, 0, 0, 0, 0, 0};
    Param h1 = header(pcw::kTwoVolumes, 1);
    h1[1] = 0x1234;
    dl.parse(flatten({h1, tri1a, tri1b, end_of_list(), header(0, 3), tri1a, tri1b}));
    ASSERT_EQ(dl.modifier_volumes.size(), 2u);
    const ModifierVolumeTriangle& t = dl.modifier_volumes[0];
    EXPECT_EQ((std::array<float, 3>{t.x[0], t.x[1], t.x[2]}), (std::array<float, 3>{1, 3, 5}));
    EXPECT_EQ((std::array<float, 3>{t.y[0], t.y[1], t.y[2]}), (std::array<float, 3>{2, 4, 6}));
    EXPECT_EQ((std::array<float, 3>{t.z[0], t.z[1], t.z[2]}), (std::array<float, 3>{0.2f, 0.9f, 0.5f}));
    EXPECT_EQ(t.isp, 0x1234u);
    // The two triangles sit under separate headers and get volumes 1 and 2. The translucent mark
    // comes from the list type: 0 for list 1 and 1 for list 3.
    EXPECT_EQ(t.volume, 1u);
    EXPECT_EQ(t.volume_flag, 1);
    EXPECT_EQ(t.translucent, 0);
    const ModifierVolumeTriangle& u = dl.modifier_volumes[1];
    EXPECT_EQ(u.volume, 2u);
    EXPECT_EQ(u.volume_flag, 0);
    EXPECT_EQ(u.translucent, 1);
    // Modifier-volume depths count towards the range, even though no vertex was stored.
    EXPECT_EQ(dl.min_z, 0.2f);
    EXPECT_EQ(dl.max_z, 0.9f);
    for (const auto& l : dl.lists) EXPECT_TRUE(l.empty());

    // The volume count runs on across resets; the depth range starts afresh,
    // its first depth setting both ends, and NaN depths take no part.
    dl.reset();
    dl.parse(flatten({header(0, 1), tri1a, tri1b}));
    EXPECT_EQ(dl.modifier_volumes.at(0).volume, 3u);
    dl.reset();
    // Here -3 sets both ends and -5 then lowers the minimum. Had the range started from a real 0,
    // the maximum would be 0 instead of -3.
    dl.parse(flatten({header(0, 0), vertex(0, 0, kNaN), vertex(0, 0, -3), vertex(0, 0, -5), vertex(0, 0, kNaN, true)}));
    EXPECT_EQ(dl.min_z, -5.0f);
    EXPECT_EQ(dl.max_z, -3.0f);
}

TEST(DisplayListParse, ResetKeepsTheCarriedFieldsAndCapacity) {
    // Sets a clip area and an opaque black face colour, both unlike the defaults, so that a reset
    // which missed them would be noticed below.
    Stream s{Param{pcw::kUserClip, 0, 0, 0, 1, 1, 1, 1}, header(pcw::colour(2), 0, fb(1), fb(0), fb(0), fb(0))};
    strip(s, 40);
    DisplayList dl;
    dl.reset();
    dl.parse(flatten(s));
    dl.preserve_target = 1;
    const size_t capacity = dl.vertices.capacity();
    dl.reset();
    // Neither reset nor parse clears this field, so a reused list keeps the value until someone
    // else changes it.
    EXPECT_EQ(dl.preserve_target, 1);
    // Keeping the allocation lets a list be refilled without growing its vertex array from
    // nothing.
    EXPECT_EQ(dl.vertices.capacity(), capacity);
    EXPECT_TRUE(dl.vertices.empty());
    EXPECT_EQ(dl.primitives, 0u);
    EXPECT_EQ(dl.list_type, kListNone);
    // Face colour and user clip are back to their defaults.
    dl.parse(flatten({header(pcw::colour(3), 0), vertex(0, 0, 1, false, 0, 0, fb(1.0f))}));
    ASSERT_EQ(dl.vertices.size(), 1u);
    // Mode 3 reuses the stored face colour, so white proves that the black one from before the
    // reset is gone.
    EXPECT_EQ(dl.vertices[0].base, 0xFFFFFFFFu);
    EXPECT_EQ(dl.building.clip_x1, 1280);
    EXPECT_EQ(dl.building.clip_y1, 480);
}

TEST(DisplayListParse, UvsOutsideUnit) {
    DisplayList dl;
    dl.reset();
    // One 64th is exact in float, and so is 1 + e, which puts those vertices precisely on the
    // limit.
    const float e = 1.0f / 64.0f;
    // Values e outside the unit range are still accepted and 2e outside are not, while NaN counts
    // as inside. The same list is used first for u, at indices 0 to 6, and then for v, at 7 to 13.
    const float us[] = {0, 1 + e, -e, 1 + 2 * e, -2 * e, kNaN, 0.5f};
    for (float u : us) dl.vertices.push_back(Vertex{0, 0, 0, u, 0.5f, 0, 0});
    for (float v : us) dl.vertices.push_back(Vertex{0, 0, 0, 0.5f, v, 0, 0});
    // The last three ranges run past the 14 vertices and must give false. In two of them the end
    // overflows 32 bits: 13 + 0xFFFFFFFF wraps to 12.
    struct Case {
        u32 first, count;
        bool want;
    } cases[] = {
        {0, 3, false}, {3, 1, true},  {4, 1, true},     {5, 2, false},           {7, 3, false},
        {10, 1, true}, {11, 1, true}, {12, 100, false}, {13, 0xFFFFFFFF, false}, {0xFFFFFFF0, 0x20, false},
    };
    for (const Case& c : cases) {
        Primitive p;
        p.first_vertex = c.first;
        p.vertex_count = c.count;
        EXPECT_EQ(dl.uvs_outside_unit(p), c.want) << c.first << "+" << c.count;
    }
}

// ---------------------------------------------------------------------------

struct Background {
    // Registers are stored as words but addressed by byte offset, so reg takes offsets below
    // 0x2000. Both arrays start zeroed.
    std::vector<u32> regs = std::vector<u32>(2048);
    std::vector<u8> vram = std::vector<u8>(mem::VlMemory::video_ram_size);

    void reg(u32 offset, u32 value) { regs[offset / 4] = value; }
    // Writes a word at an address of the 32-bit view.
    void put(u32 view, u32 value) { std::memcpy(vram.data() + mem::vram32_to_64(view), &value, 4); }
    // An int argument would be ambiguous between the two overloads, so callers pass an unsigned or
    // a float value.
    void put(u32 view, float value) { put(view, fb(value)); }
};

TEST(DisplayListBackground, UntexturedPlaneCoversTheScreenFirst) {
    Background bg;
    bg.reg(0x020, 0x00312345);          // PARAM_BASE: only bits 31-20 count
    bg.reg(0x08C, (1u << 24) | 0x200);  // skip 1, tag at +0x100
    bg.reg(0x088, fb(0.5f));
    // PARAM_BASE contributes 0x300000. The tag field counts words: 0x200 >> 3 is 0x40 words, or
    // 0x100 bytes.
    const u32 a = 0x300100;
    bg.put(a, 0x80C01234u);  // untextured, no offset colour
    bg.put(a + 4, 0x55u);
    bg.put(a + 8, 0x66u);
    for (u32 i = 0; i < 3; ++i) {  // x, y, z, colour: a stride of 4 words
        const u32 at = a + 12 + 16 * i;
        bg.put(at, float(i + 1));
        bg.put(at + 4, float(i + 7));
        // A decoy depth: the result must come from register 0x088 instead.
        bg.put(at + 8, 123.0f);
        bg.put(at + 12, 0xFF000000u | i);
    }
    Stream s{header(0, 0)};
    strip(s, 3, 2.0f);
    DisplayList dl = decoded(s);
    // The plane is added after parsing. Its vertices go behind those of the strip, but its
    // primitive goes in front, so entry 0 starts at vertex 3.
    ASSERT_TRUE(dl.add_background(bg.regs.data(), bg.vram.data(), bg.vram.size()));
    ASSERT_EQ(dl.vertices.size(), 7u);
    ASSERT_EQ(dl.lists[0].size(), 2u);
    const Primitive& p = dl.lists[0][0];
    EXPECT_EQ(p.first_vertex, 3u);
    EXPECT_EQ(p.vertex_count, 4u);
    // These are bits 25 to 22 of the plane's ISP word: 0x80C01234 >> 22 is 0x203, whose low four
    // bits are 3.
    EXPECT_EQ(p.pcw, 3u);
    // The top three bits are forced to 7, the always-pass depth mode, and the other 29 are kept.
    EXPECT_EQ(p.isp, 0xE0C01234u);
    EXPECT_EQ(p.tsp, 0x55u);
    EXPECT_EQ(p.tcw, 0x66u);
    EXPECT_EQ(p.tsp1, 0xFFFFFFFFu);
    EXPECT_EQ(p.clip_mode, 0u);
    EXPECT_EQ(dl.primitives, 2u);
    // The plane lies slightly behind the depth in the register.
    const float z = 0.5f - 1e-6f;
    // An untextured plane ignores the stored positions and spans x from -256 to 896, which is 256
    // beyond a 640-wide screen on both sides. The fourth corner has no record of its own and
    // repeats the third colour.
    const struct {
        float x, y;
        u32 base;
    } corners[] = {{-256, 0, 0xFF000000}, {896, 0, 0xFF000001}, {-256, 480, 0xFF000002}, {896, 480, 0xFF000002}};
    for (u32 i = 0; i < 4; ++i) {
        const Vertex& v = dl.vertices[3 + i];
        EXPECT_EQ(v.x, corners[i].x) << i;
        EXPECT_EQ(v.y, corners[i].y) << i;
        EXPECT_EQ(v.z, z) << i;
        EXPECT_EQ(v.base, corners[i].base) << i;
    }
    // The background joins the depth range: the minimum is its own, the maximum that of the strip.
    EXPECT_EQ(dl.min_z, z);
    EXPECT_EQ(dl.max_z, 2.0f);
}

TEST(DisplayListBackground, TexturedPlaneWidensAlongU) {
    struct Case {
        const char* name;
        float p2x;  // equal to P1's x makes P0 the reference corner
    } cases[] = {{"reference from P2", 100}, {"reference from P0", 200}};
    for (const Case& c : cases) {
        Background bg;
        bg.reg(0x020, 0x00500000);  // the upper half of the 32-bit view: odd words of the array
        bg.reg(0x074, 1u << 8);
        bg.reg(0x08C, (1u << 27) | (2u << 24) | (0x40u << 3) | 1);  // shadow, skip 2, tag offset 1
        bg.reg(0x088, fb(-4.0f));                                   // below the floor
        const u32 a = 0x500100;
        const u32 isp = (1u << 25) | (1u << 24) | (1u << 22) | 0x77;  // textured, offset, 16-bit UVs
        bg.put(a, isp);
        bg.put(a + 4, 0x1u);
        bg.put(a + 8, 0x2u);
        // Skip counts twice in this setup, so a record is 2 * 2 + 3 = 7 words, or 28 bytes.
        const u32 stride = (2 * 2 + 3) * 4;
        const float xs[3] = {100, 200, c.p2x}, ys[3] = {10, 10, 50};
        const u32 uvs[3] = {0x3E803F00, 0x3F403F00, 0x3E803F80};  // (0.25, 0.5) (0.75, 0.5) (0.25, 1)
        for (u32 i = 0; i < 3; ++i) {
            // The 1 is the tag offset, which steps over one whole record before the first vertex.
            const u32 at = a + 12 + stride * (1 + i);
            bg.put(at, xs[i]);
            bg.put(at + 4, ys[i]);
            bg.put(at + 12, uvs[i]);
            bg.put(at + 16, 0xAA000000u | i);
            bg.put(at + 20, 0x00BB0000u | i);
        }
        DisplayList dl;
        dl.reset();
        ASSERT_TRUE(dl.add_background(bg.regs.data(), bg.vram.data(), bg.vram.size())) << c.name;
        ASSERT_EQ(dl.vertices.size(), 4u);
        // Bits 25, 24 and 22 of the ISP word make 0xD, and the shadow bit of the tag adds 0x80.
        EXPECT_EQ(dl.lists[0][0].pcw, 0xDu | 0x80u);
        const Vertex* v = dl.vertices.data();
        // Both sides move out by 256 pixels. As 256 / 640 is 0.4 and u spans 0.75 - 0.25 = 0.5, u
        // grows by 0.2 at each end and runs from 0.05 to 0.95.
        const float k = 0.4f * 0.5f;
        EXPECT_EQ(v[0].x, -156.0f);
        EXPECT_FLOAT_EQ(v[0].u, 0.25f - k);
        EXPECT_EQ(v[1].x, 456.0f);
        EXPECT_FLOAT_EQ(v[1].u, 0.75f + k);
        // The left edge is the same whether P2 lies under P0 or under P1.
        EXPECT_EQ(v[2].x, -156.0f) << c.name;
        EXPECT_FLOAT_EQ(v[2].u, 0.25f - k);
        EXPECT_EQ(v[2].y, 50.0f);
        EXPECT_EQ(v[3].x, 456.0f);
        EXPECT_EQ(v[3].y, 50.0f);
        EXPECT_FLOAT_EQ(v[3].u, 0.75f + k);
        // The corner without a record takes its v and its colours from P2.
        EXPECT_EQ(v[3].v, 1.0f);
        EXPECT_EQ(v[3].base, 0xAA000002u);
        EXPECT_EQ(v[3].offset, 0x00BB0002u);
        EXPECT_EQ(v[1].offset, 0x00BB0001u);
        // The register holds -4, which is raised to this small positive floor.
        for (u32 i = 0; i < 4; ++i) EXPECT_EQ(v[i].z, 1e-11f);
    }
}

TEST(DisplayListBackground, RefusalsAndShortMemory) {
    Background bg;
    DisplayList dl;
    dl.reset();
    EXPECT_FALSE(dl.add_background(bg.regs.data(), bg.vram.data(), bg.vram.size())) << "all three tag words 0";
    EXPECT_FALSE(dl.add_background(nullptr, bg.vram.data(), bg.vram.size()));
    EXPECT_FALSE(dl.add_background(bg.regs.data(), nullptr, bg.vram.size()));
    EXPECT_FALSE(dl.add_background(bg.regs.data(), bg.vram.data(), 0));
    // A refused call must leave the list as it was, with no half-added plane.
    EXPECT_TRUE(dl.vertices.empty());
    EXPECT_TRUE(dl.lists[0].empty());

    // Video RAM that ends right after the tag: every vertex word reads 0.
    bg.reg(0x08C, 0x100u << 3);
    bg.put(0x400, (1u << 25) | (1u << 24));
    // The buffer is cut right after the third tag word, so the vertex records lie wholly outside
    // it.
    const size_t end = mem::vram32_to_64(0x408) + 4;
    std::vector<u8> exact(bg.vram.begin(), bg.vram.begin() + end);
    ASSERT_TRUE(dl.add_background(bg.regs.data(), exact.data(), exact.size()));
    ASSERT_EQ(dl.vertices.size(), 4u);
    // All x values read as 0, and widening by 256 still gives the plane a width.
    EXPECT_EQ(dl.vertices[0].x, -256.0f);
    EXPECT_EQ(dl.vertices[1].x, 256.0f);
    for (const Vertex& v : dl.vertices) {
        EXPECT_EQ(v.base, 0u);
        EXPECT_EQ(v.u, 0.0f);
    }
}

// ---------------------------------------------------------------------------

// A stream with every kind of parameter in it.
Stream mixed_stream() {
    Stream s{Param{pcw::kUserClip, 0, 0, 0, 1, 2, 10, 12}, header(pcw::colour(1) | pcw::kTextured, 0)};
    // Textured float-colour vertices are 64 bytes, hence the second push for each one.
    for (int i = 0; i < 4; ++i) {
        s.push_back(vertex(float(i), 1, 0.5f + i, i == 3, fb(0.1f * i), fb(0.2f)));
        s.push_back(float_colour(1, 0.5f, 0.5f, 0.5f));
    }
    s.push_back(end_of_list());
    s.push_back(header(0, 1));
    s.push_back(Param{pcw::kVertex, fb(0), fb(0), fb(3), fb(1), fb(0), fb(3), fb(1)});
    s.push_back(Param{fb(1), fb(3), 0, 0, 0, 0, 0, 0});
    s.push_back(end_of_list());
    s.push_back(Param{pcw::kSprite | pcw::list(2), 0, 0, 0, 0xFFFFFFFF, 0, 0, 0});
    s.push_back(Param{pcw::kVertex, fb(0), fb(0), fb(1), fb(8), fb(0), fb(1), fb(8)});
    s.push_back(Param{fb(8), fb(1), fb(0), fb(8), 0, 0, 0, 0});
    // The sprite left list 2 open, so this strip joins it and the list ends with two entries.
    s.push_back(header(pcw::colour(2), 2, fb(1), fb(1), fb(0), fb(0)));
    strip(s, 5);
    s.push_back(end_of_list());
    return s;
}

bool same_vertices(const DisplayList& a, const DisplayList& b) {
    static_assert(sizeof(Vertex) == 28);  // no padding: compare bits, NaN included
    return a.vertices.size() == b.vertices.size() &&
           (a.vertices.empty() ||
            std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(Vertex)) == 0);
}

// Compares the decoded output and the counters. The depth range and the parser's carried state are
// not part of it.
bool same_lists(const DisplayList& a, const DisplayList& b) {
    if (!same_vertices(a, b) || a.lists != b.lists || a.modifier_volumes.size() != b.modifier_volumes.size())
        return false;
    // Field by field, because a memcmp of whole triangles would include any padding between
    // members.
    for (size_t i = 0; i < a.modifier_volumes.size(); ++i) {
        const auto &x = a.modifier_volumes[i], &y = b.modifier_volumes[i];
        if (std::memcmp(x.x, y.x, sizeof x.x) || std::memcmp(x.y, y.y, sizeof x.y) ||
            std::memcmp(x.z, y.z, sizeof x.z) || x.isp != y.isp || x.volume != y.volume ||
            x.volume_flag != y.volume_flag || x.translucent != y.translucent)
            return false;
    }
    return a.primitives == b.primitives && a.sprites == b.sprites && a.orphan_vertices == b.orphan_vertices &&
           a.invalid_parameters == b.invalid_parameters;
}

TEST(DisplayListCore, WordsThroughTheCoreDecodeAsWritten) {
    pvr::test::Rig m;
    std::vector<std::vector<u32>> handed;
    // Collects each hand-over, so that a missing or repeated one shows in the count.
    m.core.render_hook = [&](const std::vector<u32>& w) { handed.push_back(w); };
    m.poke(pvr::Core::kParamBase, 0x00100000);
    m.poke(pvr::Core::kTaListInit, 0x80000000);
    const Stream s = mixed_stream();
    // Alternates between the two input paths from one parameter to the next, so the order must
    // hold across them and not just within one.
    for (size_t n = 0; n < s.size(); ++n) {
        if (n % 2) {
            m.core.write_block(0x10000000u, s[n].data());  // the channel-2 DMA path
        } else {
            for (u32 i = 0; i < 8; ++i) m.memory.write32(0x10000000u + 4 * i, s[n][i]);  // single FIFO writes
        }
    }
    m.poke(pvr::Core::kStartRender, 1);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], flatten(s));
    DisplayList via_core;
    via_core.reset();
    via_core.parse(handed[0]);
    const DisplayList direct = decoded(s);
    EXPECT_TRUE(same_lists(via_core, direct));
    // Checks that the stream decoded to real content, since two empty lists would also compare
    // equal.
    EXPECT_EQ(direct.lists[0].size(), 1u);
    EXPECT_EQ(direct.lists[2].size(), 2u);
    EXPECT_EQ(direct.modifier_volumes.size(), 1u);
    EXPECT_EQ(direct.sprites, 1u);
    // The core's own classifier saw the same parameters.
    EXPECT_EQ(m.core.parser.invalid, 0u);
}

TEST(DisplayListFuzz, RandomStreamsStayInsideTheirVertices) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(77);
    // Type 4 fills 3 of the 15 slots and type 7 fills 6, so polygon headers and vertices dominate
    // and strips do form.
    const u32 types[] = {0, 1, 2, 3, 4, 4, 4, 5, 6, 7, 7, 7, 7, 7, 7};
    std::vector<u32> words;
    pvr::test::Rig rig;
    std::vector<u32> handed;
    rig.core.render_hook = [&](const std::vector<u32>& w) { handed = w; };
    for (int round = 0; round < 3000; ++round) {
        words.clear();
        // Up to 79 whole parameters plus 0 to 7 stray words, so empty streams and partial tails
        // both occur.
        const size_t n = 8 * (rng() % 80) + rng() % 8;
        for (size_t i = 0; i < n; ++i) {
            u32 w = rng();
            // The first word of each group of eight gets a chosen type in its top three bits. Of
            // the others, about half become floats between -2 and 2 and the rest keep arbitrary
            // bits, which can be NaN or infinity.
            if (i % 8 == 0)
                w = (types[rng() % std::size(types)] << 29) | (w & 0x1FFFFFFF);
            else if (rng() % 2)
                w = fb(std::uniform_real_distribution<float>(-2, 2)(rng));
            words.push_back(w);
        }
        DisplayList whole;
        whole.reset();
        whole.parse(words.data(), words.size());
        for (u32 t = 0; t < kListTypes; ++t) {
            for (const Primitive& p : whole.lists[t]) {
                // Summed in 64 bits so that a huge first_vertex cannot wrap round and pass.
                ASSERT_LE(u64{p.first_vertex} + p.vertex_count, whole.vertices.size());
                ASSERT_GE(p.vertex_count, 3u);
            }
        }
        // Types 1 and 3 are modifier volumes, whose triangles are kept outside the lists.
        ASSERT_TRUE(whole.lists[1].empty() && whole.lists[3].empty());
        ASSERT_FALSE(std::isnan(whole.min_z) || std::isnan(whole.max_z));
        ASSERT_LE(whole.min_z, whole.max_z);

        // Parsing in pieces of whole parameters gives the same list.
        DisplayList pieces;
        pieces.reset();
        for (size_t at = 0; at < n;) {
            // Cuts fall on multiples of eight words, since a partial parameter would be lost. They
            // can still split a 64-byte parameter, so the decoder has to remember across calls
            // that a second half is due.
            const size_t take = std::min<size_t>(8 * (1 + rng() % 4), n - at);
            pieces.parse(words.data() + at, take);
            at += take;
        }
        ASSERT_TRUE(same_lists(whole, pieces)) << "round " << round;

        // Through the video core's classifier and back: the same words, the same list.
        if (round % 10 == 0) {
            rig.poke(pvr::Core::kTaListInit, 0x80000000);
            // Blocks hold eight words, so the stray tail is not sent and the comparison below cuts
            // it off too.
            for (size_t at = 0; at + 8 <= n; at += 8) rig.core.write_block(0x10000000u, words.data() + at);
            // Emptied first so that a render which hands nothing over cannot pass with the words
            // of an earlier round.
            handed.clear();
            rig.poke(pvr::Core::kStartRender, 1);
            ASSERT_EQ(handed, std::vector<u32>(words.begin(), words.begin() + n / 8 * 8));
            DisplayList via_core;
            via_core.reset();
            via_core.parse(handed);
            ASSERT_TRUE(same_lists(whole, via_core)) << "round " << round;
        }

        // A background from random registers and memory of random size.
        std::vector<u32> regs(2048);
        for (u32 off : {0x020u, 0x074u, 0x088u, 0x08Cu}) regs[off / 4] = rng();
        std::vector<u8> vram(rng() % 4096 + 1);
        for (auto& b : vram) b = static_cast<u8>(rng());
        // Clears bits 31 to 20, so the base address is 0.
        regs[0x020 / 4] &= 0x000FFFFF;
        regs[0x08C / 4] &= 0x0F003FFF;  // tags near the start, where some lie in range
        // The result is ignored because refusal and success are both valid here. What must hold is
        // that the list still refers to existing vertices.
        whole.add_background(regs.data(), vram.data(), vram.size());
        for (const Primitive& p : whole.lists[0])
            ASSERT_LE(u64{p.first_vertex} + p.vertex_count, whole.vertices.size());
    }
}

}  // namespace
}  // namespace quarl::render
