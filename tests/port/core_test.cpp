/*
 * Runs the port's extension through the hooks a host calls and checks what each leaves behind. The
 * usual path is adjust_arguments, which reads the settings file and rewrites the argument vector,
 * then parse_option, on_start, the frame hooks and on_exit. Much of the state involved is global
 * rather than held in the core: the settings, the forced and current aspect, the host services and
 * the current title. Tests therefore load settings before relying on them and put back what the
 * fixture does not reset. Where an environment switch can change a result, the expectation is
 * built from the same torvane::env query.
 */
#include "port/core.h"
#include "port/arguments.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cfenv>
#include <cstdlib>

#include "host/title/title_info.h"
#include "port/widescreen.h"
#include "port/env.h"
#include "port/settings.h"
#include "runtime/system/system.h"
#include "tests/port/port_test_util.h"

namespace {

using port_test::read_file;
using port_test::TempDir;
using port_test::write_file;
using Args = std::vector<std::string>;

// The order of the members matters: settings_path is built from dir, and members are initialised
// in the order they are declared. The fixture does not clear global_settings, so a test that looks
// at a setting first loads a file, directly or through adjust_arguments.
struct PortCore : ::testing::Test {
    TempDir dir;
    std::unique_ptr<quarl::host::Extension> core = torvane::make_core();
    std::string settings_path = (dir / "cfg" / "settings.ini").string();
    void SetUp() override {
        // The rounding mode belongs to the thread, not to a System, so it would otherwise carry
        // over into the float expectations of this test.
        std::fesetround(FE_TONEAREST);  // a System of an earlier test sets the guest's mode
        ::setenv("APPDATA", (dir / "appdata").c_str(), 1);
        // These globals outlive the core. A forced aspect or a hook left by the test before would
        // change the options derived here, and such a hook may refer to locals that are gone.
        torvane::forced_aspect = 0;
        torvane::current_aspect = torvane::kAspect4x3;
        quarl::host::services() = {};
    }
    void TearDown() override { ::unsetenv("APPDATA"); }
    // The rewritten vector past the given arguments and "--settings" FILE.
    Args rewrite(Args given, const std::string& settings_text = "") {
        // The file has to be in place before adjust_arguments runs, as the options it appends are
        // derived from the settings in it.
        write_file(settings_path, settings_text);
        Args args = {"prog", "--settings", settings_path};
        args.insert(args.end(), given.begin(), given.end());
        testing::internal::CaptureStdout();
        core->adjust_arguments(args);
        testing::internal::GetCapturedStdout();
        // The 3 stands for prog, --settings and the path. The slice relies on the given arguments
        // keeping their places with the additions behind them, so it does not suit options that
        // are taken out or moved to the end.
        return Args(args.begin() + 3 + static_cast<std::ptrdiff_t>(given.size()), args.end());
    }
};

// What an empty settings file yields when no window is asked for; 1.777778 is 16/9 to six
// decimals.
const Args kHeadlessDefaults = {"--render-aspect", "1.777778", "--interpolate-auto", "--sync-display"};

TEST_F(PortCore, IsTheRegisteredExtension) {
    ASSERT_EQ(quarl::host::extensions().size(), 1u);
    EXPECT_STREQ(quarl::host::extensions()[0]->name(), "torvane");
    ASSERT_NE(quarl::host::current_title, nullptr);
    EXPECT_STREQ(quarl::host::current_title->id, "zvt");
    // This limit of about 3.5556 is what wider requests are cut to in the aspect tests below.
    EXPECT_EQ(quarl::host::current_title->max_aspect, 32.0f / 9.0f);
    EXPECT_EQ(quarl::host::current_title->hud.far_min_count, 0xFFFFFFFFu);
    EXPECT_EQ(torvane::port_version, "0.1.0");
    // Starts as true so that the check below shows the call itself writes false.
    bool changed = true;
    EXPECT_EQ(core->overlay_image(4, 4, &changed), nullptr);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(core->is_overlay());
}

TEST_F(PortCore, NoArgumentsPlaysInAWindow) {
    // A vector holding just the program name counts as no arguments, and that alone brings in the
    // window options. No settings file has been written, so the scale of 2 is the default.
    Args args = {"prog"};
    core->adjust_arguments(args);
    const std::string kvx = (dir / "appdata" / "torvane" / "zvt" / "kvx_a1.bin").string();
    Args want = {"prog"};
    want.insert(want.end(), kHeadlessDefaults.begin(), kHeadlessDefaults.end());
    for (const char* a : {"--window", "--scale", "2", "--kvx"}) want.emplace_back(a);
    want.push_back(kvx);
    EXPECT_EQ(args, want);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "appdata" / "torvane" / "zvt"));
    // The environment can name a settings file of its own, which then replaces the one in the
    // APPDATA folder; the card's path above does not depend on it.
    const std::filesystem::path expected_settings = torvane::env::settings_file().empty()
                                                        ? dir / "appdata" / "torvane" / "zvt" / "settings.ini"
                                                        : std::filesystem::path(torvane::env::settings_file());
    EXPECT_EQ(torvane::global_settings.file_path(), expected_settings);
}

