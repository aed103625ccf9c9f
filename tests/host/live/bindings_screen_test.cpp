#include "host/live/bindings_screen.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/live/text.h"

namespace quarl::host {
namespace {

using K = BindingKind;

struct Picture {
    Picture(u32 w, u32 h, u32 fill, u32 stride_ = 0)
        : width(w), height(h), stride(stride_ ? stride_ : w), pixels(std::size_t{stride} * h, fill) {}
    u32 at(u32 x, u32 y) const { return pixels[std::size_t{y} * stride + x]; }
    // Rows of '#' (colour c) and '.' (anything else) for the rectangle given.
    std::vector<std::string> art(u32 x0, u32 y0, u32 w, u32 h, u32 c) const {
        std::vector<std::string> rows;
        for (u32 y = y0; y < y0 + h; ++y) {
            std::string r;
            for (u32 x = x0; x < x0 + w; ++x) r += at(x, y) == c ? '#' : '.';
            rows.push_back(r);
        }
        return rows;
    }
    u32 width, height, stride;
    std::vector<u32> pixels;
};

TEST(Text, FillRectBlendsAndClips) {
    struct Case {
        u32 dst, colour, expect;
    };
    const Case cases[] = {
        {0xFF123456, 0x00FFFFFF, 0xFF123456},  // alpha 0: untouched
        {0x00123456, 0xFF2D8BEE, 0xFF2D8BEE},  // opaque: stored as is
        {0x7FFFFFFF, 0xB4000000, 0xFF4B4B4B},  // the shade over white: 75 per channel, opaque
        {0xFF000000, 0x80FF8040, 0xFF804020},  // red (64*128+127)/255=32, green 64, blue (255*128+127)/255=128
        {0xFF0000FF, 0x01000000, 0xFF0000FE},  // (255*254+127)/255 = 254
    };
    for (const Case& c : cases) {
        Picture p(1, 1, c.dst);
        fill_rect(p.pixels.data(), p.stride, 1, 1, 0, 0, 1, 1, c.colour);
        EXPECT_EQ(p.at(0, 0), c.expect) << std::hex << c.dst << " " << c.colour;
    }

    // Clipping at every edge, with a stride wider than the picture whose spare words stay alone.
    Picture p(4, 3, 0, 6);
    fill_rect(p.pixels.data(), p.stride, 4, 3, -2, -1, 4, 3, 0xFF000001);
    fill_rect(p.pixels.data(), p.stride, 4, 3, 3, 2, 100, 100, 0xFF000002);
    fill_rect(p.pixels.data(), p.stride, 4, 3, 1, 1, 0, 5, 0xFF000003);                    // no width
    fill_rect(p.pixels.data(), p.stride, 4, 3, 1, 1, 5, -1, 0xFF000003);                   // negative height
    fill_rect(p.pixels.data(), p.stride, 4, 3, 5, 0, 2, 2, 0xFF000003);                    // right of the picture
    fill_rect(p.pixels.data(), p.stride, 4, 3, 2147483000, 0, 2147483000, 1, 0xFF000003);  // edge past 32 bits
    fill_rect(nullptr, 4, 4, 3, 0, 0, 4, 3, 0xFF000003);
    const std::vector<u32> expect = {1, 1, 0, 0, 0, 0,  //
                                     1, 1, 0, 0, 0, 0,  //
                                     0, 0, 0, 0, 0, 0};
    std::vector<u32> got = p.pixels;
    for (u32& v : got) v &= 0xFF;
    std::vector<u32> want = expect;
    want[2 * 6 + 3] = 2;
    EXPECT_EQ(got, want);
}

TEST(Text, FontCoversTheListedCharacters) {
    const std::string listed = " !%()+,-./0123456789:<=>ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    ASSERT_EQ(listed.size(), kFontGlyphs);
    std::set<char> seen;
    for (const Glyph& g : font_5x7) {
        EXPECT_NE(listed.find(g.character), std::string::npos) << g.character;
        EXPECT_TRUE(seen.insert(g.character).second) << "twice: " << g.character;
        int dots = 0;
        for (u8 r : g.rows) {
            EXPECT_EQ(r & ~0x1F, 0) << g.character;
            dots += __builtin_popcount(r);
        }
        if (g.character == ' ')
            EXPECT_EQ(dots, 0);
        else
            EXPECT_GT(dots, 0) << g.character;
    }
    EXPECT_EQ(find_glyph('a'), nullptr);  // only capitals; draw_text upper-cases
    EXPECT_EQ(text_width("ABC", 2), 36u);
    EXPECT_EQ(text_width("ABC", 0), 0u);
    EXPECT_EQ(text_height(3), 24u);
}

// The glyph pictures as the font defines them, drawn through draw_text.
TEST(Text, DrawTextGoldenPixels) {
    const u32 ink = 0xFF00FF00;
    Picture p(20, 9, 0xFF000000);
    draw_text(p.pixels.data(), p.stride, p.width, p.height, 1, 1, "a?1", {ink, 0, 1});
    const std::vector<std::string> golden = {
        "....................", "..###..........#....", ".#...#........##....",
        ".#...#.........#....", ".#...#.........#....", ".#####.........#....",
        ".#...#.........#....", ".#...#........###...", "....................",
    };
    EXPECT_EQ(p.art(0, 0, 20, 9, ink), golden);  // lower case upper-cased; "?" leaves a blank cell

    // Scale 2: each dot becomes a 2 x 2 block, cells 12 pixels apart.
    Picture q(24, 16, 0xFF000000);
    draw_text(q.pixels.data(), q.stride, q.width, q.height, 0, 0, "-:", {ink, 0, 2});
    std::vector<std::string> want(16, std::string(24, '.'));
    for (u32 y : {6u, 7u})
        for (u32 x = 0; x < 10; ++x) want[y][x] = '#';
    for (u32 y : {2u, 3u, 4u, 5u, 8u, 9u, 10u, 11u})
        for (u32 x : {14u, 15u, 16u, 17u}) want[y][x] = '#';
    EXPECT_EQ(q.art(0, 0, 24, 16, ink), want);
}

TEST(Text, DrawTextBackgroundBoxAndNothingCases) {
    const u32 bg = 0xFF0000FF, ink = 0xFFFFFFFF;
    Picture p(40, 30, 0);
    draw_text(p.pixels.data(), p.stride, p.width, p.height, 4, 5, "  ", {ink, bg, 2});
    // x - s .. x - s + s + 12 s = 2..27 wide 26; y - s .. + 9 s = 3..20.
    for (u32 y = 0; y < 30; ++y)
        for (u32 x = 0; x < 40; ++x)
            EXPECT_EQ(p.at(x, y), (x >= 2 && x < 28 && y >= 3 && y < 21) ? bg : 0u) << x << "," << y;

    Picture q(8, 8, 7);
    draw_text(q.pixels.data(), q.stride, 8, 8, 0, 0, "", {ink, bg, 1});
    draw_text(q.pixels.data(), q.stride, 8, 8, 0, 0, "A", {ink, bg, 0});
    draw_text(nullptr, 8, 8, 8, 0, 0, "A", {ink, bg, 1});
    draw_text(q.pixels.data(), q.stride, 8, 8, -40, -40, "WWWW", {ink, bg, 1});
    EXPECT_EQ(q.pixels, std::vector<u32>(64, 7));
}

TEST(BindingsScreen, RowsMoveAndAdjust) {
    BindingsScreen s;
    s.device = 1;
    s.load(Bindings::defaults());
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.row, 3u);
    EXPECT_EQ(s.device, 1u);  // kept across openings
    s.device = 0;

