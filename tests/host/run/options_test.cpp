/*
 * Tests the command line from raw arguments to filled Options, error text and usage text. The run
 * helper builds an argv, calls parse_options, then calls check_options if parsing asked to
 * continue, and returns the status, both streams and the options for a test to compare. Several
 * tests take their option list from option_names or from the printed usage, so the parser, the
 * help and option_takes_value are held to one another. Extensions sit in a registry shared by the
 * whole process, so a test that adds some has to empty it again.
 */
#include "host/run/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/title/extension.h"

namespace {

using quarl::host::Options;
using quarl::host::OptionValue;
using quarl::platform::PresentMode;
using quarl::platform::PresentPath;

// Runs the parser and the checks the entry makes after it (without the GPU
// list), capturing both streams.
struct Parsed {
    // The status is -1 when the run may go on, 0 after help and 2 after an error.
    int status = -1;
    std::string out;
    std::string err;
    Options opts;
};

std::string slurp(FILE* f) {
    // Takes ownership of the stream: it reads from the start whatever was written and then closes
    // it, so a stream can be passed here once.
    std::string s;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

Parsed run(std::vector<std::string> args) {
    // The program name goes in before pointers are taken, because inserting afterwards could move
    // the strings and leave argv pointing at old storage.
    args.insert(args.begin(), "quarl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    p.status = quarl::host::parse_options(static_cast<int>(args.size()), argv.data(), p.opts, out, err);
    // The checks run only when parsing ended normally. Listing GPUs skips them, so that command
    // line needs no --config.
    if (p.status < 0 && !p.opts.list_gpus) p.status = quarl::host::check_options(p.opts, err);
    p.out = slurp(out);
    p.err = slurp(err);
    return p;
}

std::string usage_for(const char* program) {
    FILE* f = std::tmpfile();
    quarl::host::print_usage(program, f);
    return slurp(f);
}

TEST(Options, ErrorsAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_prefix;  // whole stderr when usage is not expected after it
        bool usage_follows;
    };
    // The order of checks shows here: a missing --config is reported before a bad --scale, though
    // both are wrong. The --supersample 3 case must fail inside parse_options, since run skips
    // check_options for --list-gpus. An option missing its value, an equals sign and joined short
    // flags all count as unknown options, and usage follows the message just for those. The
    // resolution cases sit one outside the limits, with 319 under 320 and 4321 over 4320.
    const std::vector<Case> cases = {
        {{}, 2, "--config is required\n", false},
        {{"--config"}, 2, "unknown option: --config\n\n", true},
        {{"--config", "g.toml", "--scale", "9"}, 2, "--scale must be 1 to 8\n", false},
        {{"--scale", "9"}, 2, "--config is required\n", false},
        {{"--supersample", "3", "--list-gpus"},
         2,
         "--supersample must be 1 or 2; --anisotropy must be 1, 2, 4, 8 or 16\n",
         false},
        {{"--config", "g", "--anisotropy", "3"},
         2,
         "--supersample must be 1 or 2; --anisotropy must be 1, 2, 4, 8 or 16\n",
         false},
        {{"--config", "g", "--resolution", "1920x1080p"},
         2,
         "--resolution requires WIDTHxHEIGHT (320..8192 by 240..4320)\n",
         false},
        {{"--config", "g", "--resolution", "1920X1080"},
         2,
         "--resolution requires WIDTHxHEIGHT (320..8192 by 240..4320)\n",
         false},
        {{"--config", "g", "--resolution", "319x240"},
         2,
         "--resolution requires WIDTHxHEIGHT (320..8192 by 240..4320)\n",
         false},
        {{"--config", "g", "--resolution", "1920x4321"},
         2,
         "--resolution requires WIDTHxHEIGHT (320..8192 by 240..4320)\n",
         false},
        {{"--config", "g", "--present-mode", "FIFO"},
         2,
         "unknown present mode FIFO: vsync, mailbox or immediate\n",
         false},
        {{"--bogus", "--help"}, 2, "unknown option: --bogus\n\n", true},
        {{"--config=g.toml"}, 2, "unknown option: --config=g.toml\n\n", true},
        {{"--config", "g", "-wh"}, 2, "unknown option: -wh\n\n", true},
        {{"--config", "g", "--max-frames"}, 2, "unknown option: --max-frames\n\n", true},
    };
    // Usage names the program, so this has to match the argv[0] that run inserts.
    const std::string usage = usage_for("quarl");
    for (const Case& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        Parsed p = run(c.args);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, c.usage_follows ? c.err_prefix + usage : c.err_prefix);
    }
}

TEST(Options, HelpStopsAtOnceOnStdout) {
    // Arguments are taken left to right and the first one that ends the run wins, so --bogus is
    // not reached. With the two swapped, as in the table above, the unknown option wins.
    Parsed p = run({"--help", "--bogus"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, usage_for("quarl"));
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(run({"-h"}).status, 0);
}

TEST(Options, ValuesAsParsed) {
    Parsed p = run({"--config",
                    "g.toml",
                    "--resolution",
                    "1920x1080",
                    "--rumble",
                    "150",
                    "--volume",
                    "-5",
                    "--screenshot-at",
                    "100,200,300",
                    "--screenshot-at",
                    "7",
                    "--write-log-range",
                    "5000",
                    "--present-path",
                    "DXGI",
                    "--present-mode",
                    "mailbox",
                    "--max-frames",
                    "0x10",
                    "--max-seconds",
                    "010",
                    "--scale",
                    "0x8",
                    "--mod",
                    "a",
                    "--mod",
                    "b",
                    "--press",
                    "-x",
                    "--interpret",
                    "--replay",
                    "--replay-self-check",
                    "--replay-only",
                    "0x8c010000",
                    "--render-aspect",
                    "1.5",
                    "--dump-ta-count",
                    "3"});
    ASSERT_EQ(p.status, -1) << p.err;
    const Options& o = p.opts;
    EXPECT_EQ(o.config, "g.toml");
    EXPECT_EQ(o.width, 1920u);
    EXPECT_EQ(o.height, 1080u);
    // Percentages are clamped instead of refused: 150 becomes 100 and -5 becomes 0.
    EXPECT_EQ(o.rumble, 100);
    EXPECT_EQ(o.volume, 0);
    // A repeated --screenshot-at adds to the set instead of replacing it.
    EXPECT_EQ(o.screenshot_at, (std::set<quarl::u64>{100, 200, 300, 7}));
    EXPECT_EQ(o.write_log_first, 5000u);
    // Without the colon part the range has a first value and a count of 0.
    EXPECT_EQ(o.write_log_count, 0u);
    // A present path is matched by case, and one that is not recognised becomes unnamed and lets
    // the run go on, whereas an unknown present mode ends it.
    EXPECT_EQ(o.present_path, PresentPath::unnamed);
    EXPECT_EQ(o.present_mode, PresentMode::mailbox);
    EXPECT_EQ(o.max_frames, 16u);
    EXPECT_EQ(o.max_seconds, 8u);  // base 0: leading 0 is octal
    EXPECT_EQ(o.scale, 8u);
    ASSERT_EQ(o.mods.size(), 2u);
    EXPECT_EQ(o.mods[0], "a");
    // The value may start with a dash, because the argument after a valued option is taken without
    // looking at it.
    EXPECT_EQ(o.press, "-x");
    EXPECT_FLOAT_EQ(o.render_aspect, 1.5f);
    EXPECT_EQ(o.dump_ta_count, 3u);
}

TEST(Options, SmallCases) {
    EXPECT_EQ(run({"--config", "g", "--rumble", "-5"}).opts.rumble, 0);
    // A number too large for 32 bits must still clamp to the nearer end, where a narrowing cast
    // before the clamp could turn it into something else.
    EXPECT_EQ(run({"--config", "g", "--rumble", "-99999999999"}).opts.rumble, 0);
    EXPECT_EQ(run({"--config", "g", "--volume", "99999999999"}).opts.volume, 100);
    // 4294967295 is the largest 32-bit value and has to pass; the next test refuses the number
    // after it.
    EXPECT_EQ(run({"--config", "g", "--dump-ta-count", "4294967295"}).opts.dump_ta_count, 4294967295u);
    Parsed r = run({"--config", "g", "--write-log-range", "0x10:0x20"});
    EXPECT_EQ(r.opts.write_log_first, 16u);
    // Both halves of the range accept hexadecimal, so 0x10:0x20 gives 16 and 32.
    EXPECT_EQ(r.opts.write_log_count, 32u);
    EXPECT_EQ(run({"--config", "g", "--present-path", "dxgi"}).opts.present_path, PresentPath::dxgi);
    EXPECT_EQ(run({"--config", "g", "--present-path", "vulkan"}).opts.present_path, PresentPath::vulkan);
    // Here fifo is a second spelling of vsync, in lower case only: FIFO is refused above.
    EXPECT_EQ(run({"--config", "g", "--present-mode", "fifo"}).opts.present_mode, PresentMode::vsync);
    EXPECT_EQ(run({"--config", "g", "--present-mode", "immediate"}).opts.present_mode, PresentMode::immediate);
    // A value that looks like an option is still a value.
    EXPECT_EQ(run({"--config", "--window"}).opts.config, "--window");
    // The --window after --config was consumed as its value, so the flag itself must stay off.
    EXPECT_FALSE(run({"--config", "--window"}).opts.window);
    // The supersample base-10 read above makes "010" ten, which fails its check.
    EXPECT_EQ(run({"--config", "g", "--supersample", "010"}).status, 2);
    EXPECT_EQ(run({"--config", "g", "--supersample", "2", "--anisotropy", "16"}).status, -1);
}

// A number must be read whole: text that strtoull would take by its
// leading digits ends the run, naming the option, rather than running
// with a number the user did not give.
TEST(Options, NumbersAreReadWhole) {
    // Every option whose value is one whole number or a list of them.
    std::vector<std::string> whole;
    // Taking the names from the parser's own table means a numeric option added later is tested
    // without editing this list.
    for (const auto& [name, value] : quarl::host::option_names())
        if (value == OptionValue::u64_base0 || value == OptionValue::u32_base0 || value == OptionValue::u32_base10 ||
            value == OptionValue::percent || value == OptionValue::frame_list)
            whole.emplace_back(name);
    ASSERT_FALSE(whole.empty());
    // Each text is one that strtoull would accept in part, skip over or overflow on. The last has
    // twenty digits and does not fit in 64 bits, so even the clamped percentages refuse it.
    const std::vector<std::string> refused = {
        "", " 5", "5 ", "1.5", "1e3", "5x", "+1", "0x", "1,", "\t5", "5\n", "1_000", "99999999999999999999"};
    for (const std::string& name : whole) {
        for (const std::string& value : refused) {
            SCOPED_TRACE(name + " '" + value + "'");
            const Parsed p = run({"--config", "g", name, value});
            EXPECT_EQ(p.status, 2);
            // The message must open with the option's name and end by quoting the value as typed,
            // blanks included.
            EXPECT_EQ(p.err.rfind(name + " requires ", 0), 0u) << p.err;
            EXPECT_NE(p.err.find(": " + value + "\n"), std::string::npos) << p.err;
        }
    }
    // A sign only where the value is clamped; octal digits only in base 0.
    for (const char* name : {"--scale", "--max-frames", "--max-seconds", "--sample", "--dump-ta-count"})
        EXPECT_EQ(run({"--config", "g", name, "-1"}).status, 2) << name;
    // The leading 0 selects octal, where 9 is no digit, so 09 is refused instead of being read as
    // 0 or 9.
    EXPECT_EQ(run({"--config", "g", "--max-frames", "09"}).status, 2);
    // This is 2 to the power 32, one more than the field holds. Cut down to 32 bits it would
    // become 0 without any error.
    EXPECT_EQ(run({"--config", "g", "--dump-ta-count", "4294967296"}).status, 2);
    EXPECT_EQ(run({"--config", "g", "--profile-interval", "0x100000000"}).status, 2);

    struct Case {
        const char* name;
        const char* value;
        const char* message;
    };
    // C's own float parser takes nan and inf and skips leading blanks, so each of these needs its
    // own refusal; 1e99 is beyond the range of a float. An empty item in a list, or nothing after
    // the colon of a range, is refused as well and not read as 0.
    const Case cases[] = {
        {"--render-aspect", "", "--render-aspect requires a number: \n"},
        {"--render-aspect", " 1.5", "--render-aspect requires a number:  1.5\n"},
        {"--render-aspect", "1.5x", "--render-aspect requires a number: 1.5x\n"},
        {"--render-aspect", "nan", "--render-aspect requires a number: nan\n"},
        {"--render-aspect", "inf", "--render-aspect requires a number: inf\n"},
        {"--render-aspect", "1e99", "--render-aspect requires a number: 1e99\n"},
        {"--screenshot-at", "100,200,,300",
         "--screenshot-at requires whole numbers separated by commas: 100,200,,300\n"},
        {"--screenshot-at", ",5", "--screenshot-at requires whole numbers separated by commas: ,5\n"},
        {"--write-log-range", "5000:", "--write-log-range requires F or F:N, whole numbers: 5000:\n"},
        {"--write-log-range", "1.5:2", "--write-log-range requires F or F:N, whole numbers: 1.5:2\n"},
        {"--write-log-range", "5: 2", "--write-log-range requires F or F:N, whole numbers: 5: 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " '" + c.value + "'");
        const Parsed p = run({"--config", "g", c.name, c.value});
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err, c.message);
    }
    // These would mostly pass a lenient reader with sizes inside the limits. Hexadecimal is not
    // accepted here, so 0x280, which is 640, fails where other options would take it.
    for (const char* size : {" 640x480", "640x 480", "640x480 ", "+640x480", "640.0x480", "0x280x480", "640x480x2"}) {
        const Parsed p = run({"--config", "g", "--resolution", size});
        EXPECT_EQ(p.status, 2) << size;
        EXPECT_EQ(p.err, "--resolution requires WIDTHxHEIGHT (320..8192 by 240..4320)\n") << size;
    }
    // Being strict about whole text still leaves the short forms without a leading digit or with
    // an exponent.
    EXPECT_FLOAT_EQ(run({"--config", "g", "--render-aspect", ".5"}).opts.render_aspect, 0.5f);
    EXPECT_FLOAT_EQ(run({"--config", "g", "--render-aspect", "2e0"}).opts.render_aspect, 2.0f);
}

class TakeExtension : public quarl::host::Extension {
public:
    // The option text is kept as a pointer, so it must outlive the object; the tests pass
    // literals.
    TakeExtension(const char* option, int count) : option_(option), count_(count) {}
    const char* name() override { return "take"; }
    void adjust_arguments(std::vector<std::string>&) override {}
    // The return value is how many arguments were used up, counting the option itself, and 0 means
    // the option is not this extension's.
    int parse_option(int index, int, char** argv) override {
        ++asked;
        return std::string(argv[index]) == option_ ? count_ : 0;
    }
    void print_usage(FILE* s) override { std::fprintf(s, "  %s  extension option\n", option_); }
    void on_start(quarl::System&) override {}
    void on_guest_frame(quarl::System&) override {}
    void on_frame(quarl::render::DisplayList&) override {}
    void on_exit(quarl::System&, const char*) override {}
    int asked = 0;

private:
    const char* option_;
    int count_;
};

TEST(Options, ExtensionsTakeUnknownOptionsInOrder) {
    auto& reg = quarl::host::extensions();
    // Both claim the same option with different counts, so the result shows which of them
    // answered: a count of 2 also swallows "value", a count of 1 would leave it for the parser.
    TakeExtension first("--ext", 2), second("--ext", 1);
    reg.push_back(&first);
    reg.push_back(&second);
    Parsed p = run({"--ext", "value", "--config", "g"});
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.opts.config, "g");
    // Asked once in total: --config is the entry's own option and "value" was already consumed, so
    // neither reaches an extension.
    EXPECT_EQ(first.asked, 1);
    EXPECT_EQ(second.asked, 0);
    // Consuming past the end simply ends parsing.
    Parsed last = run({"--config", "g", "--ext"});
    EXPECT_EQ(last.status, -1);
    // The extensions' usage follows the entry's own text.
    const std::string usage = usage_for("prog");
    EXPECT_NE(usage.find("a screenshot, escape quits.\n"), std::string::npos);
    // The line is 26 characters long with its newline, so this compares the last two lines, one
    // from each extension.
    EXPECT_EQ(usage.substr(usage.size() - 2 * 26), "  --ext  extension option\n  --ext  extension option\n");
    // The registry keeps pointers to the two locals above, so it must be emptied before they go
    // out of scope. The checks are EXPECT and not ASSERT, so a failed one does not return before
    // this.
    reg.clear();
}

TEST(Options, UsageText) {
    const std::string u = usage_for("prog");
    EXPECT_EQ(u.rfind("usage: prog --config GAME.toml [options]\n\nRuns a recompiled title.", 0), 0u);
    // Padding to column 25, the percent signs, continuation lines, a long option.
    for (const char* line : {
             "\n  --config FILE          the game's TOML (games/<id>/<id>.toml)\n",
             "\n  --sync-display         pace at the display's rate when it is within 0.5% of the\n"
             "                         game's (60 Hz for a 59.94 Hz game: +0.1% speed, no repeats)\n",
             "\n  --vehicle-texture-pack DIR  HD vehicle materials with native paint selection\n",
             "\n  --framebuffer-writeback  write rendered frames back into video memory\n",
             "\n\nHow long to run:\n  --max-frames N         stop after N guest frames.",
             "\n\nFinding where two runs diverged (docs/differential-harness.md):\n",
         }) {
        // The layout is part of the match: descriptions start after 25 characters, as in two
        // blanks, "--config FILE" and ten blanks, while a longer option gets two blanks and its
        // description straight after.
        EXPECT_NE(u.find(line), std::string::npos) << line;
    }
    const std::string last = "\n  --framebuffer-writeback  write rendered frames back into video memory\n";
    // Nothing may follow the entry's last option, which holds only while no extension is
    // registered.
    EXPECT_EQ(u.substr(u.size() - last.size()), last);
    // The last two carry their leading blanks, so they rule out an entry of that name in the list
    // and not a mention inside another description.
    for (const char* absent : {"--screenshot-presented", "--dump-flash", "--input-file", "--script-only", "--help",
                               "  --sample-file", "  --profile-interval"}) {
        EXPECT_EQ(u.find(absent), std::string::npos) << absent;
    }
}

// option_takes_value answers for the parser: every option the usage text
// lists with a value word (and the four it leaves out) takes one, no flag
// does, and the parser consumes a value for each, reporting one left
// without its value by its own name.
TEST(Options, TheOptionsThatTakeAValue) {
    // Options the usage text leaves out cannot be found by the scan below, so they are seeded by
    // hand.
    std::vector<std::string> valued = {"--dump-flash", "--input-file", "--sample-file", "--profile-interval"};
    std::vector<std::string> flags = {"--screenshot-presented", "--script-only", "--help", "-h"};
    const std::string u = usage_for("prog");
    std::size_t at = 0;
    // An option line starts with a newline, two blanks and two dashes. Continuation lines are
    // indented further and do not match.
    while ((at = u.find("\n  --", at)) != std::string::npos) {
        const std::size_t end = u.find('\n', at + 1);
        const std::string line = u.substr(at + 3, end - at - 3);
        // The search resumes on the newline that ends this line, because the same newline begins
        // the match for the next one.
        at = end;
        const std::size_t space = line.find(' ');
        const std::string name = line.substr(0, space);
        // One blank and then a word means a value, as in "--config FILE". A second blank means the
        // description has begun, and a slash means another flag shares the line.
        const bool has_word = space != std::string::npos && line[space + 1] != ' ' && line[space + 1] != '/';
        (has_word ? valued : flags).push_back(name);
    }
    flags.push_back("--audio");  // shares its line with --no-audio
    // Stops the test if the scan found next to nothing, since the loops below would then pass
    // without checking much.
    ASSERT_GT(valued.size(), 40u);
    for (const std::string& name : valued) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(quarl::host::option_takes_value(name));
        // Most valued options can be given "1", but a mode and a size need text of their own form.
        const std::string value = name == "--present-mode" ? "vsync" : name == "--resolution" ? "640x480" : "1";
        // Whether --config or the value itself is acceptable does not matter here, only that the
        // name is known.
        EXPECT_EQ(run({name, value, "--config", "x"}).err.find("unknown option"), std::string::npos);
        // As the last argument the option has nothing to consume, and the error has to name it.
        EXPECT_EQ(run({"--config", "x", name}).err.rfind("unknown option: " + name + "\n\n", 0), 0u);
    }
    for (const std::string& name : flags) EXPECT_FALSE(quarl::host::option_takes_value(name)) << name;
}

}  // namespace

