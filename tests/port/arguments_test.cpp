/*
 * Checks how command-line arguments are searched and edited, and how stored settings are turned
 * into further arguments. The settings functions append options to the vector they are given, and
 * an option already typed there wins over the stored value. The settings live in one global
 * object, so the fixture replaces its values before a case and gives each test its own folder for
 * mods and textures.
 */
#include "port/arguments.h"

#include <gtest/gtest.h>

#include "port/settings.h"
#include "tests/port/port_test_util.h"

namespace {

using port_test::TempDir;
using torvane::Args;

TEST(PortArguments, VectorHelpers) {
    const Args a = {"prog", "--x", "1", "--y", "--x", "2", "--z"};
    EXPECT_TRUE(torvane::has_option(a, "prog"));  // element 0 counts
    EXPECT_FALSE(torvane::has_option(a, "--w"));
    EXPECT_EQ(torvane::option_value(a, "--x"), "1");
    // The element after an option is its value even when it looks like an option itself. For a
    // repeated option the first occurrence counts, hence "1" for --x above.
    EXPECT_EQ(torvane::option_value(a, "--y"), "--x");
    EXPECT_EQ(torvane::option_value(a, "--z"), "");   // last element has no value
    EXPECT_EQ(torvane::option_value(a, "prog"), "");  // element 0 is not scanned

    Args b = {"--l", "--l", "--l", "v", "--l", "--k", "--l"};
    // The last argument is how many values go with each removed option. Element 0 is kept even
    // when it matches, so the first "--l" survives and the later ones go.
    torvane::remove_option(b, "--l", 0);
    EXPECT_EQ(b, (Args{"--l", "v", "--k"}));
    Args c = {"p", "--s", "a", "--s", "--s", "b", "keep", "--s"};
    // With one value each, "--s a" goes, then "--s --s", where the second is taken as the first
    // one's value. That leaves "b" in place, and the final "--s" goes although no value follows
    // it.
    torvane::remove_option(c, "--s", 1);
    EXPECT_EQ(c, (Args{"p", "b", "keep"}));
}

// Zero is the answer for text that is no ratio, so both sides have to be present and above zero.
TEST(PortArguments, ParseRatio) {
    EXPECT_FLOAT_EQ(torvane::parse_ratio("16:9"), 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(torvane::parse_ratio("1.34:1"), 1.34f);
    for (const char* bad : {"16", "0:9", "16:0", "-4:3", "wide", "", ":9"})
        EXPECT_EQ(torvane::parse_ratio(bad), 0.0f) << bad;
}

TEST(PortArguments, LauncherScreenshotEndsTheProgram) {
    Args a = {"p"};
    torvane::run_launcher(a, "", "settings/sound", "800x600");  // nothing without a screenshot
    EXPECT_EQ(a, Args{"p"});
    // The call ends the process, so the death test runs it in a child and compares the exit code
    // and the text on stderr.
    EXPECT_EXIT(torvane::run_launcher(a, "x.png", "", ""), ::testing::ExitedWithCode(1),
                "^launcher: this build has no launcher \\(SDL3 not found\\)\n$");
}

struct DerivedOptions : ::testing::Test {
    TempDir dir;
    void settings(std::map<std::string, std::string> values) {
        torvane::global_settings.load(dir / "settings.ini");
        // Assigned after the load, so the code under test sees exactly the given map, whatever the
        // load put there or an earlier case left.
        torvane::global_settings.values = std::move(values);
    }
};

TEST_F(DerivedOptions, Mods) {
    std::filesystem::create_directories(dir / "mods" / "a");
    std::filesystem::create_directories(dir / "mods" / "b");
    // The list is split at commas, blanks around names are trimmed and empty names skipped, which
    // leaves a, b and missing. The absent one is reported and the other two are still added.
    settings({{"mods", " a \t,, b,missing,"}});
    Args args = {"p"};
    testing::internal::CaptureStderr();
    torvane::apply_audio_settings(args, dir.path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "torvane: mod missing: no folder " + (dir / "mods" / "missing").string() + "\n");
    EXPECT_EQ(args, (Args{"p", "--mod", (dir / "mods" / "a").string(), "--mod", (dir / "mods" / "b").string()}));

    Args typed = {"p", "--mod", "mine"};
    torvane::apply_audio_settings(typed, dir.path);
    EXPECT_EQ(typed, (Args{"p", "--mod", "mine"}));

    // Names stay inside the mods folder, even where a folder is there.
    std::filesystem::create_directories(dir / "mods" / "a" / "inner");
    std::filesystem::create_directories(dir / "outside");
    // The outside folder exists, so these names are refused for where they lead and not for being
    // absent. "a/../../outside" starts inside the mods folder but climbs out of it, while
    // "a/inner" stays within and is accepted.
    settings({{"mods", "/, " + (dir / "outside").string() + ", .., ../outside, a/../../outside, a/inner"}});
    Args inside = {"p"};
    testing::internal::CaptureStderr();
    torvane::apply_audio_settings(inside, dir.path);
    std::string want;
    for (const std::string& name : {std::string("/"), (dir / "outside").string(), std::string(".."),
                                    std::string("../outside"), std::string("a/../../outside")})
        want +=
            "torvane: mod " + name + ": refused: a mod is named by a folder inside " + (dir / "mods").string() + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
    EXPECT_EQ(inside, (Args{"p", "--mod", (dir / "mods" / "a" / "inner").string()}));
}

TEST_F(DerivedOptions, SoundValues) {
    struct Case {
        std::map<std::string, std::string> values;
        Args given, want;
    };
    // Numbers are limited to 0 to 100, so 150 becomes 100 and -5 becomes 0. Unreadable text gives
    // 100 for rumble, a 0x prefix is read as hexadecimal, an empty value adds no option, and
    // "Soft" does not match "soft".
    const Case cases[] = {
        {{}, {"p"}, {"p"}},
        {{{"rumble", "150"}, {"volume", "-5"}}, {"p"}, {"p", "--rumble", "100", "--volume", "0"}},
        {{{"rumble", "abc"}, {"volume", "0x20"}}, {"p"}, {"p", "--rumble", "100", "--volume", "32"}},
        {{{"rumble", ""}, {"clip", "Soft"}}, {"p"}, {"p"}},
        {{{"clip", "soft"}}, {"p"}, {"p", "--soft-clip"}},
        {{{"clip", "soft"}, {"volume", "50"}},
         {"p", "--soft-clip", "--volume", "9"},
         {"p", "--soft-clip", "--volume", "9"}},
    };
    for (const Case& c : cases) {
        settings(c.values);
        Args args = c.given;
        torvane::apply_audio_settings(args, dir.path);
        EXPECT_EQ(args, c.want);
    }
}

TEST_F(DerivedOptions, Textures) {
    settings({});
    Args none = {"p"};
    torvane::apply_texture_settings(none, dir.path);
    EXPECT_EQ(none, Args{"p"});  // no setting, no folder

    std::filesystem::create_directories(dir / "textures");
    Args found = {"p"};
    torvane::apply_texture_settings(found, dir.path);
    EXPECT_EQ(found, (Args{"p", "--texture-pack", (dir / "textures").string()}));

    // The textures folder made above is still there, so these words have to switch off the
    // automatic find as well.
    for (const char* off : {"off", "none", "false"}) {
        settings({{"texture_pack", off}});
        Args args = {"p"};
        torvane::apply_texture_settings(args, dir.path);
        EXPECT_EQ(args, Args{"p"}) << off;
    }
    // A relative pack path is passed on as written and not joined to the folder. The dump setting
    // only names texture_dump under it; creating that folder is not done here.
    settings({{"texture_pack", "rel/pack"}, {"dump_textures", "true"}});
    Args both = {"p"};
    torvane::apply_texture_settings(both, dir.path);
    EXPECT_EQ(both, (Args{"p", "--texture-pack", "rel/pack", "--dump-textures", (dir / "texture_dump").string()}));
    EXPECT_FALSE(std::filesystem::exists(dir / "texture_dump"));
    Args typed = {"p", "--texture-pack", "x", "--dump-textures", "y"};
    torvane::apply_texture_settings(typed, dir.path);
    // Both settings from the case before are still in force, so five elements mean that neither
    // was added beside the typed options.
    EXPECT_EQ(typed.size(), 5u);
}

}  // namespace
