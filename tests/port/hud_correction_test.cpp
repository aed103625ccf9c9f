/*
 * Checks correct_hud, which edits a display list in place so that flat HUD elements keep their
 * shape in a view wider than 4:3. A typical test builds a list with rect(), passes it in with
 * title_params() and optional rules, then reads the x range back with span() and compares the
 * returned count. At 16:9 the factor is (4/3) / (16/9) = 0.75, applied as (x - a) * 0.75 + a,
 * where the anchor a is 0, 320 or 640 on the 640 by 480 screen. The tests share no state, so each
 * can be read alone.
 */
#include "port/hud_correction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/port/port_test_util.h"

namespace {

using port_test::add_prim;
using quarl::u32;
using quarl::render::DisplayList;
using torvane::HudAnchor;
using torvane::HudOverride;

// The primitive type sits in the top three bits of the control word; flags such as 0x8 or kShadow
// are or-ed in below.
constexpr u32 kSprite = 5u << 29;
constexpr u32 kPolygon = 4u << 29;
constexpr float k16x9 = 16.0f / 9.0f;

// Settings wide enough that a test meets only the limit it is about: an area of 1000 screens is
// out of reach, while width 600 and depth 0.1 are tested at their edges.
quarl::host::HudParams title_params() {
    quarl::host::HudParams p;
    p.enabled = 1;
    p.far_min_count = static_cast<u32>(-1);
    p.near_z = 0.1f;
    p.max_width = 600.0f;
    p.polygons_too = 1;
    p.max_area_screens = 1000.0f;
    return p;
}

// A flat quad (strip order) from x0 to x1 and y0 to y1 at depth z.
std::size_t rect(DisplayList& list, float x0, float x1, float y0 = 10, float y1 = 30, float z = 1.0f, u32 pcw = kSprite,
                 u32 tcw = 0, u32 type = 0) {
    return add_prim(list, type, pcw, {{x0, y0, z}, {x1, y0, z}, {x0, y1, z}, {x1, y1, z}}, 0, tcw);
}

// min and max x of primitive i of list type.
std::pair<float, float> span(const DisplayList& list, std::size_t i, u32 type = 0) {
    const auto& p = list.lists[type][i];
    // The start values lie far outside the screen, so the first vertex replaces both.
    float lo = 1e30f, hi = -1e30f;
    for (u32 k = 0; k < p.vertex_count; ++k) {
        lo = std::min(lo, list.vertices[p.first_vertex + k].x);
        hi = std::max(hi, list.vertices[p.first_vertex + k].x);
    }
    return {lo, hi};
}

// The rectangle is compared with the centre of an element. An empty tcw list matches every
// texture, and full lets the rule apply to elements wider than max_width.
HudOverride rule(float x0, float y0, float x1, float y1, HudAnchor anchor, bool full = false,
                 std::vector<u32> tcw = {}) {
    HudOverride o;
    o.x0 = x0;
    o.y0 = y0;
    o.x1 = x1;
    o.y1 = y1;
    o.anchor = anchor;
    o.full = full;
    o.tcw = std::move(tcw);
    return o;
}

TEST(PortHudCorrection, AnchorsAt16x9) {
    DisplayList list;
    rect(list, 0, 40);
    rect(list, 600, 640, 100, 120);
    rect(list, 300, 340, 200, 220);
    // Each element is narrowed about the anchor its position suggests: 40 becomes 30 about 0, 600
    // becomes 610 about 640, and 300 becomes 305 about 320.
    EXPECT_EQ(torvane::correct_hud(list, title_params(), k16x9, true, {}), 3u);
    EXPECT_EQ(span(list, 0), std::make_pair(0.0f, 30.0f));
    EXPECT_EQ(span(list, 1), std::make_pair(610.0f, 640.0f));
    EXPECT_EQ(span(list, 2), std::make_pair(305.0f, 335.0f));
}

TEST(PortHudCorrection, CentreLayoutIgnoresEdgesAndRules) {
    DisplayList list;
    rect(list, 0, 40);
    const std::vector<HudOverride> rules = {rule(0, 0, 640, 480, HudAnchor::kLeft)};
    // With edges off the anchor is 320 for everything, so 0 becomes 80 and 40 becomes 110; the
    // left rule would have given 0 and 30.
    EXPECT_EQ(torvane::correct_hud(list, title_params(), k16x9, false, rules), 1u);
    EXPECT_EQ(span(list, 0), std::make_pair(80.0f, 110.0f));
}

TEST(PortHudCorrection, DetectorThresholds) {
    struct Case {
        const char* name;
        float x0, x1;
        float z;
        std::vector<HudOverride> rules;
        bool moved;
    };
    // The width limit of 600 is inclusive, and a rule does not lift it unless it is marked full. A
    // rule does lift the depth limit. In the last row the centre at x 20 misses a rule that starts
    // at 20.5; had that stretch rule applied, the element would have stayed as it was.
    const Case cases[] = {
        {"600 wide", 0, 600, 1.0f, {}, true},
        {"601 wide", 0, 601, 1.0f, {}, false},
        {"601 wide, rule without full", 0, 601, 1.0f, {rule(0, 0, 640, 480, HudAnchor::kLeft)}, false},
        {"near depth", 0, 40, 0.05f, {}, false},
        {"near depth with a rule", 0, 40, 0.05f, {rule(0, 0, 640, 480, HudAnchor::kLeft)}, true},
        {"stretch rule", 0, 40, 1.0f, {rule(0, 0, 640, 480, HudAnchor::kStretch)}, false},
        {"centre on the rule's edge", 0, 40, 1.0f, {rule(20, 20, 100, 100, HudAnchor::kRight)}, true},
        {"centre just outside", 0, 40, 1.0f, {rule(20.5f, 0, 100, 100, HudAnchor::kStretch)}, true},
    };
    for (const Case& c : cases) {
        DisplayList list;
        rect(list, c.x0, c.x1, 10, 30, c.z);
        // Taken before the call because the vertices are changed in place. The count and the
        // actual movement are checked separately and have to agree.
        const auto before = span(list, 0);
        const auto n = torvane::correct_hud(list, title_params(), k16x9, true, c.rules);
        EXPECT_EQ(n, c.moved ? 1u : 0u) << c.name;
        EXPECT_EQ(span(list, 0) != before, c.moved) << c.name;
    }
}

TEST(PortHudCorrection, FullRuleNarrowsAboutThePositionsAnchor) {
    DisplayList list;
    rect(list, 20, 621);  // 601 wide, centre 320.5
    // The full flag admits the width of 601, and kAuto leaves the anchor to the position: the
    // centre of 320.5 selects 320, so 20 becomes 95.
    const std::vector<HudOverride> rules = {rule(0, 0, 640, 480, HudAnchor::kAuto, true)};
    EXPECT_EQ(torvane::correct_hud(list, title_params(), k16x9, true, rules), 1u);
    EXPECT_FLOAT_EQ(span(list, 0).first, (20.0f - 320.0f) * 0.75f + 320.0f);
}

TEST(PortHudCorrection, AreaLimitIsInclusive) {
    auto params = title_params();
    // Each half covers 320 * 480 = 153,600 pixels, so two of them reach the limit exactly. One
    // more row makes 307,520 in total, and then nothing is moved at all, not just the element that
    // went over.
    params.max_area_screens = 1.0f;  // one screen: 307,200 square pixels
    DisplayList at_limit;
    rect(at_limit, 0, 320, 0, 480);
    rect(at_limit, 320, 640, 0, 480);
    EXPECT_EQ(torvane::correct_hud(at_limit, params, k16x9, true, {}), 2u);
    DisplayList above;
    rect(above, 0, 320, 0, 480);
    rect(above, 320, 640, 0, 481);
    EXPECT_EQ(torvane::correct_hud(above, params, k16x9, true, {}), 0u);
}

TEST(PortHudCorrection, RuleOrderAndTextureWords) {
    // Where several rules match, the last one decides, so the player's rules have to follow the
    // port's to take precedence. Here 300 becomes 385 about the right edge.
    const std::vector<HudOverride> port_then_player = {rule(0, 0, 640, 480, HudAnchor::kLeft),
                                                       rule(0, 0, 640, 480, HudAnchor::kRight)};
    DisplayList later_wins;
    rect(later_wins, 300, 340);
    torvane::correct_hud(later_wins, title_params(), k16x9, true, port_then_player);
    EXPECT_FLOAT_EQ(span(later_wins, 0).first, (300.0f - 640.0f) * 0.75f + 640.0f);

    const std::vector<HudOverride> by_texture = {rule(0, 0, 640, 480, HudAnchor::kLeft),
                                                 rule(0, 0, 640, 480, HudAnchor::kRight, false, {0x1234})};
    DisplayList other_texture;
    // The later rule asks for texture word 0x1234 and this sprite has 0x9999, so the search falls
    // back to the earlier rule. Flag 0x8 marks the sprite as textured; without it the word would
    // count as 0.
    rect(other_texture, 300, 340, 10, 30, 1.0f, kSprite | 0x8u, 0x9999);
    torvane::correct_hud(other_texture, title_params(), k16x9, true, by_texture);
    EXPECT_FLOAT_EQ(span(other_texture, 0).first, 300.0f * 0.75f);  // the earlier, left rule

    // Untextured: the texture word is 0 whatever the TCW holds.
    const std::vector<HudOverride> untextured = {rule(0, 0, 640, 480, HudAnchor::kRight, false, {0})};
    DisplayList polygon;
    rect(polygon, 300, 340, 10, 30, 1.0f, kPolygon, 0x5555);
    torvane::correct_hud(polygon, title_params(), k16x9, true, untextured);
    EXPECT_FLOAT_EQ(span(polygon, 0).first, (300.0f - 640.0f) * 0.75f + 640.0f);
}

TEST(PortHudCorrection, GroupsMoveAsOneElement) {
    DisplayList line;
    // The two sprites are 2 pixels apart and form one group from 205 to 227. Its centre of 216
    // selects the anchor 320, while the first sprite alone, centred on 210, is narrowed about 0
    // below.
    rect(line, 205, 215);
    rect(line, 217, 227);
    EXPECT_EQ(torvane::correct_hud(line, title_params(), k16x9, true, {}), 2u);
    EXPECT_FLOAT_EQ(span(line, 0).first, (205.0f - 320.0f) * 0.75f + 320.0f);
    EXPECT_FLOAT_EQ(span(line, 1).first, (217.0f - 320.0f) * 0.75f + 320.0f);

    DisplayList alone;
    rect(alone, 205, 215);
    torvane::correct_hud(alone, title_params(), k16x9, true, {});
    EXPECT_FLOAT_EQ(span(alone, 0).first, 205.0f * 0.75f);

    // A detected candidate and a rule-matched one never join.
    DisplayList mixed;
    rect(mixed, 205, 215);
    rect(mixed, 217, 227);
    // The rule covers the second sprite's centre at 222 but not the first one's at 210, so each is
    // narrowed by itself: 205 becomes 153.75 and 217 becomes 322.75.
    const std::vector<HudOverride> rules = {rule(220, 0, 230, 480, HudAnchor::kRight)};
    torvane::correct_hud(mixed, title_params(), k16x9, true, rules);
    EXPECT_FLOAT_EQ(span(mixed, 0).first, 205.0f * 0.75f);
    EXPECT_FLOAT_EQ(span(mixed, 1).first, (217.0f - 640.0f) * 0.75f + 640.0f);
}

// Joins through a chain reach across lists in any order: the group of three
// sprites (the middle one in another list) is centred on 320.
TEST(PortHudCorrection, GroupsDoNotDependOnOrder) {
    for (int order = 0; order < 2; ++order) {
        // The outer sprites do not touch each other and are joined only through the middle one,
        // with gaps of 2 on both sides. The second pass swaps the lists of the outer two, so a
        // search in one direction would miss a join. The group spans 150 to 490.
        DisplayList list;
        if (order == 0) {
            rect(list, 150, 200, 10, 30, 1.0f, kSprite, 0, 0);
            rect(list, 202, 300, 10, 30, 1.0f, kSprite, 0, 2);
            rect(list, 302, 490, 10, 30, 1.0f, kSprite, 0, 4);
        } else {
            rect(list, 302, 490, 10, 30, 1.0f, kSprite, 0, 0);
            rect(list, 202, 300, 10, 30, 1.0f, kSprite, 0, 2);
            rect(list, 150, 200, 10, 30, 1.0f, kSprite, 0, 4);
        }
        EXPECT_EQ(torvane::correct_hud(list, title_params(), k16x9, true, {}), 3u);
        // The left sprite alone (centre 175) would be narrowed about 0.
        EXPECT_FLOAT_EQ(span(list, 0, order == 0 ? 0 : 4).first, (150.0f - 320.0f) * 0.75f + 320.0f) << order;
    }
}

TEST(PortHudCorrection, NothingFlatNothingMoved) {
    DisplayList empty;
    EXPECT_EQ(torvane::correct_hud(empty, title_params(), k16x9, true, {}), 0u);

    DisplayList list;
    // Each element fails for another reason: depths that differ between corners, a type that is
    // neither sprite nor polygon, and a depth that is not a number. The rule over the whole screen
    // does not make up for any of them.
    add_prim(list, 0, kPolygon, {{0, 0, 1.0f}, {40, 0, 0.5f}, {0, 40, 1.0f}});  // 3D
    rect(list, 0, 40, 10, 30, 1.0f, 7u << 29);                                  // another type
    rect(list, 0, 40, 10, 30, std::nanf(""));
    const std::vector<HudOverride> rules = {rule(0, 0, 640, 480, HudAnchor::kLeft)};
    const auto vertices = list.vertices;
    EXPECT_EQ(torvane::correct_hud(list, title_params(), k16x9, true, rules), 0u);
    // Compared as bytes because a NaN is not equal to itself, so an ordinary comparison would fail
    // on unchanged vertices.
    EXPECT_TRUE(port_test::same_bytes(list.vertices, vertices));
}

TEST(PortHudCorrection, PolygonsOnlyWhenAllowed) {
    auto params = title_params();
    params.polygons_too = 0;
    // One list serves both calls, which works because the first must leave it untouched.
    DisplayList list;
    rect(list, 0, 40, 10, 30, 1.0f, kPolygon);
    EXPECT_EQ(torvane::correct_hud(list, params, k16x9, true, {}), 0u);
    params.polygons_too = 1;
    EXPECT_EQ(torvane::correct_hud(list, params, k16x9, true, {}), 1u);
}

// A closed box volume as titles send it: three triangles under a normal
// header, the last under an inside-last one.
void box_volume(DisplayList& list, float x0, float x1, float y0, float y1, float front, float back,
                bool translucent = false) {
    // Each row holds three corners as x, y, z: two triangles for the front face, then two for the
    // back.
    const float tris[4][9] = {
        {x0, y0, front, x1, y0, front, x0, y1, front},
        {x1, y0, front, x1, y1, front, x0, y1, front},
        {x0, y0, back, x0, y1, back, x1, y0, back},
        {x1, y0, back, x0, y1, back, x1, y1, back},
    };
    for (int i = 0; i < 4; ++i) {
        quarl::render::ModifierVolumeTriangle t;
        for (int k = 0; k < 3; ++k) {
            t.x[k] = tris[i][3 * k];
            t.y[k] = tris[i][3 * k + 1];
            t.z[k] = tris[i][3 * k + 2];
        }
        if (i == 3) t.isp = 1u << 29;
        // The last triangle gets the next volume number, so one box takes up two numbers and the
        // count grows by 2.
        t.volume = list.modifier_volume_count + (i == 3 ? 1 : 0);
        t.translucent = translucent ? 1 : 0;
        list.modifier_volumes.push_back(t);
    }
    list.modifier_volume_count += 2;
}

// min and max x of the corners of volume v (four triangles each).
std::pair<float, float> volume_span(const DisplayList& list, std::size_t v) {
    float lo = 1e30f, hi = -1e30f;
    // Here v counts boxes in the order they were added, not the volume numbers, which rise by two
    // for each box.
    for (std::size_t t = 4 * v; t < 4 * v + 4; ++t)
        for (float x : list.modifier_volumes[t].x) {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    return {lo, hi};
}

// A shadow that darkens a narrowed primitive moves with it; one that also
// darkens what stays in place (or primitives narrowed about two anchors)
// stays. Every frame has a shadowed background far behind the HUD.
TEST(PortHudCorrection, ModifierVolumesFollowThePrimitivesTheyDarken) {
    // A primitive without this bit in its control word takes no shadow, and so cannot carry a
    // volume with it.
    constexpr u32 kShadow = 0x80;
    struct Case {
        const char* what;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*build)(DisplayList&);
        bool edges;
        std::pair<float, float> volume;  // the first volume's x span afterwards
    };
    const Case cases[] = {
        {"a drop shadow on a left-anchored panel moves with it",
         [](DisplayList& l) {
             // The panel is centred on 70 and narrowed about 0, so the volume goes from 40 and 80
             // to 30 and 60. In the centre layout the same volume ends at 110 and 140.
             rect(l, 20, 120, 20, 60, 1.0f, kPolygon | kShadow);
             box_volume(l, 40, 80, 30, 50, 1.1f, 0.9f);
         },
         true,
         {30.0f, 60.0f}},
        {"centre layout: about 320",
         [](DisplayList& l) {
             rect(l, 20, 120, 20, 60, 1.0f, kPolygon | kShadow);
             box_volume(l, 40, 80, 30, 50, 1.1f, 0.9f);
         },
         false,
         {110.0f, 140.0f}},
        {"the sample's shadow on the background stays",
         [](DisplayList& l) {
             rect(l, 40, 168, 40, 168, 0.3f, kPolygon);
             rect(l, 200, 360, 380, 460, 0.9f, kPolygon, 0, 2);
             // This volume reaches from depth 0.01 to 0.5 and so encloses the background at 0.1,
             // which stays in place; the volume has to stay with it.
             box_volume(l, 480, 620, 360, 460, 0.5f, 0.01f);
         },
         true,
         {480.0f, 620.0f}},
        {"a shadow over the panel and an unmoved 3D polygon stays",
         [](DisplayList& l) {
             rect(l, 20, 120, 20, 60, 1.0f, kPolygon | kShadow);
             // The corners differ in depth, so this polygon is not narrowed, yet it lies inside
             // the volume. Moving the volume would pull the shadow off it.
             add_prim(l, 0, kPolygon | kShadow, {{60, 20, 0.95f}, {200, 20, 1.05f}, {60, 60, 1.0f}});
             box_volume(l, 40, 150, 30, 50, 1.1f, 0.9f);
         },
         true,
         {40.0f, 150.0f}},
        {"a shadow over panels narrowed about two anchors stays",
         [](DisplayList& l) {
             rect(l, 20, 120, 20, 60, 1.0f, kPolygon | kShadow);
             // The panels are narrowed about 0 and 640, and no single movement of the volume would
             // suit both.
             rect(l, 520, 620, 20, 60, 1.0f, kPolygon | kShadow);
             box_volume(l, 40, 600, 30, 50, 1.1f, 0.9f);
         },
         true,
         {40.0f, 600.0f}},
        {"a panel that takes no shadows does not carry one",
         [](DisplayList& l) {
             rect(l, 20, 120, 20, 60, 1.0f, kPolygon);
             box_volume(l, 40, 80, 30, 50, 1.1f, 0.9f);
         },
         true,
         {40.0f, 80.0f}},
        {"a translucent volume does not follow an opaque panel",
         [](DisplayList& l) {
             rect(l, 20, 120, 20, 60, 1.0f, kPolygon | kShadow);
             box_volume(l, 40, 80, 30, 50, 1.1f, 0.9f, true);
         },
         true,
         {40.0f, 80.0f}},
        {"a translucent volume follows a translucent panel",
         [](DisplayList& l) {
             // List 2 holds this panel, where the case before used list 0; a translucent volume is
             // matched with primitives of the translucent list.
             rect(l, 20, 120, 20, 60, 1.0f, kPolygon | kShadow, 0, 2);
             box_volume(l, 40, 80, 30, 50, 1.1f, 0.9f, true);
         },
         true,
         {30.0f, 60.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DisplayList list;
        list.reset();
        // At depth 0.1 the background lies outside volumes that span 0.9 to 1.1, so it does not
        // hold those back although it takes shadows and covers the whole screen.
        rect(list, 0, 640, 0, 480, 0.1f, kPolygon | kShadow);  // wide: never narrowed
        c.build(list);
        // A copy to compare with, since correct_hud changes the volumes in place just as it does
        // the vertices.
        const auto before = list.modifier_volumes;
        torvane::correct_hud(list, title_params(), k16x9, c.edges, {});
        EXPECT_EQ(volume_span(list, 0), c.volume);
        EXPECT_EQ(span(list, 0), std::make_pair(0.0f, 640.0f));
        ASSERT_EQ(list.modifier_volumes.size(), before.size());
        for (std::size_t t = 0; t < before.size(); ++t) {
            // Only x changes.
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(list.modifier_volumes[t].y[k], before[t].y[k]);
                EXPECT_EQ(list.modifier_volumes[t].z[k], before[t].z[k]);
            }
            EXPECT_EQ(list.modifier_volumes[t].isp, before[t].isp);
        }
    }
}

}  // namespace