namespace {

// Every option the entry knows, each with a value it accepts: none may be
// lost or read into the wrong field when the declarations change.
// An argument each kind of value accepts; null for the kinds that take none.
const char* example_argument(OptionValue value) {
    // There is no default case, so compilers that warn about unhandled enumerators can point out a
    // new kind. Until it has a case here it ends at the final return and is tried as a flag.
    switch (value) {
    case OptionValue::flag:
    case OptionValue::help: return nullptr;
    case OptionValue::text:
    case OptionValue::argument:
    case OptionValue::path_list: return "x";
    case OptionValue::u64_base0:
    case OptionValue::u32_base0:
    case OptionValue::u32_base10:
    case OptionValue::frame_list: return "1";
    case OptionValue::percent: return "5";
    case OptionValue::real: return "1.5";
    case OptionValue::present_path: return "vulkan";
    case OptionValue::present_mode: return "vsync";
    case OptionValue::resolution: return "640x480";
    case OptionValue::log_range: return "0:1";
    }
    return nullptr;
}

TEST(Options, EveryOptionIsAccepted) {
    const std::vector<quarl::host::OptionName> names = quarl::host::option_names();
    ASSERT_FALSE(names.empty());
    for (const auto& [name, value] : names) {
        if (value == OptionValue::help) continue;  // ends the run with the usage text
        // The required --config comes first so that check_options can pass; when the option under
        // test is --config itself, it is simply given twice.
        std::vector<std::string> args = {"--config", "g", name};
        if (const char* example = example_argument(value)) args.emplace_back(example);
        Parsed p = run(args);
        EXPECT_EQ(p.status, -1) << name << ": " << p.err;
        EXPECT_EQ(p.err, "") << name;
    }
    Parsed all = run({"--config", "g", "--window", "--no-audio", "--audio", "--kvx", "k", "--dump-flash", "f",
                      "--profile-interval", "250", "--sample-file", "s", "--disc", "d"});
    // Opposing flags are each recorded, so --audio does not clear --no-audio in the parsed
    // options.
    EXPECT_TRUE(all.opts.window && all.opts.no_audio && all.opts.audio);
    EXPECT_EQ(all.opts.kvx, "k");
    EXPECT_EQ(all.opts.dump_flash, "f");
    EXPECT_EQ(all.opts.profile_interval, 250u);
    EXPECT_EQ(all.opts.sample_file, "s");
    EXPECT_NE(all.opts.disc, nullptr);  // points into the argument list, gone by now
}

}  // namespace