TEST_F(PortCore, LauncherOptions) {
    // The launcher option is taken out of the vector but still counts as received, so this run is
    // not treated as one without arguments and gets no window.
    Args only = {"prog", "--no-launcher"};
    core->adjust_arguments(only);
    EXPECT_EQ(Args(only.begin() + 1, only.end()), kHeadlessDefaults);  // two received: no window

    Args both = {"prog", "--launcher", "--no-launcher", "--launcher-tab", "t", "--launcher-size", "1x1"};
    core->adjust_arguments(both);
    EXPECT_EQ(both[5], "--window");
    // All seven launcher elements are gone: prog, the four default elements, then --window,
    // --scale, 2, --kvx and the path make ten. The window is there although --no-launcher was
    // given beside --launcher.
    EXPECT_EQ(both.size(), 10u);
    Args shot = {"prog", "--no-launcher", "--launcher-screenshot", "x.png"};
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program and
    // changes to the globals stay in the child.
    EXPECT_EXIT(core->adjust_arguments(shot), ::testing::ExitedWithCode(1), "this build has no launcher");
}

TEST_F(PortCore, AspectOptionsAndResolution) {
    struct Case {
        Args given;
        std::string settings;
        std::string want_aspect;
        // The ratio before any limit is applied; 0 means that nothing is forced.
        float want_forced;
        std::string render_aspect;  // "" when none is appended
    };
    // With several aspect options the last one decides, and --aspect beats --set aspect. 640x480
    // and 1.34:1 are close enough to 4:3 to be stored as original, which appends nothing. 4:1
    // stays forced at 4.0 while the option is cut to 32/9, or 3.555556. Text that does not parse
    // forces nothing: 1920x1080p leaves the setting alone, and wide is stored as typed but renders
    // at the default 16:9. An aspect line in the file outranks widescreen = false.
    const Case cases[] = {
        {{"--resolution", "1920x1080"}, "", "1920:1080", 16.0f / 9.0f, "1.777778"},
        {{"--resolution", "640x480"}, "", "original", 0, ""},
        {{"--resolution", "1920x1080p"}, "", "expanded", 0, "1.777778"},
        {{"--aspect", "4:3", "--aspect", "21:9"}, "", "21:9", 21.0f / 9.0f, "2.333333"},
        {{"--widescreen", "--aspect", "4:3"}, "", "original", 0, ""},
        {{"--aspect", "4:3", "--widescreen"}, "", "16:9", 0, "1.777778"},
        {{"--aspect", "1.34:1"}, "", "original", 0, ""},
        {{"--aspect", "4:1"}, "", "4:1", 4.0f, "3.555556"},
        {{"--set", "aspect=21:9", "--aspect", "16:9"}, "", "16:9", 16.0f / 9.0f, "1.777778"},
        {{"--aspect", "wide"}, "", "wide", 0, "1.777778"},
        {{}, "widescreen = false\n", "expanded", 0, ""},
        {{}, "aspect = expanded\nwidescreen = false\n", "expanded", 0, "1.777778"},
        {{"--no-widescreen"}, "", "4:3", 0, ""},
    };
    for (const Case& c : cases) {
        const Args out = rewrite(c.given, c.settings);
        // The second argument is the fallback, so the row with just widescreen = false in its file
        // reads expanded although no aspect line exists.
        EXPECT_EQ(torvane::global_settings.get("aspect", "expanded"), c.want_aspect) << c.given.size();
        EXPECT_FLOAT_EQ(torvane::forced_aspect, c.want_forced) << c.want_aspect;
        const auto it = std::find(out.begin(), out.end(), "--render-aspect");
        // The value is the element right after the option.
        EXPECT_EQ(it == out.end() ? "" : *(it + 1), c.render_aspect) << c.want_aspect;
        // The global and the option have to agree: current_aspect lies above the near-4:3 limit
        // exactly when --render-aspect was appended.
        EXPECT_EQ(torvane::current_aspect > torvane::kAspectNear4x3, !c.render_aspect.empty()) << c.want_aspect;
    }
}

