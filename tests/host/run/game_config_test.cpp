/*
 * Checks how the text of a game file turns into a GameConfig record or into one exact error
 * message. Texts are built from two valid fragments plus the lines under test, then go through
 * small helpers that return an empty string on success and the message on failure. Parsing from a
 * string takes the base folder as an argument, while loading from disk takes it from the file's
 * own path. Error line numbers are compared with those of Python's tomllib, so that test needs
 * python3 with that module.
 */
#include "host/run/game_config.h"
#include "tests/temp_dir.h"
#include "tests/run_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using quarl::GameConfig;

// Together with kBinary this is enough for a text to be accepted. TOML gives a key to the last
// table header above it, so the order of joining matters: text appended directly after kGame lands
// in [game], text after kBinary lands in [binary], and a top-level key has to stand in front of
// both.
const std::string kGame = "[game]\nid = \"zvt\"\ntitle = \"T\"\n";
const std::string kBinary = "[binary]\npath = \"1ST_READ.BIN\"\nload_address = 0x8C010000\nentry = 0x8C010000\n";

// An empty result means the text was accepted. The base folder plays no part in the messages
// tested this way.
std::string parse_error(const std::string& text) {
    const auto parsed = GameConfig::parse(text, "base");
    return parsed ? "" : parsed.error().message;
}

// Reads into `c` as the entry does: the record changes only on success.
// Empty, or why it failed.
std::string parse_into(GameConfig& c, const std::string& text, const std::filesystem::path& base) {
    auto parsed = GameConfig::parse(text, base);
    if (!parsed) return parsed.error().message;
    // Reached only after the error check, and it replaces the whole record, so fields the new text
    // does not mention fall back to their defaults instead of keeping earlier values.
    c = std::move(parsed).value();
    return "";
}
// Takes no base folder: the loader derives it from the path of the file.
std::string load_into(GameConfig& c, const std::filesystem::path& file) {
    auto loaded = GameConfig::load(file);
    if (!loaded) return loaded.error().message;
    c = std::move(loaded).value();
    return "";
}

TEST(GameConfig, Messages) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Holds the path but neither address, so each case can leave out or spoil one address key
    // without defining it twice, which TOML forbids.
    const std::string bin_head = "[binary]\npath = \"b\"\n";
    // Where a text has two faults, the expected message fixes which check comes first: the id "z
    // v" beside image = 5 reports the image. Conversions show too: 2348875776.0 is 0x8C010000 and
    // passes, the same number with .5 does not, and true counts as 1, so it fails as odd and not
    // as a wrong type. The link address 0xAC010000 is accepted for 0x8C010000 because the two
    // differ only in the top three bits, whereas 0x8C020000 differs below them.
    const std::vector<Case> cases = {
        {"[game]\nid = \"zvt\"\n", "game.title is required"},
        {"[game]\ntitle = \"T\"\n", "game.id is required"},
        {"game = 3\n", "game.id is required"},
        {kGame + "region = 1\n" + kBinary, "game.region must be a string"},
        {"[game]\nid = \"z v\"\ntitle = \"T\"\n[disc]\nimage = 5\n", "disc.image must be a string"},
        {"[game]\nid = \"z v\"\ntitle = \"T\"\n", "game.id must be [A-Za-z0-9_-]+"},
        {"[game]\nid = \"zvt\\u00e9\"\ntitle = \"T\"\n", "game.id must be [A-Za-z0-9_-]+"},
        {kGame, "binary.path is required"},
        {kGame + bin_head + "entry = 0\n", "binary.load_address is required"},
        {kGame + bin_head + "load_address = 0\n", "binary.entry is required"},
        {kGame + bin_head + "load_address = -1\nentry = 0\n", "binary.load_address must be an unsigned 32-bit integer"},
        {kGame + bin_head + "load_address = 0x100000000\nentry = 0\n",
         "binary.load_address must be an unsigned 32-bit integer"},
        {kGame + bin_head + "load_address = \"0\"\nentry = 0\n",
         "binary.load_address must be an unsigned 32-bit integer"},
        {kGame + bin_head + "load_address = 2348875776.5\nentry = 0\n",
         "binary.load_address must be an unsigned 32-bit integer"},
        {kGame + bin_head + "load_address = 2348875776.0\nentry = 0x8C010000\n", ""},
        {kGame + bin_head + "load_address = true\nentry = 0\n", "binary addresses must be even"},
        {kGame + bin_head + "load_address = 0x8C010000\nentry = 0x8C010001\n", "binary addresses must be even"},
        {kGame + bin_head + "load_address = 0x8C010000\nlink_address = 0xAC010000\nentry = 0\n", ""},
        {kGame + bin_head + "load_address = 0x8C010000\nlink_address = 0x8C020000\nentry = 0\n",
         "binary.load_address and binary.link_address must alias the same RAM"},
        {kBinary + "guard_address = 0x8C010000\n" + kGame,
         "binary.guard_address requires guard_value and 4-byte alignment"},
        {kBinary + "guard_address = 0x8C010002\nguard_value = 0\n" + kGame,
         "binary.guard_address requires guard_value and 4-byte alignment"},
        {kBinary + "guard_address = 0x8C010000\nguard_value = 0\n" + kGame, ""},
        {"relocations = 3\n" + kGame + kBinary, ""},
        {"relocations = [1]\n" + kGame + kBinary, "relocations entries must be tables"},
        {kGame + kBinary + "[[relocations]]\nsource = 0\ndest = 0\n", "relocations.size is required"},
        {kGame + kBinary + "[[relocations]]\nsource = 0\nsize = 4\ndest = 0\nentry = \"x\"\n",
         "relocations.entry must be an unsigned 32-bit integer"},
        {kGame + kBinary + "[[relocations]]\nsource = 0\nsize = 4\ndest = 0\nentries = 5\n",
         "relocations.entries must be an array of addresses"},
        {kGame + kBinary + "[[relocations]]\nsource = 0\nsize = 4\ndest = 0\nguard_address = 0x100\nguard_value = 1\n",
         "relocations.guard_address requires overlay, guard_value and 4-byte alignment"},
        {kGame + kBinary +
             "[[relocations]]\nsource = 0\nsize = 4\ndest = 0\nguard_address = 0x100\nguard_value = 1\noverlay = 1\n",
         ""},
        {kGame + kBinary + "[functions]\nextra = [1, \"x\"]\n",
         "functions.extra entries must be unsigned 32-bit integers"},
        {kGame + kBinary + "[functions]\nexclude = 1\n", "functions.exclude must be an array of addresses"},
        {kGame + kBinary + "[functions]\nsymbols = 1\n", "functions.symbols must be a string"},
        {"hle = 1\n" + kGame + kBinary, "hle must be a table of \"0xADDRESS\" = \"name\""},
        {"[hle]\n\"0x10 \" = \"a\"\n" + kGame + kBinary, "hle: key 0x10  must be an address and the value a name"},
        {"[hle]\n\"abc\" = \"a\"\n" + kGame + kBinary, "hle: key abc must be an address and the value a name"},
        {"[hle]\n\"\" = \"a\"\n" + kGame + kBinary, "hle: key  must be an address and the value a name"},
        {"[hooks]\n\"0x10\" = 1\n" + kGame + kBinary, "hooks: key 0x10 must be an address and the value a name"},
        {"[hooks]\n\"0x100000000\" = \"a\"\n" + kGame + kBinary,
         "hooks: key 0x100000000 must be an address and the value a name"},
        {"x = \n", "TOML parse error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string got = parse_error(c.text);
        // The rest of this message is the TOML parser's own wording, so only its start is
        // compared.
        if (c.error == "TOML parse error: ")
            EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
        else
            EXPECT_EQ(got, c.error);
    }
}

