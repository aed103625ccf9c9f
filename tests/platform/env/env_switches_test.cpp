/*
 * Checks how environment text becomes switch values, and that the switch table agrees with the
 * rest of the source tree. The first tests pass strings straight to the conversion functions;
 * ReadAtTheCall changes the real environment and reads through the typed accessors. The last ones
 * walk kSwitches, compare it with README.md and search the program's folders for stray reads.
 * Those two need the source tree at QUARL_SOURCE_DIR when the test runs.
 */
#include "platform/env/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace quarl::env;

// A file that cannot be opened reads as empty, so a missing README fails at the search for its
// heading.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EnvSwitches, FlagReadings) {
    // The first character decides in these cases. set accepts whatever is not null, even an empty
    // string; on wants a first character other than 0; first_one wants a 1 there. So "01" is off
    // for both of the latter, "10" is on for both, and " 1" is on but not first_one.
    struct Case {
        const char* value;  // null: unset
        bool set, on, first_one;
    } cases[] = {
        {nullptr, false, false, false}, {"", true, false, false},  {"0", true, false, false},
        {"01", true, false, false},     {"1", true, true, true},   {"10", true, true, true},
        {"yes", true, true, false},     {" 1", true, true, false},
    };
    for (const Case& c : cases) {
        const char* shown = c.value ? c.value : "(unset)";
        EXPECT_EQ(flag_value(Reading::set, c.value), c.set) << shown;
        EXPECT_EQ(flag_value(Reading::on, c.value), c.on) << shown;
        EXPECT_EQ(flag_value(Reading::first_one, c.value), c.first_one) << shown;
    }
}

// The prefix picks the base: "0x10" is 16 and "010" is octal, so 8. Unset gives no value, while
// text without digits gives 0, so a caller can tell a missing variable from a zero but not junk
// from a zero.
TEST(EnvSwitches, NumbersAreBaseZero) {
    EXPECT_EQ(number_value(nullptr), std::nullopt);
    EXPECT_EQ(number_value("0x10"), 16u);
    EXPECT_EQ(number_value("010"), 8u);
    EXPECT_EQ(number_value("300"), 300u);
    EXPECT_EQ(number_value("junk"), 0u);
    EXPECT_EQ(number_value(""), 0u);
}

TEST(EnvSwitches, MillisecondsBecomeNanoseconds) {
    struct Case {
        const char* text;  // null: unset
        std::optional<std::int64_t> want;
    };
    // The factor is 1,000,000, so "2.5" gives 2500000, and "0.0000001" is a tenth of a nanosecond
    // and drops to 0. Values that no 64-bit count can hold, such as 1e300, nan and inf, give no
    // value rather than a wrapped number.
    const Case cases[] = {
        {nullptr, std::nullopt}, {"3", 3000000},        {"2.5", 2500000},        {"-1", -1000000}, {"junk", 0},
        {"nan", std::nullopt},   {"inf", std::nullopt}, {"1e300", std::nullopt}, {"0.0000001", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(nanoseconds_value(c.text), c.want) << (c.text ? c.text : "(unset)");
}

// The reader looks the variable up at each call; callers that read a switch
// once keep the value themselves.
TEST(EnvSwitches, ReadAtTheCall) {
    const char* name = info(Switch::stop_unmapped_after).name;
    // The variable may be set in the environment the tests were started from.
    unsetenv(name);
    EXPECT_EQ(number<Switch::stop_unmapped_after>(), std::nullopt);
    setenv(name, "0x20", 1);
    EXPECT_EQ(number<Switch::stop_unmapped_after>(), 0x20u);
    unsetenv(name);

    // The name is spelled out here, unlike above, so renaming this variable in the table fails the
    // test.
    setenv("ZVT_REWIND", "1", 1);
    EXPECT_TRUE(flag<Switch::rewind>());
    setenv("ZVT_REWIND", "0", 1);
    EXPECT_FALSE(flag<Switch::rewind>());
    // The environment belongs to the whole process; a value left behind would reach the tests that
    // run later.
    unsetenv("ZVT_REWIND");
}

TEST(EnvSwitches, TableIsWellFormed) {
    std::set<std::string> names;
    for (const SwitchInfo& s : kSwitches) {
        const std::string name = s.name;
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_TRUE(name.rfind("QUARL_", 0) == 0 || name.rfind("ZVT_", 0) == 0 || name.rfind("TORVANE_", 0) == 0)
            << name;
        EXPECT_NE(std::string(s.meaning), "") << name;
        EXPECT_NE(std::string(s.unset), "") << name;
        EXPECT_EQ(std::string(s.meaning).find('|'), std::string::npos) << name << " would split its table row";
    }
}

// The README's list of switches is the table's: a switch added, renamed or
// reworded in one and not the other fails here, with the text to paste.
TEST(EnvSwitches, ReadmeListsTheTable) {
    const std::string readme = read_file(std::filesystem::path(QUARL_SOURCE_DIR) / "README.md");
    const std::string heading = "## Environment switches\n";
    const std::size_t begin = readme.find(heading);
    ASSERT_NE(begin, std::string::npos) << "README.md has no section " << heading;
    std::size_t end = readme.find("\n## ", begin + heading.size());
    // The section ends before the next second-level heading, and the added 1 keeps the newline
    // that precedes it. A "### " heading does not match and stays inside. Without a following
    // heading the section runs to the end of the file.
    end = end == std::string::npos ? readme.size() : end + 1;
    EXPECT_EQ(readme.substr(begin, end - begin), readme_section()) << "README.md's section should read:\n"
                                                                   << readme_section();
}

// Every switch goes through the reader, so the table stays complete. The
// per-user folders read the system's own variables (HOME, APPDATA, XDG_*).
TEST(EnvSwitches, NoOtherGetenvInTheProgram) {
    const std::filesystem::path root = QUARL_SOURCE_DIR;
    const std::set<std::string> allowed = {"platform/env/switches.cpp", "platform/user_files.cpp"};
    // The tests folder is left out: this file itself contains the text searched for. A listed
    // folder that does not exist makes the iterator throw, which fails the test.
    for (const char* top : {"runtime", "translated", "platform", "host", "render", "port"}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(root / top)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
            // generic_string uses forward slashes on each platform, as the allowed names do.
            const std::string rel = std::filesystem::relative(e.path(), root).generic_string();
            if (allowed.count(rel)) continue;
            // This is a plain text search, so a mention in a comment counts as well; setenv( and
            // unsetenv( do not match.
            EXPECT_EQ(read_file(e.path()).find("getenv("), std::string::npos)
                << rel << " reads the environment itself; add the switch to platform/env/switches.h";
        }
    }
}

}  // namespace
