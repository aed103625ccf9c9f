/*
 * Checks how input bindings travel between memory, text and disk. Bindings::write and
 * Bindings::parse must undo each other, and a line that cannot be read costs a message but not the
 * rest of the file. The file tests run load_bindings_file and save_bindings_file in a folder of
 * their own and compare what each stream received. The last test rewrites environment variables,
 * which belong to the whole process, and puts them back at the end.
 */
#include "input/bindings.h"
#include "render/vk/window.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace quarl::host {
namespace {

using K = BindingKind;

// The order of the lines is the order of the control indexes used in the tests below: a is 0,
// start is 4, dpad_up is 5, ltrigger is 9, stick_up is 11 and stick_right is 14. The blank line
// before a section is part of the exact text.
const char* kDefaultText =
    "# quarlon input bindings. Rewritten whenever they change in the UI.\n"
    "# Physical inputs are SDL's own names, so this file survives an SDL upgrade.\n"
    "version = 1\n"
    "deadzone = 20\n"
    "trigger_ramp = 1\n"
    "\n[keyboard]\n"
    "a = key:Z\nb = key:X\nx = key:A\ny = key:S\nstart = key:Return\n"
    "dpad_up = key:Up\ndpad_down = key:Down\ndpad_left = key:Left\ndpad_right = key:Right\n"
    "ltrigger = key:Q\nrtrigger = key:W\n"
    "stick_up = key:Up\nstick_down = key:Down\nstick_left = key:Left\nstick_right = key:Right\n"
    "\n[gamepad]\n"
    "a = button:a\nb = button:b\nx = button:x\ny = button:y\nstart = button:start\n"
    "dpad_up = button:dpup\ndpad_down = button:dpdown\ndpad_left = button:dpleft\ndpad_right = button:dpright\n"
    "ltrigger = axis:lefttrigger+\nrtrigger = axis:righttrigger+\n"
    "stick_up = axis:lefty-\nstick_down = axis:lefty+\nstick_left = axis:leftx-\nstick_right = axis:leftx+\n";

TEST(Bindings, DefaultsWriteExactTextAndReadBack) {
    const Bindings d = Bindings::defaults();
    EXPECT_EQ(d.write(), kDefaultText);
    std::string errors;
    EXPECT_EQ(Bindings::parse(d.write(), &errors), d);
    EXPECT_EQ(errors, "");
    // Empty text gives the defaults without a message: parsing starts from them and the lines
    // change single values.
    EXPECT_EQ(Bindings::parse("", &errors), d);
    EXPECT_EQ(errors, "");
    // No second slot is bound by default, which is why the default text has no ".2" lines.
    for (std::size_t i = 0; i < kControlCount; ++i) {
        EXPECT_EQ(d.keyboard_second[i].kind, K::none);
        EXPECT_EQ(d.gamepad_second[i].kind, K::none);
    }
}

// Covers what a plain round trip of the defaults would miss: second slots, an emptied first slot,
// and names that contain characters of the file's own syntax.
TEST(Bindings, RoundTripWithSecondSlotsAndUnboundFirstSlots) {
    Bindings b = Bindings::defaults();
    b.deadzone = 35;
    b.trigger_ramp = false;
    b.keyboard_second[0] = {K::key, "Space", 1};
    b.keyboard_second[14] = {K::key, "=", 1};  // split at the first "=" on reading
    // An unbound first slot must be written as "y = " with nothing after it. If the line were left
    // out, reading the file back would restore the default key:S.
    b.keyboard[3] = {};
    b.gamepad_second[9] = {K::axis, "righty", -1};
    b.gamepad_second[2] = {K::button, "leftshoulder", 1};
    // The kind comes from the binding's prefix, not from its section, so a key may stand under
    // [gamepad]. The brackets in the name are not taken for a section because the line does not
    // start with them.
    b.gamepad[5] = {K::key, "[x]", 1};
    const std::string text = b.write();
    EXPECT_NE(text.find("\ny = \n"), std::string::npos);
    // Second slots follow the first slots of their section, in control order and only where bound.
    // Below, x.2 comes before ltrigger.2 although it was set later.
    EXPECT_NE(text.find("a.2 = key:Space\nstick_right.2 = key:=\n\n[gamepad]"), std::string::npos);
    EXPECT_NE(text.find("x.2 = button:leftshoulder\nltrigger.2 = axis:righty-\n"), std::string::npos);
    std::string errors;
    EXPECT_EQ(Bindings::parse(text, &errors), b);
    EXPECT_EQ(errors, "");
}

// Each case is parsed on top of the defaults. A bad line adds one message with its line number,
// blank lines counted, and leaves the value as it was.
TEST(Bindings, FileStatementsAndTheirErrors) {
    struct Case {
        const char* text;
        const char* errors;
        // Null where the message alone is of interest.
        std::function<void(const Bindings&)> check;
    };
    const Bindings d = Bindings::defaults();
    // Deadzone is clamped to 0 to 90 (150 gives 90, -5 gives 0) and text after the digits is
    // ignored, so 25% gives 25. A number too large to read is an error and leaves 20. The
    // trigger_ramp cases set 0 first, so that "off", "x" and an empty value can be seen to turn it
    // on again.
    const Case cases[] = {
        {"deadzone = 150", "", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 90); }},
        {"deadzone = -5", "", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 0); }},
        {"deadzone = 25%", "", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 25); }},
        {"deadzone =   +7x", "", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 7); }},
        {"deadzone = abc", "line 1: deadzone is not a number: abc\n",
         [](const Bindings& b) { EXPECT_EQ(b.deadzone, 20); }},
        {"deadzone =", "line 1: deadzone is not a number: \n", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 20); }},
        {"deadzone = 99999999999", "line 1: deadzone is not a number: 99999999999\n",
         [](const Bindings& b) { EXPECT_EQ(b.deadzone, 20); }},
        {"trigger_ramp = 0", "", [](const Bindings& b) { EXPECT_FALSE(b.trigger_ramp); }},
        {"trigger_ramp = 0\ntrigger_ramp = off", "", [](const Bindings& b) { EXPECT_TRUE(b.trigger_ramp); }},
        {"trigger_ramp = 0\ntrigger_ramp = x", "", [](const Bindings& b) { EXPECT_TRUE(b.trigger_ramp); }},
        {"trigger_ramp = 0\ntrigger_ramp =", "", [](const Bindings& b) { EXPECT_TRUE(b.trigger_ramp); }},
        {"version = whatever\n\n  # comment\n\t\r", "", [&](const Bindings& b) { EXPECT_EQ(b, d); }},
        {"speed = 3", "line 1: unknown setting speed\n", [&](const Bindings& b) { EXPECT_EQ(b, d); }},
        {"\n\njust words", "line 3: not a setting\n", [&](const Bindings& b) { EXPECT_EQ(b, d); }},
        {"[keyboard]\ndeadzone = 30", "line 2: unknown control deadzone\n",
         [](const Bindings& b) { EXPECT_EQ(b.deadzone, 20); }},
        {"[keyboard]\na.2 = key:Space", "",
         [](const Bindings& b) {
             // The suffix ".2" selects the second slot; the first slot of the same control is a
             // separate line.
             EXPECT_EQ(b.keyboard_second[0], (Binding{K::key, "Space", 1}));
         }},
        {"[keyboard]\nfoo.2 = key:Z", "line 2: unknown control foo.2\n", nullptr},
        {"[keyboard]\n.2 = key:Z", "line 2: unknown control .2\n", nullptr},
        {"[gamepad]\nstick_up = axis:lefty", "line 2: cannot read binding axis:lefty\n",
         [&](const Bindings& b) { EXPECT_EQ(b.gamepad[11], d.gamepad[11]); }},
        {"[gamepad]\nstick_up = axis:-", "line 2: cannot read binding axis:-\n", nullptr},
        {"[gamepad]\na = Key:Z", "line 2: cannot read binding Key:Z\n", nullptr},
        {"[gamepad]\na = key:", "line 2: cannot read binding key:\n", nullptr},
        {"[gamepad]\na = button:b\na = nope\n", "line 3: cannot read binding nope\n",
         [](const Bindings& b) {
             // The unreadable second line keeps the value set one line earlier; it does not go
             // back to the default.
             EXPECT_EQ(b.gamepad[0], (Binding{K::button, "b", 1}));
         }},
        {"[keyboard]\na = key:Z # jump", "",
         [](const Bindings& b) {
             // A "#" starts a comment only at the beginning of a line. Inside a value it belongs
             // to the name.
             EXPECT_EQ(b.keyboard[0], (Binding{K::key, "Z # jump", 1}));
         }},
        {"[keyboard]\nstart =", "", [](const Bindings& b) { EXPECT_EQ(b.keyboard[4].kind, K::none); }},
        {"[ gamepad ]\nb = axis:rightx+", "",
         [](const Bindings& b) {
             // Blanks inside the section brackets are trimmed, as they are around names and
             // values.
             EXPECT_EQ(b.gamepad[1], (Binding{K::axis, "rightx", 1}));
         }},
        {"[keyboard]\n[mouse]\ndeadzone = 40\na = key:Q",
         "line 2: unknown section [mouse]\nline 4: unknown setting a\n",
         [&](const Bindings& b) {
             // After an unknown section the lines are read as general settings: deadzone is
             // accepted, and "a" is reported as an unknown setting. The [keyboard] section opened
             // before it no longer applies, so the default for a stays.
             EXPECT_EQ(b.deadzone, 40);
             EXPECT_EQ(b.keyboard[0], d.keyboard[0]);
         }},
        {"[]", "line 1: unknown section []\n", nullptr},
        {"[keyboard", "line 1: not a setting\n", nullptr},
        {"\r\n  [keyboard]  \r\n  b = key:Space  \r\n", "",
         [](const Bindings& b) {
             // Carriage returns are trimmed with the other blanks, so a file with Windows line
             // ends reads the same.
             EXPECT_EQ(b.keyboard[1], (Binding{K::key, "Space", 1}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string errors;
        const Bindings b = Bindings::parse(c.text, &errors);
        EXPECT_EQ(errors, c.errors);
        if (c.check) c.check(b);
        EXPECT_EQ(Bindings::parse(c.text, nullptr), b);  // no error text wanted: same result
    }
}

// The text splits at the first colon, so key:a:b has the name "a:b". An axis must end in a sign,
// which becomes the direction and leaves the name: axis:lefty- gives lefty and -1. An empty name
// is refused, and the prefix must be in lower case.
TEST(Bindings, BindingParseFormatDisplayAndEquality) {
    struct Case {
        const char* text;
        bool ok;
        Binding binding;
        const char* display;
    };
    const Case cases[] = {
        {"key:Return", true, {K::key, "Return", 1}, "RETURN"},
        {"button:a", true, {K::button, "a", 1}, "A"},
        {"axis:lefty-", true, {K::axis, "lefty", -1}, "LEFTY -"},
        {"axis:righttrigger+", true, {K::axis, "righttrigger", 1}, "RIGHTTRIGGER +"},
        {"key:a:b", true, {K::key, "a:b", 1}, "A:B"},
        {"axis:+", false, {}, ""},
        {"axis:lefty", false, {}, ""},
        {"button:", false, {}, ""},
        {"key", false, {}, ""},
        {"mouse:left", false, {}, ""},
        {"KEY:Z", false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A recognisable starting value: a failed parse must leave it untouched.
        Binding b{K::key, "untouched", 1};
        EXPECT_EQ(Binding::parse(c.text, b), c.ok);
        if (c.ok) {
            EXPECT_EQ(b, c.binding);
            EXPECT_EQ(b.format(), c.text);
            EXPECT_EQ(b.display_text(), c.display);
        } else {
            EXPECT_EQ(b, (Binding{K::key, "untouched", 1}));
        }
    }
    // An unbound slot has two forms, "--" for display and empty text for the file.
    EXPECT_EQ(Binding{}.display_text(), "--");
    EXPECT_EQ(Binding{}.format(), "");
    EXPECT_FALSE((Binding{K::axis, "leftx", 1} == Binding{K::axis, "leftx", -1}));
    EXPECT_TRUE((Binding{K::key, "Z", 1} == Binding{K::key, "Z", -1}));  // direction only matters for axes
    EXPECT_FALSE((Binding{K::key, "Z", 1} == Binding{K::key, "z", 1}));
    EXPECT_FALSE((Binding{K::key, "a", 1} == Binding{K::button, "a", 1}));
}

TEST(Bindings, ControlNamesLabelsAndTrim) {
    EXPECT_STREQ(control_name(0), "a");
    EXPECT_STREQ(control_name(8), "dpad_right");
    EXPECT_STREQ(control_label(9), "L TRIGGER");
    EXPECT_STREQ(control_label(14), "STICK RIGHT");
    // Index 15 is one past the last control and gives empty text instead of a bad read.
    EXPECT_STREQ(control_label(15), "");
    EXPECT_EQ(trim(" \t\r\n\v\fx y\f\v\n\r\t "), "x y");
    EXPECT_EQ(trim(" \t "), "");
}

// The default names must be SDL's own, or the window would resolve them to nothing.
TEST(Bindings, DefaultNamesResolveInSdl) {
    const Bindings d = Bindings::defaults();
    for (std::size_t i = 0; i < kControlCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(SDL_GetScancodeFromName(d.keyboard[i].name.c_str()), SDL_SCANCODE_UNKNOWN);
        // The axis names are stored without their sign, so they can be passed to SDL as they are;
        // the direction is kept apart.
        if (d.gamepad[i].kind == K::button)
            EXPECT_NE(SDL_GameControllerGetButtonFromString(d.gamepad[i].name.c_str()), SDL_CONTROLLER_BUTTON_INVALID);
        else
            EXPECT_NE(SDL_GameControllerGetAxisFromString(d.gamepad[i].name.c_str()), SDL_CONTROLLER_AXIS_INVALID);
    }
}

class BindingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name make the folder unique, so tests run in parallel do
        // not delete each other's files. Leftovers are removed first because some tests count the
        // folder's entries.
        dir =
            std::filesystem::temp_directory_path() / ("quarl_bindings_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    // GoogleTest calls this after a failed ASSERT too, so the folder goes away in that case as
    // well.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs f with two temporary streams and returns what went to each.
    template <typename F>
    std::pair<std::string, std::string> capture(F f) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        f(out, err);
        auto read = [](std::FILE* file) {
            std::rewind(file);
            std::string s;
            int c;
            while ((c = std::fgetc(file)) != EOF) s += static_cast<char>(c);
            // Closing a tmpfile also deletes it, so read may be called only once for each stream.
            std::fclose(file);
            return s;
        };
        return {read(out), read(err)};
    }

    std::filesystem::path dir;
};

TEST_F(BindingsFile, LoadMessages) {
    const std::string path = (dir / "bindings.txt").string();
    Bindings b;
    auto [out, err] = capture([&](std::FILE* o, std::FILE* e) { b = load_bindings_file(path, o, e); });
    EXPECT_EQ(b, Bindings::defaults());  // missing file: defaults, silently
    EXPECT_EQ(out + err, "");
    // out and err already exist as structured bindings, so later calls assign to them through
    // std::tie. An empty path counts as no file and gives no message, like the missing file above.
    std::tie(out, err) = capture([&](std::FILE* o, std::FILE* e) { b = load_bindings_file("", o, e); });
    EXPECT_EQ(out + err, "");
    // What is not a regular file is never opened (a FIFO would block for
    // ever) and is named.
    const std::string fifo = (dir / "fifo.txt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& odd : {dir.string(), fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(odd);
        std::tie(out, err) = capture([&](std::FILE* o, std::FILE* e) { b = load_bindings_file(odd, o, e); });
        EXPECT_EQ(b, Bindings::defaults());
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "bindings " + odd + ": not a regular file: the default bindings apply\n");
    }
    std::filesystem::remove(fifo);

    std::ofstream(path) << "deadzone = 45\nbogus\n[keyboard]\na = key:Space\n";
    std::tie(out, err) = capture([&](std::FILE* o, std::FILE* e) { b = load_bindings_file(path, o, e); });
    EXPECT_EQ(b.deadzone, 45);
    EXPECT_EQ(b.keyboard[0], (Binding{K::key, "Space", 1}));
    EXPECT_EQ(out, "bindings: " + path + "\n");
    EXPECT_EQ(err, path + ":\nline 2: not a setting\n");

    // A file the user made read-only is read, with a word that changes stay
    // in this run.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    // The note about the read-only file comes after the parse messages, and the bindings are
    // loaded just as before.
    std::tie(out, err) = capture([&](std::FILE* o, std::FILE* e) { b = load_bindings_file(path, o, e); });
    EXPECT_EQ(b.deadzone, 45);
    EXPECT_EQ(out, "bindings: " + path + "\n");
    EXPECT_EQ(err, path + ":\nline 2: not a setting\nbindings " + path +
                       ": the file is read-only: changes are kept for this run only\n");
}

TEST_F(BindingsFile, SaveReplacesAtomicallyAndReportsFailures) {
    const std::string path = (dir / "bindings.txt").string();
    // The target already exists, so this save has to replace its contents completely.
    std::ofstream(path) << "old contents";
    Bindings b = Bindings::defaults();
    b.deadzone = 55;
    bool ok = false;
    auto [out, err] = capture([&](std::FILE* o, std::FILE* e) { ok = save_bindings_file(path, b, o, e); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "bindings saved to " + path + "\n");
    EXPECT_EQ(err, "");
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), b.write());
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

    // Having no path is not treated as a write error: the save returns false, but the message goes
    // to out and says that the change lasts for this run.
    std::tie(out, err) = capture([&](std::FILE* o, std::FILE* e) { ok = save_bindings_file("", b, o, e); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "bindings changed for this run only: no file to save them in\n");

    const std::string missing = (dir / "no" / "bindings.txt").string();
    std::tie(out, err) = capture([&](std::FILE* o, std::FILE* e) { ok = save_bindings_file(missing, b, o, e); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "cannot write the bindings to " + missing + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));  // a folder the user named is not made

    // A target that cannot be replaced (a non-empty folder) keeps its contents and leaves no temporary.
    const std::filesystem::path blocked = dir / "blocked";
    // The folder holds an entry so that the checks below can show that the refused save removed
    // nothing.
    std::filesystem::create_directories(blocked / "inside");
    std::tie(out, err) =
        capture([&](std::FILE* o, std::FILE* e) { ok = save_bindings_file(blocked.string(), b, o, e); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "cannot write the bindings to " + blocked.string() + ": not a regular file\n");
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    // The two entries are bindings.txt from the first save and blocked; a third would be a
    // leftover temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

// A rename needs write permission on the folder, not on the file it replaces, so it would succeed
// over both targets here. The save therefore has to look at the target itself and refuse.
TEST_F(BindingsFile, FilesThatMayNotBeReplacedAreRefused) {
    Bindings b = Bindings::defaults();
    b.deadzone = 55;
    const std::string fifo = (dir / "fifo.txt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string locked = (dir / "locked.txt").string();
    std::ofstream(locked) << "keep";
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::stat(locked.c_str(), &before), 0);
    for (const auto& [target, why] :
         {std::pair<std::string, std::string>{fifo, "not a regular file"}, {locked, "the file is read-only"}}) {
        SCOPED_TRACE(target);
        // Starts as true so that the false below must come from the save.
        bool ok = true;
        auto [out, err] = capture([&](std::FILE* o, std::FILE* e) { ok = save_bindings_file(target, b, o, e); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "cannot write the bindings to " + target + ": " + why + "\n");
    }
    struct stat after {};
    ASSERT_EQ(::stat(locked.c_str(), &after), 0);
    // A rename would put a new inode under the name even if the text were the same, so the inode
    // number is compared as well as the contents.
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a rename
    std::stringstream text;
    text << std::ifstream(locked).rdbuf();
    EXPECT_EQ(text.str(), "keep");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

// The per-user file's place under each set of variables, and the folder
// that its first save makes.
TEST(BindingsPath, PerUserConfigurationFolder) {
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("quarl_bindings_xdg_" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    const char* names[] = {"APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"};
    // Holds copies, because the pointers from getenv may become invalid once setenv or unsetenv
    // runs. Variables that were not set are not recorded, and so stay unset after the test.
    std::vector<std::pair<const char*, std::string>> saved;
    for (const char* n : names)
        if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
    struct Case {
        const char* appdata;
        const char* xdg_config;
        std::string want;  // below home
    } cases[] = {
        {nullptr, nullptr, ".config/quarlon/quarlon/bindings.txt"},
        {nullptr, "xdg", "xdg/quarlon/quarlon/bindings.txt"},
        {"", "xdg", "xdg/quarlon/quarlon/bindings.txt"},  // an empty APPDATA is not set
        {"appdata", "xdg", "appdata/quarlon/quarlon/bindings.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Clears what the previous case or the caller's environment left, so that a null in the
        // table really means not set.
        for (const char* n : names) unsetenv(n);
        setenv("HOME", home.c_str(), 1);
        // Set in each case but part of no expected path: the bindings are configuration and must
        // not land in the data folder.
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        // An empty string in the table sets the variable to empty, which differs from a null,
        // where it stays unset.
        if (c.appdata) setenv("APPDATA", c.appdata[0] ? (home / c.appdata).c_str() : "", 1);
        if (c.xdg_config) setenv("XDG_CONFIG_HOME", (home / c.xdg_config).c_str(), 1);
        const std::string path = render::vk::default_bindings_path();
        EXPECT_EQ(path, (home / c.want).string());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));  // made by the save
        bool ok = false;
        std::FILE* sink = std::tmpfile();
        // Both kinds of message go to one stream that is thrown away; here only the result and the
        // files count.
        ok = save_bindings_file(path, Bindings::defaults(), sink, sink);
        std::fclose(sink);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
        struct stat st {};
        ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
        // The folder made by the save must be open to its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Removes the outer quarlon folder too. The second and third cases expect the same path,
        // and without this the third would find the folder already there and fail the check before
        // its save.
        std::filesystem::remove_all(std::filesystem::path(path).parent_path().parent_path());
    }
    // Clears the test's values first, then restores the recorded ones, so a variable that was
    // unset before does not keep a path into the deleted folder.
    for (const char* n : names) unsetenv(n);
    for (const auto& [n, v] : saved) setenv(n, v.c_str(), 1);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quarl::host