TEST(GameConfig, ValuesAndDefaults) {
    GameConfig c;
    const std::string text =
        kGame + "region = \"Europe\"\n[disc]\nimage = \"disc/game.gdi\"\nsha1_1st_read = \"ab\"\n" + kBinary +
        "[[relocations]]\nsource = 0x8C100000\nsize = 0x40\ndest = 0x8C000100\n"
        "entry = 0x8C100000\nentries = [0x8C100040]\nno_fold = true\nimage = \"/abs/r.bin\"\n"
        "[functions]\nextra = [0x8C012000, 2.0, true]\npointers = \"no\"\nsweep = 0\n"
        "symbols = \"\"\n"
        "[hle]\n\"0x8C0000E0\" = \"syscall\"\n\"16\" = \"a\"\n\"0x10\" = \"b\"\n\"010\" = \"c\"\n";
    ASSERT_EQ(parse_into(c, text, "games/zvt"), "");
    EXPECT_EQ(c.base_dir, "games/zvt");
    EXPECT_EQ(c.id, "zvt");
    EXPECT_EQ(c.region, "Europe");
    // A relative path is joined to the base folder; the absolute relocation image further down
    // stays as written.
    EXPECT_EQ(c.disc_image, std::filesystem::path("games/zvt/disc/game.gdi"));
    EXPECT_EQ(c.binary_path, std::filesystem::path("games/zvt/1ST_READ.BIN"));
    EXPECT_EQ(c.load_address, 0x8C010000u);
    EXPECT_EQ(c.link_address, 0x8C010000u);  // defaults to the load address
    ASSERT_EQ(c.relocations.size(), 1u);
    const auto& r = c.relocations[0];
    // The single entry key comes first, followed by the entries list.
    EXPECT_EQ(r.entries, (std::vector<quarl::u32>{0x8C100000, 0x8C100040}));
    EXPECT_TRUE(r.no_fold);
    EXPECT_FALSE(r.overlay);
    EXPECT_EQ(r.image, std::filesystem::path("/abs/r.bin"));
    // A whole float and a boolean are taken as integers: 2.0 gives 2 and true gives 1.
    EXPECT_EQ(c.extra, (std::vector<quarl::u32>{0x8C012000, 2, 1}));
    // Values that are not booleans are accepted here: the text "no" still leaves pointers true,
    // while 0 turns sweep off.
    EXPECT_TRUE(c.pointers);
    EXPECT_FALSE(c.sweep);
    EXPECT_FALSE(c.symbols.has_value());
    // Keys come in sorted order: "010", "0x10", "0x8C0000E0", "16"; 16 is named last.
    EXPECT_EQ(c.hle.size(), 3u);
    // A leading zero makes the key octal, so "010" is address 8. "0x10" and "16" are the same
    // address, which is why four keys leave three entries.
    EXPECT_EQ(c.hle.at(8), "c");
    EXPECT_EQ(c.hle.at(16), "a");
    EXPECT_EQ(c.hle.at(0x8C0000E0), "syscall");

    // A second parse into the same record leaves nothing of the first.
    ASSERT_EQ(parse_into(c, kGame + kBinary, ""), "");
    EXPECT_TRUE(c.relocations.empty());
    EXPECT_TRUE(c.extra.empty());
    EXPECT_TRUE(c.hle.empty());
    EXPECT_FALSE(c.disc_image.has_value());
    // True is the default, so the 0 from the first text did not survive.
    EXPECT_TRUE(c.sweep);
    EXPECT_EQ(c.binary_path, std::filesystem::path("1ST_READ.BIN"));

    // A TOML-stage failure leaves the record as it was.
    EXPECT_NE(parse_into(c, "[game\n", ""), "");
    EXPECT_EQ(c.id, "zvt");
}

