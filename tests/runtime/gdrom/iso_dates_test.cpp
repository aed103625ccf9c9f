// The disc-making programs' dates step: the same files give the same image
// whatever the clock, the files' times, the time zone and the folder, and
// the file system keeps its layout.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/gdrom/iso9660.h"
#include "tests/run_program.h"
#include "tests/runtime/gdrom/fixture_data.h"
#include "tests/runtime/gdrom/test_util.h"

namespace {

using namespace gdrom_test;
using quarl::gdrom::IsoEntry;
using quarl::test_support::run_program;
using quarl::test_support::RunOptions;
using quarl::test_support::RunResult;

// genisoimage as the disc rules run it, in time zone tz.
RunResult make_iso(const fs::path& tree, const fs::path& boot, const fs::path& iso, const std::string& tz) {
    RunOptions options;
    options.set_env = {"TZ=" + tz};
    return run_program({GDROM_GENISOIMAGE, "-quiet", "-V", "ZVTTEST", "-G", boot.string(), "-C", "0,45000", "-o",
                        iso.string(), tree.string()},
                       options);
}

RunResult fix_dates(const fs::path& iso, const std::string& lba) {
    return run_program({GDROM_MAKE_FIXTURE, "dates", iso.string(), lba});
}

// Every entry with its place, as the runtime's reader lists them.
std::vector<std::string> listing(const fs::path& iso) {
    write_text(iso.string() + ".gdi", "1\n1 45000 4 2048 " + iso.filename().string() + " 0\n");
    std::string error;
    auto disc = open_or_null(iso.string() + ".gdi", error);
    std::vector<std::string> out;
    if (!disc) return {error};
    std::vector<IsoEntry> entries;
    if (!quarl::gdrom::list_iso9660(*disc, entries)) out.push_back("unreadable");
    for (const IsoEntry& e : entries)
        out.push_back(e.path + " " + std::to_string(e.lba) + " " + std::to_string(e.size) + " " +
                      std::to_string(e.record_lba) + ":" + std::to_string(e.record_offset));
    return out;
}

TEST(IsoDates, TheSameFilesMadeAtAnotherTimeGiveTheSameImage) {
    ScratchDir dir;
    const fs::path boot = dir / "bootsect.bin";
    write_bytes(boot, fixture::pattern_bytes(32768, 1));
    // The same files in two folders, one with a space and a quote in its
    // name, with times a year apart.
    const auto now = fs::file_time_type::clock::now();
    int n = 0;
    for (const fs::path& tree : {dir / "a", dir / "b c'd"}) {
        write_bytes(tree / "1ST_READ.BIN", fixture::pattern_bytes(5000, 2));
        write_bytes(tree / "SUB/DATA.BIN", fixture::pattern_bytes(3000, 3));
        write_text(tree / "README.TXT", "readme\n");
        const auto when = now - std::chrono::hours(24 * 400 * n++);
        for (const char* f : {"1ST_READ.BIN", "SUB/DATA.BIN", "README.TXT", "SUB"}) fs::last_write_time(tree / f, when);
    }
    // A second image made 14 hours east: the volume's date is another too.
    for (auto [tree, iso, tz] : {std::tuple{"a", "a.iso", "UTC0"}, std::tuple{"b c'd", "b.iso", "EAST-14"}}) {
        const RunResult r = make_iso(dir / tree, boot, dir / iso, tz);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_NE(read_bytes(dir / "a.iso"), read_bytes(dir / "b.iso"));
    const std::vector<std::string> before = listing(dir / "a.iso");
    ASSERT_EQ(before.size(), 4u) << before[0];

    for (const char* iso : {"a.iso", "b.iso"}) {
        const RunResult r = fix_dates(dir / iso, "45000");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::vector<u8> a = read_bytes(dir / "a.iso");
    EXPECT_EQ(a, read_bytes(dir / "b.iso"));
    EXPECT_EQ(listing(dir / "a.iso"), before);
    // Once fixed, fixing again changes nothing.
    ASSERT_EQ(fix_dates(dir / "a.iso", "45000").status, 0);
    EXPECT_EQ(read_bytes(dir / "a.iso"), a);
}

struct RefusedCase {
    const char* name;
    const char* image;  // a fixture; empty: 40 sectors of zeros
    const char* lba;
    int status;
    const char* said;
};

TEST(IsoDates, ImagesThatDoNotReadAreRefusedAndLeftAsTheyAre) {
    const RefusedCase cases[] = {
        {"no file system", "", "0", 1, ": no volume descriptor at sector 16\n"},
        {"numbered from 45000, taken from 0", "gd.iso", "0", 1, ": directory at LBA 45"},
        {"numbered from 45150, taken from 45000", "c45150.iso", "45000", 1, ": no directory at LBA 45"},
        {"an LBA that is no number", "gd.iso", "45000x", 2, "dates: LBA 45000x is not a number\n"},
        {"a negative LBA", "gd.iso", "-1", 2, "dates: LBA -1 is not a number\n"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path iso = dir / "x.iso";
        if (*c.image)
            fs::copy_file(fixtures() / c.image, iso);
        else
            write_bytes(iso, std::vector<u8>(40 * 2048, 0));
        const std::vector<u8> was = read_bytes(iso);
        const RunResult r = fix_dates(iso, c.lba);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(read_bytes(iso), was);
    }
}

}  // namespace
