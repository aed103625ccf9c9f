/*
 * Exercises the matching of strips between two successive frames and the blending of their vertex
 * positions halfway. Small display lists are built strip by strip; the earlier one goes into the
 * interpolator's previous member and the current one is passed to pair_vertices or blend. Matching
 * looks at primitive words and order, not at positions, so the built strips are told apart through
 * tsp. Blending derives a median movement from the pairs, which can refuse the whole frame, and
 * checks strips one by one, which can leave a strip at its current place. The stats report what
 * was decided.
 */
#include "render/interpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quarl::render {
namespace {

// A strip of three vertices at (x, y), (x + 10, y), (x, y + 10); `tsp` tells
// strips apart for the matcher.
void add_strip(DisplayList& list, u32 type, u32 tsp, float x, float y, float z = 0.5f, u32 colour = 0xFF808080) {
    Primitive p;
    // Taken before the vertices are pushed, so it names the first of the three added below.
    p.first_vertex = static_cast<u32>(list.vertices.size());
    p.vertex_count = 3;
    p.pcw = 0x80000000;
    p.tsp = tsp;
    const float xs[3] = {x, x + 10, x}, ys[3] = {y, y, y + 10};
    for (int i = 0; i < 3; ++i) {
        Vertex v;
        v.x = xs[i];
        v.y = ys[i];
        v.z = z;
        v.u = 0.25f * i;
        v.v = 0.5f;
        v.base = colour;
        list.vertices.push_back(v);
    }
    list.lists[type].push_back(p);
    // The first strip sets both depth bounds from its own z. Widening the initial values instead
    // could keep a bound that no vertex has.
    if (!list.depth_taken) {
        list.min_z = list.max_z = z;
        list.depth_taken = true;
    }
    list.min_z = std::min(list.min_z, z);
    list.max_z = std::max(list.max_z, z);
}

// Builds opaque strips 20 pixels apart with the id as tsp. A repeated id gives strips that match
// one another, which the resynchronising cases use.
DisplayList strips(const std::vector<u32>& ids, float dx = 0.0f) {
    DisplayList list;
    float x = 20.0f;
    for (u32 id : ids) {
        add_strip(list, kListOpaque, id, x + dx, 100.0f);
        x += 20.0f;
    }
    return list;
}

TEST(InterpolatorTest, PrimitivesMatchOnTheirWordsAlone) {
    Primitive base;
    base.vertex_count = 4;
    base.pcw = 1;
    base.isp = 2;
    base.tsp = 3;
    base.tcw = 4;
    base.tsp1 = 5;
    base.tcw1 = 6;
    struct Case {
        const char* name;
        void (*edit)(Primitive&);
        bool match;
    };
    // The first vertex must not count, since it shifts whenever a strip is added earlier in the
    // frame, and comparing it would break the later pairs. The words are changed in a single bit,
    // which is already enough to part two primitives.
    const Case cases[] = {
        {"same", [](Primitive&) {}, true},
        {"first vertex", [](Primitive& p) { p.first_vertex = 99; }, true},
        {"clip rectangle",
         [](Primitive& p) {
             p.clip_x0 = 7;
             p.clip_y1 = 9;
             p.clip_mode = 3;
         },
         true},
        {"vertex count", [](Primitive& p) { p.vertex_count = 5; }, false},
        {"pcw", [](Primitive& p) { p.pcw ^= 1; }, false},
        {"isp", [](Primitive& p) { p.isp ^= 1; }, false},
        {"tsp", [](Primitive& p) { p.tsp ^= 1; }, false},
        {"tcw", [](Primitive& p) { p.tcw ^= 1; }, false},
        {"tsp1", [](Primitive& p) { p.tsp1 ^= 1; }, false},
        {"tcw1", [](Primitive& p) { p.tcw1 ^= 1; }, false},
    };
    for (const Case& c : cases) {
        Primitive other = base;
        c.edit(other);
        EXPECT_EQ(primitives_match(base, other), c.match) << c.name;
    }
}

TEST(InterpolatorTest, ResynchronisesWithinTheWindow) {
    struct Pair {
        u32 previous, current;
        bool operator==(const Pair&) const = default;
    };
    struct Case {
        const char* name;
        std::vector<u32> previous, current;
        u32 window;
        std::vector<Pair> pairs;
    };
    const std::vector<u32> eight_inserted = {1, 9, 9, 9, 9, 9, 9, 9, 9, 2};
    const std::vector<u32> nine_inserted = {1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2};
    // On a mismatch the matcher looks up to window places ahead. When both lists offer a match
    // after one skip, it skips in the previous one: {1, 2, 1} against {2, 1} gives two pairs,
    // where skipping in the current list would give one. If nothing matches in reach, both lists
    // advance by one, so with window 0 an inserted strip puts the strips after it out of step.
    const Case cases[] = {
        {"inserted strip: one skip in the current list",
         {1, 2, 3, 4},
         {1, 7, 2, 3, 4},
         8,
         {{0, 0}, {1, 2}, {2, 3}, {3, 4}}},
        {"dropped strip: one skip in the previous list", {1, 2, 3, 4}, {1, 3, 4}, 8, {{0, 0}, {2, 1}, {3, 2}}},
        {"window 0 never skips", {1, 2, 3, 4}, {1, 7, 2, 3, 4}, 0, {{0, 0}}},
        {"eight inserted strips are still in reach", {1, 2}, eight_inserted, 8, {{0, 0}, {1, 9}}},
        {"nine are not", {1, 2}, nine_inserted, 8, {{0, 0}}},
        {"skipping in the previous list comes first", {1, 2, 1}, {2, 1}, 8, {{1, 0}, {2, 1}}},
        {"no match anywhere advances both", {1, 2, 3}, {7, 8, 3}, 8, {{2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Interpolator interpolator;
        interpolator.previous = strips(c.previous);
        std::vector<StripPair> pairs = {{4, 4, 4}};  // cleared first
        const InterpolationStats stats = interpolator.pair_vertices(strips(c.current), c.window, pairs);
        std::vector<Pair> got;
        for (const StripPair& p : pairs) {
            EXPECT_EQ(p.list, kListOpaque);
            got.push_back({p.previous, p.current});
        }
        EXPECT_EQ(got, c.pairs);
        EXPECT_EQ(stats.previous_primitives, c.previous.size());
        EXPECT_EQ(stats.current_primitives, c.current.size());
        EXPECT_EQ(stats.paired_strips, c.pairs.size());
        EXPECT_EQ(stats.current_vertices, 3 * c.current.size());
        EXPECT_EQ(stats.paired_vertices, 3 * c.pairs.size());
    }
}

TEST(InterpolatorTest, BlendsPairedStripsHalfway) {
    Interpolator interpolator;
    DisplayList& prev = interpolator.previous;
    DisplayList cur;
    for (u32 id = 1; id <= 3; ++id) {
        // Between the frames a strip moves by (10, -4) and its depth triples. Black against white,
        // and the shift of u further down, show which frame a blended vertex took its colour and
        // texture coordinates from.
        add_strip(prev, kListOpaque, id, 100.0f * id, 100.0f, 0.1f * id, 0xFF000000);
        add_strip(cur, kListOpaque, id, 100.0f * id + 10.0f, 96.0f, 0.3f * id, 0xFFFFFFFF);
    }
    // Lists are paired separately: a translucent strip with an opaque
    // strip's words pairs only with the previous translucent one.
    add_strip(prev, kListTranslucent, 1, 400.0f, 300.0f);
    add_strip(cur, kListTranslucent, 1, 404.0f, 300.0f);
    cur.modifier_volumes.push_back({});
    cur.preserve_target = 1;
    for (Vertex& v : cur.vertices) v.u += 0.125f;

    std::vector<StripPair> pairs;
    DisplayList out;
    InterpolationStats stats;
    ASSERT_TRUE(interpolator.blend(cur, InterpolationParams{}, pairs, out, stats));
    ASSERT_EQ(pairs.size(), 4u);
    // Opaque pairs come first, and the indices count within each list, so this pair is 0 and 0
    // again.
    EXPECT_EQ(pairs[3].list, kListTranslucent);
    EXPECT_EQ(pairs[3].previous, 0u);
    EXPECT_EQ(pairs[3].current, 0u);

    ASSERT_EQ(out.vertices.size(), cur.vertices.size());
    for (size_t i = 0; i < cur.vertices.size(); ++i) {
        const Vertex& o = out.vertices[i];
        const Vertex& c = cur.vertices[i];
        const Vertex& p = prev.vertices[i];
        EXPECT_FLOAT_EQ(o.x, (p.x + c.x) / 2) << i;
        EXPECT_FLOAT_EQ(o.y, (p.y + c.y) / 2) << i;
        EXPECT_FLOAT_EQ(o.z, (p.z + c.z) / 2) << i;
        EXPECT_EQ(o.u, c.u);  // texture coordinates and colours of the current frame
        EXPECT_EQ(o.v, c.v);
        EXPECT_EQ(o.base, c.base);
    }
    EXPECT_EQ(out.lists, cur.lists);
    EXPECT_EQ(out.modifier_volumes.size(), 1u);
    EXPECT_EQ(out.preserve_target, 1);
    EXPECT_FLOAT_EQ(out.min_z, 0.1f);  // the wider of the two depth ranges
    EXPECT_FLOAT_EQ(out.max_z, 0.9f);

    EXPECT_EQ(stats.previous_primitives, 4u);
    EXPECT_EQ(stats.current_primitives, 4u);
    EXPECT_EQ(stats.paired_strips, 4u);
    EXPECT_EQ(stats.current_vertices, 12u);
    EXPECT_EQ(stats.paired_vertices, 12u);
    EXPECT_EQ(stats.blended_strips, 4u);
    EXPECT_EQ(stats.strips_not_blended, 0u);
    // Movements 10.77 (three times) and 4: the one at index 2 of 4.
    EXPECT_FLOAT_EQ(stats.median_movement, std::hypot(10.0f, 4.0f));
    EXPECT_FALSE(stats.camera_cut);

    // A previous list that took no depth does not widen the range.
    Interpolator fresh;
    ASSERT_TRUE(fresh.blend(cur, InterpolationParams{}, pairs, out, stats));
    EXPECT_TRUE(pairs.empty());
    EXPECT_FLOAT_EQ(out.min_z, cur.min_z);
    EXPECT_FLOAT_EQ(out.max_z, cur.max_z);
}

TEST(InterpolatorTest, CameraCutByMedianMovement) {
    struct Case {
        const char* name;
        std::vector<float> moves;  // x movement of each strip
        bool cut;
        float median;
    };
    // The median is the sorted movement at index n / 2, so {0, 45} gives 45 and {0, 0, 100} gives
    // 0. A cut needs a median above 40, not equal to it, and one strip jumping 100 among still
    // ones does not stop the frame.
    const Case cases[] = {
        {"everything jumps 50", {50, 50, 50}, true, 50},
        {"exactly the threshold is no cut", {40, 40, 40}, false, 40},
        {"median of two is the larger", {0, 45}, true, 45},
        {"median of three is the middle", {0, 0, 100}, false, 0},
        {"no pairs, no cut", {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Interpolator interpolator;
        DisplayList cur;
        for (size_t i = 0; i < c.moves.size(); ++i) {
            add_strip(interpolator.previous, kListOpaque, static_cast<u32>(i), 100.0f, 50.0f * i);
            add_strip(cur, kListOpaque, static_cast<u32>(i), 100.0f + c.moves[i], 50.0f * i);
        }
        std::vector<StripPair> pairs;
        DisplayList out;
        InterpolationStats stats;
        stats.blended_strips = 77;  // zeroed by the blend
        // A cut makes blend return false, yet the pair count and the median are still reported.
        EXPECT_EQ(interpolator.blend(cur, InterpolationParams{}, pairs, out, stats), !c.cut);
        EXPECT_EQ(stats.camera_cut, c.cut);
        EXPECT_FLOAT_EQ(stats.median_movement, c.median);
        EXPECT_EQ(stats.paired_strips, c.moves.size());
        if (c.cut) {
            EXPECT_EQ(stats.blended_strips, 0u);
        }
    }
}

TEST(InterpolatorTest, ImplausibleStripsStayWhereTheyAre) {
    Interpolator interpolator;
    DisplayList& prev = interpolator.previous;
    DisplayList cur;
    for (u32 id = 0; id < 3; ++id) {  // still strips keep the median at 0
        add_strip(prev, kListOpaque, id, 50.0f + 20 * id, 50.0f);
        add_strip(cur, kListOpaque, id, 50.0f + 20 * id, 50.0f);
    }
    // 10: one vertex jumps 65 in y; 11: all move exactly 64 in x; 12: a NaN
    // depth in the previous frame; 13: no vertices at all.
    add_strip(prev, kListOpaque, 10, 200.0f, 200.0f);
    add_strip(cur, kListOpaque, 10, 200.0f, 200.0f);
    // Here back() is the third vertex of the strip just added, so this edit has to come before the
    // next add_strip. The strip's first vertex stays still.
    cur.vertices.back().y += 65.0f;
    add_strip(prev, kListOpaque, 11, 300.0f, 200.0f);
    add_strip(cur, kListOpaque, 11, 364.0f, 200.0f);
    add_strip(prev, kListOpaque, 12, 400.0f, 200.0f);
    add_strip(cur, kListOpaque, 12, 410.0f, 200.0f);
    // Ordered comparisons with NaN are false, so a test of the form movement > 64 alone would let
    // this strip through and carry the NaN into the output.
    prev.vertices.back().z = std::numeric_limits<float>::quiet_NaN();
    Primitive empty;
    empty.tsp = 13;
    // Both frames hold 18 vertices at this point, so the empty range starts one past the last
    // vertex. With length 0 that is still in range, and the pair counts as blended.
    empty.first_vertex = static_cast<u32>(cur.vertices.size());
    prev.lists[kListOpaque].push_back(empty);
    empty.first_vertex = static_cast<u32>(prev.vertices.size());
    cur.lists[kListOpaque].push_back(empty);

    std::vector<StripPair> pairs;
    DisplayList out;
    InterpolationStats stats;
    ASSERT_TRUE(interpolator.blend(cur, InterpolationParams{}, pairs, out, stats));
    EXPECT_EQ(stats.paired_strips, 7u);
    EXPECT_EQ(stats.blended_strips, 5u);  // three still, the 64-pixel move and the empty one
    EXPECT_EQ(stats.strips_not_blended, 2u);
    EXPECT_EQ(stats.median_movement, 0.0f);
    // The strip argument is the position in the opaque list, not the tsp value: 3, 4 and 5 are the
    // strips with tsp 10, 11 and 12.
    const auto at = [&](const DisplayList& list, u32 strip, u32 i) {
        return list.vertices[list.lists[kListOpaque][strip].first_vertex + i];
    };
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(at(out, 3, i), at(cur, 3, i)) << "jumped strip at its current place";
        EXPECT_FLOAT_EQ(at(out, 4, i).x, at(prev, 4, i).x + 32.0f) << "64 pixels is still blended";
        EXPECT_EQ(at(out, 5, i), at(cur, 5, i)) << "NaN strip at its current place";
    }
}

TEST(InterpolatorTest, OffScreenFirstVerticesDoNotCountTowardTheMedian) {
    Interpolator interpolator;
    DisplayList cur;
    add_strip(interpolator.previous, kListOpaque, 1, 100.0f, 100.0f);
    add_strip(cur, kListOpaque, 1, 100.0f, 100.0f);
    // Starts left of the screen and moves 50: with it the median would be 50.
    add_strip(interpolator.previous, kListOpaque, 2, -60.0f, 100.0f);
    add_strip(cur, kListOpaque, 2, -10.0f, 100.0f);
    // Starts below the screen.
    add_strip(interpolator.previous, kListOpaque, 3, 100.0f, 431.0f);
    // The move of 50 is within the 64 allowed, so this strip is still blended, from 431 and 481 to
    // 456. Staying out of the median does not keep a strip out of the blend.
    add_strip(cur, kListOpaque, 3, 100.0f, 481.0f);
    // On the screen's very edge counts: it moved 0.
    add_strip(interpolator.previous, kListOpaque, 4, 640.0f, 480.0f);
    add_strip(cur, kListOpaque, 4, 640.0f, 480.0f);

    std::vector<StripPair> pairs;
    DisplayList out;
    InterpolationStats stats;
    ASSERT_TRUE(interpolator.blend(cur, InterpolationParams{}, pairs, out, stats));
    // Counting strips 2 and 3 as well would give movements 0, 0, 50, 50, whose entry at index 2 is
    // 50. That is above 40, and the blend would report a cut.
    EXPECT_EQ(stats.median_movement, 0.0f);
    EXPECT_EQ(stats.blended_strips, 4u);
    EXPECT_FLOAT_EQ(out.vertices[cur.lists[kListOpaque][1].first_vertex].x, -35.0f);
    EXPECT_FLOAT_EQ(out.vertices[cur.lists[kListOpaque][2].first_vertex].y, 456.0f);

    // With only off-screen pairs (one of them NaN) nothing is noted.
    Interpolator off;
    DisplayList moved;
    add_strip(off.previous, kListOpaque, 1, -200.0f, 100.0f);
    add_strip(moved, kListOpaque, 1, -150.0f, 100.0f);
    add_strip(off.previous, kListOpaque, 2, 100.0f, 100.0f);
    add_strip(moved, kListOpaque, 2, 100.0f, 100.0f);
    moved.vertices[moved.lists[kListOpaque][1].first_vertex].x = std::numeric_limits<float>::quiet_NaN();
    // With no movement noted the median stays 0, which is no cut, so blending goes ahead: the
    // strip that moved 50 is averaged and the NaN strip keeps its current place.
    ASSERT_TRUE(off.blend(moved, InterpolationParams{}, pairs, out, stats));
    EXPECT_EQ(stats.median_movement, 0.0f);
    EXPECT_EQ(stats.blended_strips, 1u);
    EXPECT_EQ(stats.strips_not_blended, 1u);
}

TEST(InterpolatorTest, EditedRangesOutsideTheVerticesAreLeftAlone) {
    // Extensions edit lists in place; a primitive may name vertices that are
    // not there. Such pairs are neither read nor moved.
    Interpolator interpolator;
    DisplayList cur;
    add_strip(interpolator.previous, kListOpaque, 1, 100.0f, 100.0f);
    add_strip(cur, kListOpaque, 1, 104.0f, 100.0f);
    add_strip(interpolator.previous, kListOpaque, 2, 200.0f, 100.0f);
    add_strip(cur, kListOpaque, 2, 204.0f, 100.0f);
    // Matching ignores the first vertex, so both pairs are still formed and the ranges have to be
    // checked afterwards. One strip is out of range in the previous frame, the other in the
    // current one, and either is enough to leave the pair alone.
    interpolator.previous.lists[kListOpaque][1].first_vertex = 1000;
    // The strip now names vertices 4, 5 and 6 of a list that holds 6. Its start is valid, so the
    // check has to include the vertex count.
    cur.lists[kListOpaque][0].first_vertex = 4;  // runs one past the end

    std::vector<StripPair> pairs;
    DisplayList out;
    InterpolationStats stats;
    ASSERT_TRUE(interpolator.blend(cur, InterpolationParams{}, pairs, out, stats));
    EXPECT_EQ(stats.paired_strips, 2u);
    EXPECT_EQ(stats.blended_strips, 0u);
    EXPECT_EQ(stats.strips_not_blended, 2u);
    EXPECT_EQ(out.vertices, cur.vertices);
}

}  // namespace
}  // namespace quarl::render
