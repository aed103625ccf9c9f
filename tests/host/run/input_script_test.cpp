/*
 * Tests how press-script text becomes timed pad events and how those events reach a controller one
 * guest frame at a time. The parse helper hands text to parse_press_script, while Rig steps an
 * InputScript over a range of frames and copies the pad after each, so a result's index is the
 * frame minus the start of its range. Events, pending shot and quit requests and the input file's
 * path live in the InputScript, so later run calls in a test carry on from the state earlier ones
 * left.
 */
#include "host/run/input_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/run/stop_run.h"
#include "runtime/maple/controller.h"
#include "tests/temp_dir.h"

namespace {

using quarl::host::InputScript;
using quarl::host::ScriptEvent;

std::vector<ScriptEvent> parse(const std::string& text, quarl::u64 default_frame = 0, bool* shot = nullptr,
                               bool* quit = nullptr) {
    // Both flags start false on every call and are copied out whenever a pointer is given, so a
    // request found by an earlier parse does not survive into the next result.
    bool s = false, q = false;
    auto events = quarl::host::parse_press_script({s, q}, text, default_frame);
    if (shot) *shot = s;
    if (quit) *quit = q;
    return events;
}

TEST(InputScript, Parser) {
    struct Case {
        std::string text;
        std::vector<ScriptEvent> events;
    };
    // An event is its start frame, frames held, button mask and a number for an analogue control,
    // 0 for a plain button. A left-out hold is 8, yet a bare colon gives 0, and a left-out frame
    // takes the default of 50. Numbers follow C prefixes, so 010 is 8 and 0x10 is 16. Spaces, CR
    // and LF are ignored, whereas a tab, a capital letter or an unknown name drops the item.
    const std::vector<Case> cases = {
        {"a@100", {{100, 8, 0x0004, 0}}},
        {"a@100:1", {{100, 1, 0x0004, 0}}},
        {"a@100:0", {{100, 0, 0x0004, 0}}},
        {"a@0x10:2", {{16, 2, 0x0004, 0}}},
        {"a@010", {{8, 8, 0x0004, 0}}},
        {"a@:20", {{50, 20, 0x0004, 0}}},
        {"a@", {{50, 8, 0x0004, 0}}},
        {"a@5:", {{5, 0, 0x0004, 0}}},
        {"a @ 100 ,\r\n b@ 100", {{100, 8, 0x0004, 0}, {100, 8, 0x0002, 0}}},
        {"A@100,a\t@100,nothing,,@3,zz@4", {}},
        {"rt@50:10, steer_left@50:10", {{50, 10, 0, 1}, {50, 10, 0, 3}}},
        {"c@1,z@1,x@1,y@1,start@1,up@1,down@1,left@1,right@1,lt@1,steer_right@1",
         {{1, 8, 0x0001, 0},
          {1, 8, 0x0100, 0},
          {1, 8, 0x0400, 0},
          {1, 8, 0x0200, 0},
          {1, 8, 0x0008, 0},
          {1, 8, 0x0010, 0},
          {1, 8, 0x0020, 0},
          {1, 8, 0x0040, 0},
          {1, 8, 0x0080, 0},
          {1, 8, 0, 2},
          {1, 8, 0, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text, 50), c.events);
    }
    bool shot = false, quit = false;
    EXPECT_TRUE(parse("shot", 0, &shot, &quit).empty());
    EXPECT_TRUE(shot);
    EXPECT_FALSE(quit);
    // The space inside the word is ignored too, so this still asks to quit.
    parse("q uit", 0, &shot, &quit);
    EXPECT_TRUE(quit);
}

struct Rig {
    quarl::maple::Controller pad;
    InputScript script;
    // The script points at its sibling member, so a copied Rig would go on driving the pad of the
    // one it was copied from.
    Rig() { script.port_a = &pad; }
    // Runs frames [from, to) and returns each frame's pad.
    std::vector<quarl::maple::PadState> run(quarl::u64 from, quarl::u64 to) {
        std::vector<quarl::maple::PadState> out;
        for (quarl::u64 f = from; f < to; ++f) {
            script.frame(f);
            out.push_back(pad.pad);
        }
        return out;
    }
};

TEST(InputScript, PadPerFrame) {
    Rig rig;
    rig.pad.pad.stick2_x = 7;
    rig.script.script_events = parse("a@2:2,rt@3:1,steer_left@3:1,steer_right@3:1");
    auto pads = rig.run(0, 6);
    // A pressed button is a cleared bit: 0xFFFF without 0x0004 is 0xFFFB. The hold of 2 in a@2:2
    // covers frames 2 and 3, and frame 4 is already released.
    const quarl::u16 want_buttons[] = {0xFFFF, 0xFFFF, 0xFFFB, 0xFFFB, 0xFFFF, 0xFFFF};
    for (int f = 0; f < 6; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(pads[f].buttons, want_buttons[f]);
        EXPECT_EQ(pads[f].right_trigger, f == 3 ? 255 : 0);
        EXPECT_EQ(pads[f].stick_x, f == 3 ? 255 : 0x80);  // the later event wins
        EXPECT_EQ(pads[f].stick2_x, 7);                   // never touched
    }
    EXPECT_FALSE(rig.script.script_driving);

    // Without events, --script-only or an input file the pad is left alone.
    Rig idle;
    idle.pad.pad.buttons = 0x1234;
    idle.run(0, 2);
    EXPECT_EQ(idle.pad.pad.buttons, 0x1234);
    // With script_only set the script owns the pad even without events, so the leftover 0x1234 and
    // 3 are replaced by the neutral values.
    idle.script.script_only = true;
    idle.pad.pad.stick_y = 3;
    idle.run(2, 3);
    EXPECT_EQ(idle.pad.pad.buttons, 0xFFFF);
    EXPECT_EQ(idle.pad.pad.stick_y, 0x80);
}

TEST(InputScript, QuitAndShot) {
    Rig rig;
    int shots = 0;
    rig.script.shot = [&] { ++shots; };
    rig.script.script_events = parse("shot", 0, &rig.script.shot_requested, &rig.script.quit_requested);
    rig.run(0, 2);
    // Two frames ran but one shot was taken, so a served request has to be cleared.
    EXPECT_EQ(shots, 1);
    rig.script.quit_requested = rig.script.shot_requested = true;
    try {
        rig.script.frame(3);
        FAIL() << "no stop";
    } catch (const quarl::host::StopRun& stop) {
        EXPECT_STREQ(stop.reason, "input script requested exit");
    }
    EXPECT_EQ(shots, 1);  // quit comes before the screenshot
}

TEST(InputScript, InputFileReread) {
    const quarl::test_support::TempDir scratch;
    const auto file = scratch / "input_script.txt";
    Rig rig;
    int shots = 0;
    rig.script.shot = [&] { ++shots; };
    rig.script.input_file = file.string();
    FILE* log = std::tmpfile();
    rig.script.out = log;
    rig.run(0, 2);  // unreadable: nothing happens, but the script holds port A
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next frame reads it.
    std::ofstream(file) << "a@:2";
    auto pads = rig.run(10, 13);  // read at frame 10: A from 10 for 2 frames
    EXPECT_EQ(pads[0].buttons, 0xFFFB);
    EXPECT_EQ(pads[1].buttons, 0xFFFB);
    EXPECT_EQ(pads[2].buttons, 0xFFFF);
    // This is read at frame 13, but its event covers frames 20 to 29, so it must outlive the next
    // change of the file.
    std::ofstream(file) << "a@20:10";
    rig.run(13, 14);
    std::ofstream(file) << "shot";  // keeps the running A event
    pads = rig.run(20, 22);
    EXPECT_EQ(shots, 1);
    EXPECT_EQ(pads[1].buttons, 0xFFFB);
    // A stream open for both writing and reading has to be repositioned between the two.
    std::rewind(log);
    char buf[512] = {};
    std::string text(buf, std::fread(buf, 1, sizeof buf, log));
    // Eight frames ran and three lines came out: a text is logged when it is newly read, not on
    // each frame.
    EXPECT_EQ(text,
              "input script at guest frame 10: a@:2\ninput script at guest frame 13: a@20:10\n"
              "input script at guest frame 20: shot\n");
    std::fclose(log);
    std::filesystem::remove(file);
}

// What an --input-file path may name: a file that is there or not yet;
// anything else is refused before the run, and should the path become one
// during the run, the frame neither blocks (a FIFO) nor fails (a folder).
TEST(InputScript, InputFileThatIsNotAFile) {
    const quarl::test_support::TempDir scratch;
    const auto dir = scratch.path;
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "file.txt") << "a@5";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"", ""},
        {(dir / "missing.txt").string(), ""},
        {(dir / "file.txt").string(), ""},
        {(dir / "folder").string(), "--input-file " + (dir / "folder").string() + ": not a regular file"},
        {(dir / "fifo").string(), "--input-file " + (dir / "fifo").string() + ": not a regular file"},
        // A regular file whose read fails (address 0 of this process is not mapped).
        {"/proc/self/mem", "--input-file /proc/self/mem: Input/output error"},
    };
    for (const Case& c : cases) {
        const auto checked = quarl::host::check_input_file(c.path);
        EXPECT_EQ(checked ? "" : checked.error().message, c.error) << c.path;
    }

    Rig rig;
    FILE* log = std::tmpfile();
    rig.script.out = log;
    rig.script.input_file = (dir / "file.txt").string();
    rig.run(0, 1);
    // This is a copy, so the comparisons below would notice if the script changed its own list.
    const std::vector<ScriptEvent> events = rig.script.script_events;
    ASSERT_EQ(events.size(), 1u);
    for (const char* other : {"folder", "fifo"}) {
        rig.script.input_file = (dir / other).string();
        // Frame 5 is played once for each path; it lies inside the hold of a@5, so A must be down
        // both times.
        auto pads = rig.run(5, 6);  // the events read before go on
        EXPECT_EQ(rig.script.script_events, events) << other;
        EXPECT_EQ(pads[0].buttons, 0xFFFB) << other;
    }
    std::fclose(log);
}

}  // namespace