    s.row = 0;
    s.move(-1);
    EXPECT_EQ(s.row, 19u);
    s.move(1);
    EXPECT_EQ(s.row, 0u);
    s.move(-41);
    EXPECT_EQ(s.row, 19u);
    s.move(22);
    EXPECT_EQ(s.row, 1u);

    struct Case {
        u32 row;
        u32 device;
        s32 deadzone;
        s32 delta;
        u32 count;
        u32 want_device;
        s32 want_deadzone;
        bool changed;
    };
    const Case cases[] = {
        {0, 0, 20, -1, 1, 0, 20, false},                                   // only the keyboard
        {0, 0, 20, -1, 0, 0, 20, false}, {0, 0, 20, -1, 3, 2, 20, false},  // two gamepads: Left from the keyboard picks the second
        {0, 2, 20, 1, 3, 0, 20, false},  {0, 5, 20, 1, 3, 0, 20, false},  // beyond the list
        {0, 0, 20, 0, 3, 0, 20, false},  {1, 0, 88, 1, 1, 0, 90, true},   {1, 0, 3, -1, 1, 0, 0, true},
        {1, 0, 50, -3, 1, 0, 35, true},  {1, 0, 50, 0, 1, 0, 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row << " " << c.device << " " << c.delta);
        s.load(Bindings::defaults());
        s.row = c.row;
        s.device = c.device;
        s.bindings.deadzone = c.deadzone;
        s.adjust(c.delta, c.count);
        EXPECT_EQ(s.device, c.want_device);
        EXPECT_EQ(s.bindings.deadzone, c.want_deadzone);
        EXPECT_EQ(s.changed, c.changed);
    }

