/*
 * Checks how the lines of an override file become rules: each test hands a path and a vector to
 * the parser, then looks at the returned result and at the rules left in the vector. Good lines
 * are compared field by field, a bad line must end the reading with its line number in the
 * message, and a missing file is a success without rules.
 */
#include "port/hud_overrides.h"

#include <gtest/gtest.h>

#include "tests/port/port_test_util.h"

namespace {

using port_test::TempDir;
using port_test::write_file;
using torvane::HudAnchor;
using torvane::HudOverride;

const std::string kExpected = ": expected rect=x0,y0,x1,y1 anchor=... [tcw=...] [full=1]";

TEST(PortHudOverrides, GoodLines) {
    TempDir dir;
    write_file(dir / "h.ini",
               "rect=0,0,640,48 anchor=left\n"
               "rect=8,400,200,470 anchor=right tcw=0x08001234,0x08001234 full=true # gauge\n"
               "# a comment\n"
               "\n"
               "tcw=5\n"
               "full=1\n"
               "rect=1,2,3,4 anchor=center tcw=1,,2 full=yes\n"
               "rect=0,0,1,1 anchor=stretch tcw=0x38000000,0xFFFFFFFF,-1,abc,0x108001234,010\n"
               "anchor=left rect=9,9,9,9 rect=1,1,2,2 anchor=auto full=1 full=0\n");
    std::vector<HudOverride> rules;
    const auto read = torvane::parse_hud_overrides(rules, dir / "h.ini");
    ASSERT_TRUE(read) << read.error().message;
    // Nine lines give five rules: the comment, the blank line, "tcw=5" and "full=1" add nothing
    // and are no error.
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[0].x1, 640.0f);
    EXPECT_EQ(rules[0].y1, 48.0f);
    EXPECT_EQ(rules[0].anchor, HudAnchor::kLeft);
    EXPECT_TRUE(rules[0].tcw.empty());
    EXPECT_FALSE(rules[0].full);
    EXPECT_EQ(rules[1].anchor, HudAnchor::kRight);
    // The number given twice in the file is kept once.
    EXPECT_EQ(rules[1].tcw, std::vector<quarl::u32>{0x08001234});
    EXPECT_TRUE(rules[1].full);
    // The empty item in "1,,2" is skipped, not read as 0.
    EXPECT_EQ(rules[2].tcw, (std::vector<quarl::u32>{1, 2}));
    EXPECT_FALSE(rules[2].full);
    // Bits 29-27 all set store 0; -1 wraps to all ones; numbers beyond 32
    // bits saturate to all ones as a 32-bit reader gives them; text is 0.
    EXPECT_EQ(rules[3].anchor, HudAnchor::kStretch);
    // The first five items all become 0 and are kept once; 010 is octal, hence 8.
    EXPECT_EQ(rules[3].tcw, (std::vector<quarl::u32>{0, 8}));
    // When a key is repeated within a line, its last value wins.
    EXPECT_EQ(rules[4].x0, 1.0f);
    EXPECT_EQ(rules[4].anchor, HudAnchor::kAuto);
    EXPECT_FALSE(rules[4].full);
}

TEST(PortHudOverrides, BadLinesStopAtTheirLine) {
    const char* bad[] = {"rect=0,0,640,48",
                         "anchor=left",
                         "rect=0,0,640 anchor=left",
                         "rect=0,0,640,48 anchor=Left",
                         "rect=0,0,640,48 anchor=left extra",
                         "rect=0,0,640,48 anchor=left size=2",
                         "tcw=1 extra"};
    for (const char* line : bad) {
        TempDir dir;
        write_file(dir / "h.ini", std::string("rect=0,0,1,1 anchor=left\n\n") + line + "\nrect=0,0,2,2 anchor=left\n");
        std::vector<HudOverride> rules;
        const auto read = torvane::parse_hud_overrides(rules, dir / "h.ini");
        ASSERT_FALSE(read) << line;
        EXPECT_EQ(read.error().message, (dir / "h.ini").string() + ":3" + kExpected) << line;
        EXPECT_EQ(rules.size(), 1u) << line;
    }
}

TEST(PortHudOverrides, MissingFileIsEmpty) {
    std::vector<HudOverride> rules;
    EXPECT_TRUE(torvane::parse_hud_overrides(rules, "/nonexistent/hud_overrides.ini"));
    EXPECT_TRUE(rules.empty());
}

}  // namespace