TEST_F(PortCore, TypedOptionsWinOverSettings) {
    // Compared with the defaults, fps = 60 removes the interpolation option and frame_timing =
    // exact removes --sync-display, while latency = low turns into --present-path dxgi.
    const std::string all = "fps = 60\nframe_timing = exact\nlatency = low\nfullscreen = yes\ndisc = d.gdi\n";
    EXPECT_EQ(rewrite({}, all),
              (Args{"--render-aspect", "1.777778", "--fullscreen", "--present-path", "dxgi", "--disc", "d.gdi"}));
    // Every option the settings would bring is already typed, so nothing is appended, not even
    // with a different value.
    EXPECT_EQ(
        rewrite({"--render-aspect", "2", "--fullscreen", "--present-path", "vulkan", "--disc", "x", "--interpolate"},
                all + "fps = auto\n"),
        Args{});
    // A number such as 120 asks for --interpolate instead of --interpolate-auto; the typed
    // --sync-display is not added a second time.
    EXPECT_EQ(rewrite({"--sync-display"}, "fps = 120\n"), (Args{"--render-aspect", "1.777778", "--interpolate"}));
    // Early --set keys count for the derived options; a value that is
    // itself "--set" is examined in its turn.
    EXPECT_EQ(rewrite({"--set", "--set", "fps=120", "--window", "--set", "scale=20", "--set", "noeq"}, ""),
              (Args{"--render-aspect", "1.777778", "--interpolate", "--sync-display", "--scale", "8", "--kvx",
                    (dir / "appdata" / "torvane" / "zvt" / "kvx_a1.bin").string()}));
    // Index 5 is the value after --scale: two elements for the aspect, one each for interpolation
    // and sync, then --scale itself.
    EXPECT_EQ(rewrite({"--window", "--set", "scale=5", "--kvx", "k"}, "")[5], "5");
    // Headless: scale and kvx are not consulted.
    EXPECT_EQ(rewrite({}, "scale = 3\nkvx = /x/y\n"), kHeadlessDefaults);
}

