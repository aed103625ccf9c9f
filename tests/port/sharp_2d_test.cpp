/*
 * Checks which quads are switched from bilinear to point sampling. quad_list builds a display list
 * with one primitive, and switched runs the pass on a copy of it and tells whether the filter bits
 * changed. To qualify, a quad must be an upright rectangle of one depth, drawn at one texel per
 * pixel with its edges on whole pixels and texels, and its state words must allow it. The tables
 * vary the geometry and those words separately, and the last tests cover the count over all lists
 * and the bounding box.
 */
#include "port/sharp_2d.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/port/port_test_util.h"

namespace {

using quarl::u32;
using quarl::render::DisplayList;

constexpr u32 kTextured = (4u << 29) | 0x8u;
// The filter sits in bits 13 and 14, where 1 is bilinear. Each size field n stands for 8 << n
// texels: 2 gives 32, and the 3 in the next constant gives a width of 64.
constexpr u32 kBilinear32 = (1u << 13) | (2u << 3) | 2u;  // 32 x 32 texels
constexpr u32 kBilinear64x32 = (1u << 13) | (3u << 3) | 2u;

struct Quad {
    float x0, y0, x1, y1, u0 = 0, v0 = 0, u1 = 1, v1 = 1;
};

// Takes the list by value, so the caller's stays as built. It looks only at the first primitive of
// list 0, which must exist, and also checks that the vertices are untouched and that the returned
// count agrees with the change.
bool switched(DisplayList list) {
    const u32 before = list.lists[0][0].tsp;
    const auto vertices = list.vertices;
    const auto n = torvane::sharpen_2d(list);
    EXPECT_TRUE(port_test::same_bytes(list.vertices, vertices));
    const u32 after = list.lists[0][0].tsp;
    EXPECT_EQ(before & ~(3u << 13), after & ~(3u << 13));  // only the filter bits change
    EXPECT_EQ(n, after != before ? 1u : 0u);
    return after != before;
}

// The corners go top left, top right, bottom left, bottom right; tests that alter vertices[2] or
// vertices[3] rely on this order.
DisplayList quad_list(const Quad& q, u32 tsp = kBilinear32, u32 pcw = kTextured, u32 tcw = 0) {
    DisplayList list;
    list.vertices = {{q.x0, q.y0, 1, q.u0, q.v0},
                     {q.x1, q.y0, 1, q.u1, q.v0},
                     {q.x0, q.y1, 1, q.u0, q.v1},
                     {q.x1, q.y1, 1, q.u1, q.v1}};
    quarl::render::Primitive p;
    p.vertex_count = 4;
    p.pcw = pcw;
    p.tsp = tsp;
    p.tcw = tcw;
    list.lists[0].push_back(p);
    return list;
}

TEST(PortSharp2d, GeometryTable) {
    struct Case {
        const char* name;
        Quad q;
        u32 tsp;
        bool want;
    };
    // In the first case 132 - 100 = 32 pixels show 32 texels. An offset of .01 pixel is still
    // accepted, .02 is not. With the 64-wide texture, u from 0.5 to 1 covers texels 32 to 64,
    // whereas 0.3 starts at texel 19.2 and fails although the scale is still one to one. The thin
    // quad shows half a texel on half a pixel, so its scale is right too.
    const Case cases[] = {
        {"one texel per pixel", {100, 50, 132, 82}, kBilinear32, true},
        {"half a pixel off", {100.5f, 50, 132.5f, 82}, kBilinear32, false},
        {"two pixels per texel", {100, 50, 164, 82}, kBilinear32, false},
        {"corners at .01", {100.01f, 50.01f, 132.01f, 82.01f}, kBilinear32, true},
        {"corners at .02", {100.02f, 50, 132.02f, 82}, kBilinear32, false},
        {"texel 32 to 64 of 64", {100, 50, 132, 82, 0.5f, 0, 1, 1}, kBilinear64x32, true},
        {"left edge inside a texel", {100, 50, 132, 82, 0.3f, 0, 0.8f, 1}, kBilinear64x32, false},
        {"mirrored", {100, 50, 132, 82, 1, 0, 0, 1}, kBilinear32, true},
        {"too thin", {100, 50, 100.5f, 82, 0, 0, 1.0f / 64, 1}, kBilinear32, false},
    };
    for (const Case& c : cases) EXPECT_EQ(switched(quad_list(c.q, c.tsp)), c.want) << c.name;
}

TEST(PortSharp2d, ShapesThatAreNotRectanglesStay) {
    DisplayList trapezoid = quad_list({100, 50, 132, 82});
    trapezoid.vertices[3].x = 131;
    EXPECT_FALSE(switched(trapezoid));

    DisplayList rotated = quad_list({100, 50, 132, 82});
    // The diamond has the same bounding box as the upright quad, 100 to 132 by 50 to 82, so the
    // corners themselves must be looked at.
    rotated.vertices = {{116, 50, 1, 0, 0}, {132, 66, 1, 1, 0}, {100, 66, 1, 0, 1}, {116, 82, 1, 1, 1}};
    EXPECT_FALSE(switched(rotated));

    DisplayList left_u = quad_list({100, 50, 132, 82});
    left_u.vertices[2].u = 0.5f;  // the two left vertices disagree
    EXPECT_FALSE(switched(left_u));

    DisplayList depth = quad_list({100, 50, 132, 82});
    depth.vertices[2].z = 0.5f;
    EXPECT_FALSE(switched(depth));

    DisplayList nan_depth = quad_list({100, 50, 132, 82});
    // NaN is unequal even to itself, so four identical NaN depths do not count as one depth.
    for (auto& v : nan_depth.vertices) v.z = std::nanf("");
    EXPECT_FALSE(switched(nan_depth));
}

TEST(PortSharp2d, QualificationTable) {
    const Quad q{100, 50, 132, 82};
    struct Case {
        const char* name;
        u32 tsp, pcw, tcw;
    };
    const Case cases[] = {
        {"point sampled already", kBilinear32 & ~(3u << 13), kTextured, 0},
        {"trilinear", (kBilinear32 & ~(3u << 13)) | (2u << 13), kTextured, 0},
        {"filter 3", kBilinear32 | (3u << 13), kTextured, 0},
        {"mip-mapped", kBilinear32, kTextured, 1u << 31},
        {"stride", kBilinear32, kTextured, 1u << 25},
        {"untextured", kBilinear32, 4u << 29, 0},
    };
    for (const Case& c : cases) EXPECT_FALSE(switched(quad_list(q, c.tsp, c.pcw, c.tcw))) << c.name;

    DisplayList two_volumes = quad_list(q);
    // Even 0 counts as a value here; quad_list leaves tsp1 at its default, which does qualify.
    two_volumes.lists[0][0].tsp1 = 0;
    EXPECT_FALSE(switched(two_volumes));

    for (u32 count : {3u, 5u}) {
        DisplayList list = quad_list(q);
        // The extra vertex keeps a count of 5 within the array, so the count alone is the reason
        // to refuse.
        list.vertices.push_back(list.vertices.back());
        list.lists[0][0].vertex_count = count;
        EXPECT_FALSE(switched(list)) << count << " vertices";
    }
    DisplayList out_of_range = quad_list(q);
    // First vertex 1 plus 4 vertices would end at 5, past the 4 that exist.
    out_of_range.lists[0][0].first_vertex = 1;
    EXPECT_FALSE(switched(out_of_range));
}

TEST(PortSharp2d, EveryListIsVisitedAndCounted) {
    DisplayList list;
    for (u32 type = 0; type < quarl::render::kListTypes; ++type) {
        const u32 first = static_cast<u32>(list.vertices.size());
        DisplayList one = quad_list({100, 50, 132, 82});
        list.vertices.insert(list.vertices.end(), one.vertices.begin(), one.vertices.end());
        // Both primitives use the quad just appended, so the index moves on by 4 with each list:
        // 0, 4, 8 and so on.
        one.lists[0][0].first_vertex = first;
        list.lists[type].push_back(one.lists[0][0]);
        list.lists[type].push_back(one.lists[0][0]);
        list.lists[type].back().tsp &= ~(3u << 13);  // a point-sampled twin, not counted
    }
    EXPECT_EQ(torvane::sharpen_2d(list), quarl::render::kListTypes);
    for (auto& prims : list.lists)
        for (auto& p : prims) EXPECT_EQ((p.tsp >> 13) & 3u, 0u);
}

TEST(PortSharp2d, QuadBoundsAlwaysWritesTheBox) {
    // The last corner, (29, 41), spoils the rectangle, so the result is false, yet the box still
    // spans all four points: x from 10 to 30, y from 20 to 41.
    const quarl::render::Vertex v[4] = {{10, 20}, {30, 20}, {10, 40}, {29, 41}};
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    EXPECT_FALSE(torvane::quad_bounds(v, x0, x1, y0, y1));
    EXPECT_EQ(x0, 10);
    EXPECT_EQ(x1, 30);
    EXPECT_EQ(y0, 20);
    EXPECT_EQ(y1, 41);
}

}  // namespace