    s.load(Bindings::defaults());
    s.row = 2;
    s.adjust(-1, 1);
    EXPECT_FALSE(s.bindings.trigger_ramp);
    s.adjust(-1, 1);
    EXPECT_TRUE(s.bindings.trigger_ramp);
    EXPECT_EQ(s.activate(), 2);
    EXPECT_FALSE(s.bindings.trigger_ramp);
    EXPECT_TRUE(s.changed);
}

TEST(BindingsScreen, ActivateCaptureResetAndEscape) {
    BindingsScreen s;
    s.device = 0;
    s.load(Bindings::defaults());
    for (u32 r : {0u, 1u}) {
        s.row = r;
        EXPECT_EQ(s.activate(), 0);
        EXPECT_FALSE(s.capturing);
    }
    s.row = 19;
    EXPECT_EQ(s.activate(), 1);

    // Key Z on control b: Z leaves control a, and the second slots are compared too.
    s.bindings.keyboard_second[4] = {K::key, "Z", 1};
    s.row = 3 + 1;
    EXPECT_EQ(s.activate(), 0);
    EXPECT_TRUE(s.capturing);
    s.move(1);
    s.adjust(1, 3);
    EXPECT_EQ(s.activate(), 0);
    EXPECT_EQ(s.row, 4u);
    EXPECT_FALSE(s.changed);
    s.accept_capture({K::key, "Z", 1}, false);
    EXPECT_FALSE(s.capturing);
    EXPECT_TRUE(s.changed);
    EXPECT_EQ(s.bindings.keyboard[0].kind, K::none);
    EXPECT_EQ(s.bindings.keyboard_second[4].kind, K::none);
    EXPECT_EQ(s.bindings.keyboard[1], (Binding{K::key, "Z", 1}));
    EXPECT_EQ(s.bindings.gamepad, Bindings::defaults().gamepad);

    // On a gamepad an axis with the other direction is another input.
    s.changed = false;
    s.device = 1;
    s.row = 3 + 11;  // stick_up
    s.activate();
    s.accept_capture({K::axis, "leftx", -1}, false);
    EXPECT_EQ(s.bindings.gamepad[11], (Binding{K::axis, "leftx", -1}));
    EXPECT_EQ(s.bindings.gamepad[13].kind, K::none);
    EXPECT_EQ(s.bindings.gamepad[14], (Binding{K::axis, "leftx", 1}));

    // An escaped capture and one without capturing change nothing.
    const Bindings before = s.bindings;
    s.changed = false;
    s.activate();
    s.accept_capture({K::button, "a", 1}, true);
    s.accept_capture({K::button, "a", 1}, false);
    EXPECT_EQ(s.bindings, before);
    EXPECT_FALSE(s.changed);

    // Reset brings back both slot arrays of the selected device only.
    s.bindings.gamepad_second[0] = {K::button, "back", 1};
    s.bindings.keyboard[7] = {};
    s.row = 18;
    EXPECT_EQ(s.activate(), 2);
    EXPECT_TRUE(s.changed);
    EXPECT_EQ(s.bindings.gamepad, Bindings::defaults().gamepad);
    EXPECT_EQ(s.bindings.gamepad_second, Bindings::defaults().gamepad_second);
    EXPECT_EQ(s.bindings.keyboard[7].kind, K::none);

    s.row = 5;
    s.activate();
    s.escape();
    EXPECT_FALSE(s.capturing);
    EXPECT_TRUE(s.open);
    s.escape();
    EXPECT_FALSE(s.open);
}

TEST(BindingsScreen, RowTexts) {
    BindingsScreen s;
    s.load(Bindings::defaults());
    const std::vector<std::string> names = {"KEYBOARD", "PAD ONE"};
    EXPECT_EQ(s.row_value(0, names), "< KEYBOARD >");
    s.device = 1;
    EXPECT_EQ(s.row_value(0, names), "< PAD ONE >");
    s.device = 4;
    EXPECT_EQ(s.row_value(0, names), "< KEYBOARD >");
    s.device = 1;
    EXPECT_EQ(s.row_value(1, names), "< 20% >");
    EXPECT_EQ(s.row_value(2, names), "< ON >");
    EXPECT_EQ(s.row_label(3 + 9), "L TRIGGER");
    EXPECT_EQ(s.row_value(3 + 9, names), "LEFTTRIGGER +");
    EXPECT_EQ(s.row_value(3 + 11, names), "LEFTY -");
    s.device = 0;
    EXPECT_EQ(s.row_value(3 + 4, names), "RETURN");
    s.row = 3 + 4;
    s.activate();
    EXPECT_EQ(s.row_value(3 + 4, names), "PRESS ANY INPUT");
    EXPECT_EQ(s.row_value(3 + 5, names), "UP");
    EXPECT_EQ(s.row_label(18), "RESET THIS DEVICE");
    EXPECT_EQ(s.row_value(18, names), "");
    EXPECT_EQ(s.row_value(19, names), "");
}

// Geometry of the screen on a 640 x 480 picture, probed at pixels whose colour
// only one element can give.
TEST(BindingsScreen, DrawGeometry640x480) {
    Picture p(640, 480, 0xFFFFFFFF);
    BindingsScreen s;
    s.draw(p.pixels.data(), p.stride, 640, 480, {"KEYBOARD"});
    EXPECT_EQ(p.at(0, 0), 0xFFFFFFFFu);  // closed: nothing drawn
    s.load(Bindings::defaults());
    s.draw(p.pixels.data(), p.stride, 640, 480, {"KEYBOARD"});
    const u32 shade = 0xFF4B4B4B;
    const u32 panel = BindingsScreen::kPanel, accent = BindingsScreen::kAccent, grey = BindingsScreen::kGrey,
              ink = BindingsScreen::kInk;
    EXPECT_EQ(p.at(0, 0), shade);
    EXPECT_EQ(p.at(69, 100), shade);
    EXPECT_EQ(p.at(570, 100), shade);
    EXPECT_EQ(p.at(100, 11), shade);
    EXPECT_EQ(p.at(100, 468), shade);
    // Header band 30 high from (70, 12); panel below it down to y 467.
    EXPECT_EQ(p.at(70, 12), accent);
    EXPECT_EQ(p.at(569, 41), accent);
    EXPECT_EQ(p.at(569, 42), panel);
    EXPECT_EQ(p.at(70, 467), panel);
    EXPECT_EQ(p.at(569, 467), panel);
    // Header square: q = 10 at (82, 22); "CONTROLLER" at (104, 18), its C's top bar in panel colour.
    EXPECT_EQ(p.at(82, 22), panel);
    EXPECT_EQ(p.at(91, 31), panel);
    EXPECT_EQ(p.at(92, 31), accent);
    EXPECT_EQ(p.at(106, 18), panel);
    EXPECT_EQ(p.at(104, 18), accent);  // C's top-left corner dot is clear
    // Separator: grey from x 82 to 557 at y 112..113.
    EXPECT_EQ(p.at(82, 112), grey);
    EXPECT_EQ(p.at(557, 113), grey);
    EXPECT_EQ(p.at(558, 112), panel);
    EXPECT_EQ(p.at(82, 114), panel);
    // The selected first control row: band from (78, 116), 484 x 18.
    EXPECT_EQ(p.at(78, 116), accent);
    EXPECT_EQ(p.at(561, 133), accent);
    EXPECT_EQ(p.at(562, 116), panel);
    EXPECT_EQ(p.at(78, 134), panel);
    // Labels in ink: "DEVICE" at (82, 54): D's top-left dot; "B" of row 4 at (82, 136).
    EXPECT_EQ(p.at(82, 54), ink);
    EXPECT_EQ(p.at(82, 53), panel);
    EXPECT_EQ(p.at(82, 136), ink);
    EXPECT_EQ(p.at(90, 136), panel);  // B's top row has four dots
    // Label "A" of the selected row in panel colour over the band (row 3 at y 118, the label "A").
    EXPECT_EQ(p.at(84, 118), panel);
    EXPECT_EQ(p.at(82, 118), accent);
    // RESET THIS DEVICE at y 392 ("R" top-left dot), CLOSE at 410 ("C" top bar).
    EXPECT_EQ(p.at(82, 392), ink);
    EXPECT_EQ(p.at(82, 391), panel);
    EXPECT_EQ(p.at(84, 410), ink);
    // Value of the first control row right-aligned: "Z" ends at 557 (5 dots of the last cell, then spacing).
    EXPECT_EQ(p.at(546, 118), panel);
    EXPECT_EQ(p.at(555, 118), panel);
    EXPECT_EQ(p.at(556, 118), accent);
    // Footer in grey at (82, 450): "A" top row dots at 84..89.
    EXPECT_EQ(p.at(84, 450), grey);
    EXPECT_EQ(p.at(82, 452), grey);
    EXPECT_EQ(p.at(82, 449), panel);
}

// Whatever the picture's shape, every row lies inside the panel and the
// footer below the last row. Probed down a column inside the selected row's
// band but right of any text: the header band, then the CLOSE row's band,
// then the panel's bottom edge; and the footer's first grey dots at the left.
TEST(BindingsScreen, DrawFitsWideAndNarrowPictures) {
    struct Case {
        const char* what;
        u32 w, h, dot;
    };
    const Case cases[] = {
        {"4:3", 640, 480, 2},         {"4:3 large", 1280, 960, 4}, {"16:9 default window", 1707, 960, 4},
        {"16:9 1080", 1920, 1080, 4}, {"21:9", 2240, 960, 4},      {"21:9 1080", 2520, 1080, 4},
        {"tall", 640, 1200, 2},
    };
    const u32 accent = BindingsScreen::kAccent, grey = BindingsScreen::kGrey;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Picture p(c.w, c.h, 0xFF000000);
        BindingsScreen screen;
        screen.load(Bindings::defaults());
        screen.move(-4);  // row 3 to CLOSE, the last row
        ASSERT_EQ(screen.row, 19u);
        screen.draw(p.pixels.data(), p.stride, c.w, c.h, {"KEYBOARD"});
        const u32 s = c.dot;
        const u32 pw = 250 * s, px = (c.w - pw) / 2, left = px + 6 * s;
        const u32 x = px + pw - 5 * s;
        // Runs of accent down the column: the header band and CLOSE's band.
        std::vector<std::pair<u32, u32>> runs;  // first row, length
        u32 panel_end = 0;
        for (u32 y = 0; y < c.h; ++y) {
            const u32 v = p.at(x, y);
            if (v == accent) {
                if (runs.empty() || runs.back().first + runs.back().second != y) runs.push_back({y, 0});
                ++runs.back().second;
            }
            if (v == accent || v == BindingsScreen::kPanel) panel_end = y + 1;
        }
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].second, 15 * s) << "header band";
        EXPECT_EQ(runs[1].second, 9 * s) << "CLOSE band whole";
        const u32 close_end = runs[1].first + runs[1].second;
        EXPECT_GT(panel_end, close_end);
        EXPECT_LT(panel_end, c.h) << "panel inside the picture";
        // The footer's "A" has dots in its top row's middle; the first grey
        // below CLOSE is the footer, which must start below the band.
        u32 footer = 0;
        for (u32 y = runs[1].first; y < c.h && !footer; ++y)
            if (p.at(left + 2 * s, y) == grey) footer = y;
        ASSERT_NE(footer, 0u) << "footer drawn";
        EXPECT_GE(footer, close_end);
        EXPECT_LE(footer + 7 * s, panel_end) << "footer inside the panel";
    }
}