TEST(GameConfig, ParseErrorLineMatchesPython) {
    // One simple error per text; python's tomllib is the independent reference.
    const std::vector<std::string> texts = {"a = 1\nb = \n", "[game]\nid = \"x\"\n\n\nkey = \"open\n", "a = 1\na = 2\n",
                                            "\n\n\n[t\n"};
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const std::string error = parse_error(t);
        // Searches from the end, so the number is taken from the last such phrase in the message.
        // The 9 below is the length of " at line ", and stoi stops at the first character that is
        // not a digit.
        const auto at = error.rfind(" at line ");
        ASSERT_NE(at, std::string::npos) << error;
        const int line = std::stoi(error.substr(at + 9));
        const quarl::test_support::TempDir scratch;
        const std::string script = scratch / "toml.py";
        const std::string input = scratch / "toml.txt";
        // The unnamed stream is closed at the end of the statement, so the text is fully on disk
        // before Python opens it. The script below is written the same way.
        std::ofstream(input) << t;
        std::ofstream(script)
            << "import sys, tomllib, re\n"
               "try:\n    tomllib.loads(open(sys.argv[1]).read())\nexcept tomllib.TOMLDecodeError as e:\n"
               "    print(re.search(r'line (\\d+)', str(e)).group(1))\n";
        const auto r = quarl::test_support::run_program({"python3", script, input});
        ASSERT_FALSE(r.out.empty()) << r.err;
        EXPECT_EQ(line, std::atoi(r.out.c_str())) << error;
    }
}

TEST(GameConfig, LoadFromFile) {
    const quarl::test_support::TempDir scratch;
    const auto dir = scratch.path;
    const auto file = dir / "g.toml";
    std::ofstream(file) << kGame << "[disc]\nimage = \"/abs/d.cue\"\n" << kBinary;
    GameConfig c;
    ASSERT_EQ(load_into(c, file), "");
    EXPECT_EQ(c.base_dir, dir);
    EXPECT_EQ(c.binary_path, dir / "1ST_READ.BIN");
    EXPECT_EQ(c.disc_image, std::filesystem::path("/abs/d.cue"));

    // Opening for output truncates the file, so the [binary] section from the first load is gone.
    std::ofstream(file) << kGame;
    // Loading puts the file's path in front of the parser's message; parsing from a string has no
    // such prefix.
    EXPECT_EQ(load_into(c, file), file.string() + ": binary.path is required");
    EXPECT_EQ(load_into(c, dir / "missing.toml"), "cannot open " + (dir / "missing.toml").string());
    // A folder reads as nothing and a FIFO without a writer blocks the open.
    const auto fifo = dir / "fifo.toml";
    // mkfifo fails if the path already exists; remove does not mind when there is nothing to
    // delete.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Both have to be turned away by their file type before a read is tried. If the loader opened
    // the FIFO first, this test would hang rather than fail.
    for (const auto& other : {dir, fifo}) {
        EXPECT_EQ(load_into(c, other), "cannot open " + other.string() + ": not a regular file");
    }

    // No folder part: paths stay relative to the current directory.
    ASSERT_EQ(parse_into(c, kGame + kBinary, std::filesystem::path("g.toml").parent_path()), "");
    // parent_path of a bare file name is empty, and joining to an empty path adds no separator, so
    // the result does not become /1ST_READ.BIN.
    EXPECT_EQ(c.binary_path, std::filesystem::path("1ST_READ.BIN"));
}

}  // namespace