// An option the user left without its value stays last, where the host
// reports it by its name, and takes nothing the rewriting adds as its value;
// everything else is appended as usual.
TEST_F(PortCore, AnOptionWithoutItsValueStaysLast) {
    struct Case {
        Args given;
        // Counted in given rather than in the rewritten vector, where positions shift once
        // launcher options are taken out.
        std::size_t last;  // index in given of the element that must end the vector
    };
    const Case cases[] = {
        {{"--config"}, 0},
        {{"--window", "--kvx"}, 1},
        {{"--aspect"}, 0},
        {{"--set", "scale=3", "--fit"}, 2},
        {{"--launcher-size", "1x1", "--disc"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given[c.last]);
        write_file(settings_path, "");
        // The vector is built by hand because rewrite() cuts at a fixed place behind the given
        // arguments, which fails when one of them is moved to the end.
        Args args = {"prog", "--settings", settings_path};
        args.insert(args.end(), c.given.begin(), c.given.end());
        testing::internal::CaptureStdout();
        core->adjust_arguments(args);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(args.back(), c.given[c.last]);
        // Shows that the rewriting went ahead and was not simply given up because of the
        // incomplete option.
        EXPECT_NE(std::find(args.begin(), args.end(), "--render-aspect"), args.end());
        // Covers the --aspect row in particular: without a value it must not force a ratio.
        EXPECT_EQ(torvane::forced_aspect, 0.0f);
    }
    // Given its value, the option is the user's as ever and the rewriting
    // appends after it.
    const Args out = rewrite({"--config", "--kvx"});
    EXPECT_EQ(out, kHeadlessDefaults);
    // The result is an index into the vector, with 0 for none; that is unambiguous because index 0
    // holds the program name. Here --kvx is the value of --config and so not an option. In the
    // next call --fit at index 3 is the one left without a value.
    EXPECT_EQ(torvane::option_without_value({"prog", "--config", "--kvx"}), 0u);
    EXPECT_EQ(torvane::option_without_value({"prog", "--config", "--kvx", "--fit"}), 3u);
    EXPECT_EQ(torvane::option_without_value({"prog", "--window"}), 0u);
    EXPECT_EQ(torvane::option_without_value({"prog"}), 0u);
}

TEST_F(PortCore, HudOverridesBesideConfigAndSettings) {
    write_file(dir / "a" / "hud_overrides.ini",
               "rect=0,0,1,1 anchor=left\nrect=0,0,1,1 anchor=right\nbad\nrect=0,0,1,1 anchor=left\n");
    write_file(dir / "cfg" / "hud_overrides.ini", "rect=0,0,1,1 anchor=center\n");
    write_file(settings_path, "");
    // Two --config options are given, but folder b receives no override file, so the port's rules
    // must come from beside the first. The player's rules come from beside the settings file.
    Args args = {"prog",
                 "--settings",
                 settings_path,
                 "--config",
                 (dir / "a" / "g.toml").string(),
                 "--config",
                 (dir / "b" / "g.toml").string()};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    core->adjust_arguments(args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "torvane: " + (dir / "a" / "hud_overrides.ini").string() +
                  ":3: expected rect=x0,y0,x1,y1 anchor=... [tcw=...] [full=1]\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "torvane: HUD overrides: 2 from the port, 1 from the player\n");

    std::filesystem::remove(dir / "a" / "hud_overrides.ini");
    std::filesystem::remove(dir / "cfg" / "hud_overrides.ini");
    // The vector already holds what the first call appended, which does not matter here: with both
    // files gone, nothing is reported, not even a count of zero.
    testing::internal::CaptureStdout();
    core->adjust_arguments(args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PortCore, ParseOption) {
    // No such file has been written, so loading it leaves the settings empty and the exact
    // comparison at the end of the test possible.
    torvane::global_settings.load(dir / "s.ini");
    struct Case {
        Args argv;
        // The number of elements taken, the option included; 0 covers both an unknown option and
        // one whose value is missing.
        int want;
    };
    const Case cases[] = {
        {{"p", "--widescreen"}, 1},
        {{"p", "--no-widescreen"}, 1},
        {{"p", "--aspect", "16:9"}, 2},
        {{"p", "--aspect"}, 0},
        {{"p", "--fit", "crop"}, 2},
        {{"p", "--settings", "f"}, 2},
        {{"p", "--settings"}, 0},
        {{"p", "--save-settings"}, 1},
        {{"p", "--set", "noeq"}, 2},
        {{"p", "--set", "hud_layout=center=x"}, 2},
        {{"p", "--set"}, 0},
        {{"p", "--other"}, 0},
    };
    for (const Case& c : cases) {
        // parse_option takes pointers to writable characters, so the strings are copied and the
        // copy has to outlive the call.
        Args copy = c.argv;
        std::vector<char*> argv;
        for (auto& s : copy) argv.push_back(s.data());
        EXPECT_EQ(core->parse_option(1, static_cast<int>(argv.size()), argv.data()), c.want) << c.argv[1];
    }
    // Of all the options taken, two leave a value behind. The pair is split at its first equals
    // sign, so center=x survives whole, while noeq is taken but not stored.
    EXPECT_EQ(torvane::global_settings.values,
              (std::map<std::string, std::string>{{"fit", "crop"}, {"hud_layout", "center=x"}}));
}

// A --set pair that would not read back as given ends the run with
// status 2 before anything is stored: a line break would make further
// settings of it, a '#' key a comment.
TEST_F(PortCore, SetPairsThatWouldNotReadBackAreRefused) {
    const std::string line_break = "a setting may not hold a line break or NUL";
    const std::string comment = "a key may not begin with '#', which makes its line a comment";
    struct Case {
        const char* pair;
        // The message shows the break as a backslash and a letter, so it stays on one line. The
        // pair is quoted as typed, hence the two blanks in the last row: a leading blank does not
        // hide the '#' of a key.
        std::string said;
    } cases[] = {
        {"a=b\ndisc=/x.gdi", "torvane: --set a=b\\ndisc=/x.gdi: " + line_break},
        {"scale=5\r", "torvane: --set scale=5\\r: " + line_break},
        {"sc\nale=5", "torvane: --set sc\\nale=5: " + line_break},
        {"#scale=5", "torvane: --set #scale=5: " + comment},
        {" #scale=5", "torvane: --set  #scale=5: " + comment},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pair);
        Args args = {"prog", "--settings", settings_path, "--window", "--set", c.pair, "--save-settings"};
        // Eq compares the whole error output of the child process, so any additional line would
        // fail the test as well.
        EXPECT_EXIT(core->adjust_arguments(args), ::testing::ExitedWithCode(2), ::testing::Eq(c.said + "\n"));
    }
    // A '#' in a value, and an empty key, read back as they are.
    rewrite({"--set", "mods=a # b", "--set", "=x"});
    // parse_option has not been called here, so it is adjust_arguments that stored the pair.
    EXPECT_EQ(torvane::global_settings.get("mods", ""), "a # b");
}

TEST_F(PortCore, UsageBlock) {
    // The path is just there to be printed as the default in the usage text.
    torvane::global_settings.load("/p/settings.ini");
    testing::internal::CaptureStdout();
    core->print_usage(stdout);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.substr(0, 10), "\ntorvane:\n");
    EXPECT_NE(text.find("\n  --settings FILE        settings file (default: /p/settings.ini)\n"), std::string::npos);
    EXPECT_NE(text.find("\n                         this run (clamped to the port's maximum); `expanded`\n"),
              std::string::npos);
    // A fixed total of line breaks: a line added to or removed from the usage text has to be
    // counted here too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
    const std::string last = "\n  window with the saved settings (disc, scale, memory card).\n";
    // Compares the tail, so nothing may be printed after this sentence.
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(PortCore, StartFramesAndExit) {
    quarl::System sys;
    // Besides loading the settings, this makes the current aspect 16:9. At 4:3 the HUD sprite
    // below would have no reason to move.
    rewrite({}, "sharp_2d = true\n");
    testing::internal::CaptureStdout();
    core->on_start(sys);
    const std::string banner = testing::internal::GetCapturedStdout();
    EXPECT_NE(banner.find("torvane: Vantorra, settings " + settings_path + ", aspect expanded\n"), std::string::npos);

    // A pixel-exact quad and a HUD sprite.
    quarl::render::DisplayList list;
    // The quad measures 32 pixels each way while its texture coordinates run from 0 to 1. It
    // starts on whole pixels, which is what lets it qualify for point sampling.
    list.vertices = {{100, 50, 1, 0, 0}, {132, 50, 1, 1, 0}, {100, 82, 1, 0, 1}, {132, 82, 1, 1, 1}};
    quarl::render::Primitive p;
    p.vertex_count = 4;
    p.pcw = (5u << 29) | 0x8u;
    p.tsp = (1u << 13) | (2u << 3) | 2u;
    list.lists[2].push_back(p);
    core->on_frame(list);
    // Either correction can be switched off through the environment, and the expectations here and
    // after on_exit follow that.
    const bool sharp = !torvane::env::no_sharp_2d();
    const bool hud = !torvane::env::no_hud_fix();
    // The two bits from 13 up start as 1 and are cleared when the quad is switched to point
    // sampling.
    EXPECT_EQ(((list.lists[2][0].tsp >> 13) & 3u) == 0, sharp);
    // Narrowing by 0.75 takes 100 to 75 about the left edge or to 155 about the centre, so either
    // anchor shows as a change.
    EXPECT_EQ(list.vertices[0].x != 100.0f, hud);

    testing::internal::CaptureStdout();
    core->on_exit(sys, "returned from the entry function");
    // on_exit reports the totals of the one frame above, the HUD line first, and prints no line
    // for a correction that is switched off.
    std::string want;
    if (hud) want += "torvane: widescreen HUD: 1 primitives corrected\n";
    if (sharp) want += "torvane: sharp 2D: 1 one-texel-per-pixel quads point sampled\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
    EXPECT_EQ(read_file(settings_path), "sharp_2d = true\n");  // nothing changed: not saved
}

TEST_F(PortCore, SwitchesFromSettings) {
    quarl::System sys;
    // The pair goes through both steps a host run would take: first the rewriting of the vector,
    // then parse_option at index 1.
    rewrite({"--set", "sharp_2d=false"}, "");
    std::vector<char*> argv;
    Args a = {"p", "--set", "sharp_2d=false"};
    for (auto& s : a) argv.push_back(s.data());
    core->parse_option(1, 3, argv.data());
    torvane::global_settings.set("hud_layout", "center");
    testing::internal::CaptureStdout();
    core->on_start(sys);
    testing::internal::GetCapturedStdout();
    // Set directly so that the frame is corrected for 16:9, which gives the factor of 0.75 used
    // below.
    torvane::current_aspect = 16.0f / 9.0f;
    quarl::render::DisplayList list;
    // The quad touches the left edge. Narrowed about that edge, its corner would stay at 0, so the
    // result tells the two layouts apart.
    list.vertices = {{0, 50, 1, 0, 0}, {32, 50, 1, 1, 0}, {0, 82, 1, 0, 1}, {32, 82, 1, 1, 1}};
    quarl::render::Primitive p;
    p.vertex_count = 4;
    p.pcw = (5u << 29) | 0x8u;
    p.tsp = (1u << 13) | (2u << 3) | 2u;
    list.lists[0].push_back(p);
    core->on_frame(list);
    EXPECT_EQ((list.lists[0][0].tsp >> 13) & 3u, 1u);  // sharp 2D off by the setting
    if (!torvane::env::no_hud_fix()) {
        // (0 - 320) * 0.75 + 320 = 80.
        EXPECT_FLOAT_EQ(list.vertices[0].x, 80.0f);  // centred layout
    }
}

TEST_F(PortCore, SaveRule) {
    quarl::System sys;
    write_file(settings_path, "fps = auto\n");
    // Plays one complete run in the host's order. Each run gets a new core, so what one run leaves
    // for the next is the file on disk and the globals.
    auto run = [&](Args given, bool change_during_run) {
        auto c = torvane::make_core();
        Args args = {"prog", "--settings", settings_path};
        args.insert(args.end(), given.begin(), given.end());
        c->adjust_arguments(args);
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        // Starts behind prog, --settings and the path and stops before the appended options.
        // parse_option returns 0 for what it does not take, so max makes sure that the loop moves
        // on.
        for (std::size_t i = 3; i < 3 + given.size();
             i += static_cast<std::size_t>(
                 std::max(1, c->parse_option(static_cast<int>(i), static_cast<int>(argv.size()), argv.data())))) {}
        testing::internal::CaptureStdout();
        c->on_start(sys);
        // Changes the setting after start, as a menu would, instead of through --set; a change of
        // this kind is saved without --save-settings.
        if (change_during_run) torvane::global_settings.set("cheat_cars", "true");
        c->on_exit(sys, "");
        testing::internal::GetCapturedStdout();
    };
    run({"--set", "fps=120"}, false);
    EXPECT_EQ(read_file(settings_path), "fps = auto\n");  // an override alone is not kept
    run({"--save-settings"}, false);
    EXPECT_NE(read_file(settings_path).find("# torvane settings."), std::string::npos);  // saved though unchanged
    run({}, true);
    EXPECT_NE(read_file(settings_path).find("cheat_cars = true\n"), std::string::npos);
    // The same override that was dropped by the first run is written now, because saving was asked
    // for.
    run({"--set", "fps=120", "--save-settings"}, false);
    EXPECT_NE(read_file(settings_path).find("fps = 120\n"), std::string::npos);

    // A save that fails says so once, with the reason; the file stays.
    const std::string kept = read_file(settings_path);
    ASSERT_EQ(::chmod(settings_path.c_str(), 0444), 0);
    // Capturing starts outside run(), which captures standard output only, so messages from any
    // step of the run are collected.
    testing::internal::CaptureStderr();
    run({"--save-settings"}, false);
    const std::string said = testing::internal::GetCapturedStderr();
    // Two separate messages are expected: the notice that the file is read-only, then the save
    // that failed because of it.
    EXPECT_EQ(said, "torvane: settings " + settings_path + ": the file is read-only: changes are not saved\n" +
                        "torvane: cannot save the settings to " + settings_path + ": the file is read-only\n");
    EXPECT_EQ(read_file(settings_path), kept);
}

TEST_F(PortCore, TheWindowsCardLiesInThePrivateSettingsFolder) {
    // The XDG configuration folder when APPDATA is not set; every folder
    // made on the way is the user's alone.
    ::unsetenv("APPDATA");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    Args args = {"prog", "--window"};
    core->adjust_arguments(args);
    const std::filesystem::path folder = dir / "config" / "torvane" / "zvt";
    // The card's path is the last element of a window run, so back() finds it.
    EXPECT_EQ(args.back(), (folder / "kvx_a1.bin").string());
    // None of the three folders exists beforehand, config included, so the modes checked are those
    // given when they were created.
    for (const std::filesystem::path& f : {dir / "config", dir / "config" / "torvane", folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    }
    if (torvane::env::settings_file().empty()) {
        EXPECT_EQ(torvane::global_settings.file_path(), folder / "settings.ini");
    }
    // The environment is shared by the whole process, so an earlier value is put back and an unset
    // variable is unset again.
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// An older version kept the settings and the card under the folder the
// program was started from. Left there, they are pointed out once, and
// nothing is read from there or moved.
TEST_F(PortCore, FilesAnOlderVersionKeptInTheStartFolderArePointedOut) {
    const std::filesystem::path start = dir / "start";
    const std::filesystem::path before = start / "torvane" / "zvt";
    // The scale of 7 differs from the default of 2, so it would show up in the arguments if this
    // file were read.
    write_file((before / "settings.ini").string(), "scale = 7\n");
    write_file((before / "kvx_a1.bin").string(), "card");
    const std::filesystem::path now = dir / "appdata" / "torvane" / "zvt";
    // The working folder belongs to the process and has to be restored before the temporary folder
    // around it goes away.
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(start);
    // Asked for again after the change, since the system may report the path with links resolved,
    // and the message is compared word for word.
    const std::filesystem::path here = std::filesystem::current_path() / "torvane" / "zvt";
    // Returns the error output together with the rewritten vector, so the caller can check both
    // what was said and what was used.
    auto said = [this] {
        Args args = {"prog", "--window"};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        core->adjust_arguments(args);
        testing::internal::GetCapturedStdout();
        return std::make_pair(testing::internal::GetCapturedStderr(), args);
    };
    const auto [text, args] = said();
    std::string want;
    // With a settings file named by the environment, only the card is expected to be pointed out.
    if (torvane::env::settings_file().empty())
        want += "torvane: an older version kept the settings in " + (here / "settings.ini").string() +
                ": they are read from " + (now / "settings.ini").string() + " now (move the file there to keep them)\n";
    want += "torvane: an older version kept the memory card in " + (here / "kvx_a1.bin").string() +
            ": it is read from " + (now / "kvx_a1.bin").string() + " now (move the file there to keep it)\n";
    EXPECT_EQ(text, want);
    EXPECT_EQ(std::find(args.begin(), args.end(), "7"), args.end());  // the old settings are not read
    EXPECT_TRUE(std::filesystem::exists(before / "settings.ini"));
    EXPECT_TRUE(std::filesystem::exists(before / "kvx_a1.bin"));
    // Once there are files at the new place, nothing more is said.
    write_file((now / "settings.ini").string(), "");
    write_file((now / "kvx_a1.bin").string(), "card");
    // The old files are still in the start folder, so it is the files at the new place that
    // silence the message.
    EXPECT_EQ(said().first, "");
    std::filesystem::current_path(cwd);
}

TEST_F(PortCore, AspectSettling) {
    quarl::System sys;
    float window = 2.0f;
    std::vector<float> render_calls;
    // Both hooks refer to locals of this test and must not be called after it ends; SetUp of the
    // fixture's next test replaces them.
    quarl::host::services().window_aspect = [&] { return window; };
    quarl::host::services().set_render_aspect = [&](float a) { render_calls.push_back(a); };
    torvane::global_settings.load(dir / "none.ini");
    torvane::current_aspect = torvane::kAspect4x3;
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) core->on_guest_frame(sys);
    };
    frames(15);
    EXPECT_EQ(torvane::current_aspect, torvane::kAspect4x3);  // candidate plus 14
    frames(1);
    EXPECT_EQ(torvane::current_aspect, 2.0f);  // the sixteenth frame
    // The hook is called once, when the new aspect is adopted, and not while the frames are being
    // counted.
    EXPECT_EQ(render_calls, std::vector<float>{2.0f});

    window = 2.5f;
    frames(10);
    window = 2.004f;  // back within 0.005: the count restarts, the candidate stays
    frames(1);
    window = 2.5f;
    // The candidate of 2.5 is still remembered, so these frames count at once: 14 are not enough
    // and the next one adopts it. A forgotten candidate would need 16 frames again.
    frames(14);
    EXPECT_EQ(torvane::current_aspect, 2.0f);
    frames(1);
    EXPECT_EQ(torvane::current_aspect, 2.5f);

    window = 2.505f;  // exactly 0.005 away is not close enough to be ignored
    frames(1);
    frames(15);
    EXPECT_FLOAT_EQ(torvane::current_aspect, 2.505f);

    // The hook always receives 4/3 for the original view.
    torvane::global_settings.set("aspect", "original");
    // The window still reports 2.505, but the setting now makes 4:3 the target, which has to
    // settle for sixteen frames like any other.
    frames(16);
    EXPECT_EQ(torvane::current_aspect, torvane::kAspect4x3);
}

TEST_F(PortCore, AspectFunctions) {
    torvane::global_settings.load(dir / "none.ini");
    EXPECT_TRUE(torvane::aspect_expanded());
    // A window aspect of 0 falls back to 16:9. Real values are held between 4/3 and the title's
    // 32/9, so 1.0 is raised and 9.0 is cut.
    EXPECT_FLOAT_EQ(torvane::effective_aspect(0), 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(torvane::effective_aspect(1.0f), 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(torvane::effective_aspect(9.0f), 32.0f / 9.0f);
    torvane::forced_aspect = 4.0f;
    // The forced 4.0 replaces the window's 2.0 but is still cut to 32/9.
    EXPECT_FLOAT_EQ(torvane::effective_aspect(2.0f), 32.0f / 9.0f);
    for (const char* v : {"original", "4:3"}) {
        torvane::global_settings.set("aspect", v);
        EXPECT_FALSE(torvane::aspect_expanded()) << v;
    }
    const quarl::host::TitleInfo* saved = quarl::host::current_title;
    // Without a title the view stays at 4:3, even though the setting says 16:9 and an aspect of
    // 4.0 is still forced. The pointer is global and is put back afterwards for the other tests.
    quarl::host::current_title = nullptr;
    torvane::global_settings.set("aspect", "16:9");
    EXPECT_FALSE(torvane::aspect_expanded());
    EXPECT_FLOAT_EQ(torvane::effective_aspect(2.0f), 4.0f / 3.0f);
    quarl::host::current_title = saved;
}

}  // namespace