TEST(BindingsScreen, DrawScaleAndDegeneratePictures) {
    // Widths 320 and 300 both draw at scale 1: the first row's "D" stem is one pixel wide.
    for (u32 w : {320u, 300u}) {
        Picture p(w, 240, 0);
        BindingsScreen s;
        s.load(Bindings::defaults());
        s.draw(p.pixels.data(), p.stride, w, 240, {"KEYBOARD"});
        const s32 pw = std::min<s32>(250, static_cast<s32>(w) - 12);
        const u32 left = static_cast<u32>((static_cast<s32>(w) - pw) / 2 + 6);
        const u32 py = (240 - std::min<u32>(25 * 9 + 12, 240 - 12)) / 2;
        const u32 y = py + 15 + 6;
        EXPECT_EQ(p.at(left, y), BindingsScreen::kInk) << w;
        EXPECT_EQ(p.at(left + 1, y + 1), BindingsScreen::kPanel) << w;
    }
    // Tiny and empty pictures draw safely.
    for (u32 w : {1u, 5u, 13u}) {
        Picture p(w, w, 0);
        BindingsScreen s;
        s.load(Bindings::defaults());
        s.draw(p.pixels.data(), p.stride, w, w, {});
        s.draw(p.pixels.data(), p.stride, w, 0, {});
    }
}

}  // namespace
}  // namespace quarl::host
