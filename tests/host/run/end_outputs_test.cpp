// The end-of-run writers' refusals: --dump ranges bound by the area they
// name, and output files that fail part-way.
#include "host/run/end_outputs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "runtime/mem/mmio.h"
#include "runtime/mem/vl_memory.h"

namespace {

using namespace quarl;
namespace fs = std::filesystem;

// Runs the writers directly against tables of cases, with memory streams in place of standard
// output and error so that their wording can be compared. The dump tests give range strings to
// check_dump() and print_dump() over a bare memory with one register block mapped into it. The
// output test makes writes fail by lowering the process's file size limit through Room, then
// compares the reported fate with what is on disk. Tests that write files use a folder named after
// the process id and clear it before and after. In this table, address and length count only for
// accepted ranges and the error only for refused ones.
struct DumpCase {
    const char* range;
    bool fits;
    u32 address, length;  // when it fits
    const char* error;    // the start of the refusal's text
};

TEST(DumpRange, BoundByTheAreaItNames) {
    mem::VlMemory memory;
    // The 64 registers of four bytes fill the 0x100 bytes mapped below, whose end address is
    // exclusive. The second mapping shows only the first 0x44 bytes of the same block, so its
    // limit comes from the mapping and not from the block.
    mem::RegisterFile block(0x005F6800, 64);
    memory.map_physical(0x005F6800, 0x005F6900, &block);
    memory.map_p4(0xFFA00000, 0xFFA00044, &block);
    // Limits are tried from both sides: 0x1000000 bytes from the start of main RAM fit, one more
    // does not. The huge lengths guard the arithmetic: 0x8C000000 plus 2^64 - 1 wraps to
    // 0x8BFFFFFF, an end below the start, and 0x100000000 cut to 32 bits would pass as a length of
    // zero.
    const DumpCase cases[] = {
        {"0x8C010000:100", true, 0x8C010000, 100, ""},
        {"16", true, 16, 16, ""},  // one number: the address and the length
        {"0x8C000000:0", true, 0x8C000000, 0, ""},
        {"0x8C000000:0x1000000", true, 0x8C000000, 0x1000000, ""},
        {"0x0C800000:0x800000", true, 0x0C800000, 0x800000, ""},  // main RAM by another segment
        {"0xA5000000:0x800000", true, 0xA5000000, 0x800000, ""},
        {"0x00800000:0x200000", true, 0x00800000, 0x200000, ""},
        {"0x005F6800:0x100", true, 0x005F6800, 0x100, ""},
        {"0xA05F68FC:4", true, 0xA05F68FC, 4, ""},
        {"0xFFA00000:0x44", true, 0xFFA00000, 0x44, ""},
        // Numbers are read whole.
        {"-1", false, 0, 0, "--dump -1 requires ADDR or ADDR:LEN, whole numbers"},
        {"0x8C000000:-1", false, 0, 0, "--dump 0x8C000000:-1 requires ADDR or ADDR:LEN, whole numbers"},
        {"0x8C000000:1e3", false, 0, 0, "--dump 0x8C000000:1e3 requires ADDR or ADDR:LEN, whole numbers"},
        {" 0x8C000000:4", false, 0, 0, "--dump  0x8C000000:4 requires ADDR or ADDR:LEN, whole numbers"},
        {"0x8C000000:", false, 0, 0, "--dump 0x8C000000: requires ADDR or ADDR:LEN, whole numbers"},
        {"0x8C000000:0xFFFFFFFFFFFFFFFF", false, 0, 0,
         "--dump 0x8C000000:0xFFFFFFFFFFFFFFFF: 18446744073709551615 bytes from 0x8c000000 run past"},
        {"0x8C000000:0x100000000", false, 0, 0, "--dump 0x8C000000:0x100000000: 4294967296 bytes from"},
        {"0x8C000000:0x1000001", false, 0, 0,
         "--dump 0x8C000000:0x1000001: 16777217 bytes from 0x8c000000 run past the end of main RAM "
         "(0x8c000000..0x8cffffff); at most 16777216 fit"},
        // The listing reads the last word whole.
        {"0x8CFFFFFE:2", false, 0, 0, "--dump 0x8CFFFFFE:2: 2 bytes from 0x8cfffffe run past the end of main RAM"},
        {"0x00900000:0x200000", false, 0, 0,
         "--dump 0x00900000:0x200000: 2097152 bytes from 0x00900000 run past "
         "the end of sound RAM (0x00800000..0x009fffff)"},
        {"0x005F6800:0x104", false, 0, 0,
         "--dump 0x005F6800:0x104: 260 bytes from 0x005f6800 run past the end of a "
         "register block (0x005f6800..0x005f68ff)"},
        {"0xFFFFFFFC:8", false, 0, 0, "--dump 0xFFFFFFFC:8: nothing is mapped at 0xfffffffc"},
        {"0x00500000:4", false, 0, 0, "--dump 0x00500000:4: nothing is mapped at 0x00500000"},
        {"0x100000000:4", false, 0, 0, "--dump 0x100000000:4: the address 0x100000000 is not a 32-bit guest address"},
    };
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.range);
        const auto r = host::check_dump(memory, c.range);
        // A wrong verdict must stop the test here, because the lines below read either the value
        // or the error, and only one of them exists.
        ASSERT_EQ(r.has_value(), c.fits) << (r ? "" : r.error().message);
        if (c.fits) {
            EXPECT_EQ(r->address, c.address);
            EXPECT_EQ(r->length, c.length);
        } else {
            // rfind() with position 0 matches only at the very start, so this is a prefix test and
            // the table may leave out the rest of a long message.
            EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
        }
    }
}

TEST(DumpRange, ARefusedRangePrintsNothing) {
    mem::VlMemory memory;
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0, err_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    FILE* err = open_memstream(&err_text, &err_size);
    // The refused range goes first on the same stream as a good one, so anything it printed would
    // show up ahead of the good listing.
    EXPECT_FALSE(host::print_dump(out, memory, "0x100000000", err));
    // The length is decimal: 20 bytes are five words, four on the first line and one on the
    // second. A new memory reads as zeros.
    EXPECT_TRUE(host::print_dump(out, memory, "0x8C000000:20", err));
    // A memory stream's text pointer and size are valid only after a flush or close, so both are
    // closed before the comparison; the buffers then belong to the caller.
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(std::string(out_text), "8c000000: 00000000 00000000 00000000 00000000\n8c000010: 00000000\n");
    EXPECT_EQ(std::string(err_text), "--dump 0x100000000: the address 0x100000000 is not a 32-bit guest address\n");
    std::free(out_text);
    std::free(err_text);
}

// Files of at most `bytes` bytes for as long as it lives, as on a disk that
// is full after that many; the limit's signal is ignored meanwhile.
class Room {
public:
    // The signal is ignored before the limit drops, since SIGXFSZ ends the process by default.
    // Ignored, it lets the write fail with "File too large" instead. Only the soft limit is
    // lowered; the hard one stays, so the old value can be put back without privileges.
    explicit Room(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~Room() {
        // Undone in reverse order, so the signal's default action is not back while the small
        // limit still holds.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_);
    }

private:
    rlimit saved_{};
    void (*old_)(int) = nullptr;
};

// The sizes are set against a room of 4096 bytes: 1000 fit, 100000 do not. A row that is never
// finished expects ok to be false because finish_output(), which would set it, is not called.
struct FateCase {
    const char* name;
    const char* path;  // in the test's folder unless absolute
    const char* link;  // when not empty: path is a link to this file
    std::size_t bytes;
    bool finished;  // closed by finish_output (else dropped unfinished)
    bool ok;
    const char* fate;
    const char* said;  // standard error after PATH
};

TEST(OutputFile, WhatBecomesOfAFileThatFails) {
    const fs::path dir = fs::temp_directory_path() / ("quarl_outputs_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const FateCase cases[] = {
        {"fits", "a.bin", "", 1000, true, true, "kept", ""},
        {"cut short", "b.bin", "", 100000, true, false, "removed", ": File too large; the partial file was removed\n"},
        {"through a link", "c.bin", "target.bin", 100000, true, false, "emptied",
         ": File too large; the partial file was emptied\n"},
        {"a device", "/dev/full", "", 100, true, false, "kept", ": No space left on device\n"},
        {"never finished", "d.bin", "", 10, false, false, "removed", ""},
    };
    for (const FateCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path[0] == '/' ? std::string(c.path) : (dir / c.path).string();
        // The target exists before the link is made, so the output passes through the link into
        // it. After the failure the link must still stand, with its target left at size 0.
        if (*c.link) {
            std::ofstream(dir / c.link) << "old";
            fs::create_symlink(dir / c.link, path);
        }
        char* err_text = nullptr;
        std::size_t err_size = 0;
        FILE* err = open_memstream(&err_text, &err_size);
        bool ok = false;
        const char* fate = "";
        {
            // The limit covers every file the process writes, so it is kept to this block. Room is
            // declared before the file and thus destroyed after it, which leaves the limit in
            // force while the file closes.
            Room room(4096);
            std::optional<host::OutputFile> f;
            f.emplace();
            ASSERT_TRUE(host::open_output(*f, path, err));
            const std::string data(c.bytes, 'x');
            // The result is not checked, as a short write may stay in the stream's buffer
            // unnoticed. The 100 bytes for /dev/full, for example, fail only when flushed, and
            // finish_output() has to report that.
            std::fwrite(data.data(), 1, data.size(), f->get());
            if (c.finished) {
                ok = host::finish_output(*f, err);
                fate = f->fate();
            } else {
                // Destroying the file without finishing it is the case under test. The object is
                // gone afterwards, so its fate is read from the disk.
                f.reset();
                fate = fs::exists(path) ? "kept" : "removed";
            }
        }
        std::fclose(err);
        EXPECT_EQ(ok, c.ok);
        EXPECT_STREQ(fate, c.fate);
        EXPECT_EQ(std::string(err_text), *c.said ? "cannot write " + path + c.said : "");
        std::free(err_text);
        if (std::string(c.fate) == "removed") {
            // symlink_status() does not follow links, so a dangling link left at the path would be
            // noticed as well.
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        }
        if (std::string(c.fate) == "emptied") {
            EXPECT_TRUE(fs::is_symlink(path));
            EXPECT_EQ(fs::file_size(dir / c.link), 0u);
        }
        if (c.ok) {
            EXPECT_EQ(fs::file_size(path), c.bytes);
        }
    }
    EXPECT_TRUE(fs::exists("/dev/full"));
    fs::remove_all(dir);
}

// The suggestion file says there is nothing to add only when the run met
// no untranslated call target; with targets it could not place it says so.
TEST(Suggestions, NothingToAddOnlyWithoutUntranslatedTargets) {
    const fs::path dir = fs::temp_directory_path() / ("quarl_suggest_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        std::size_t untranslated;
        const char* file;  // after the first line
        const char* said;
    };
    // The file's wording changes between one target and several, while the printed line has a
    // single form for both.
    const Case cases[] = {
        {0, "# Nothing to add: every call target this run reached was already translated.\n", "nothing to add"},
        {1,
         "# Nothing this run can suggest for the 1 untranslated call target it reached: it is\n"
         "# neither in the image nor copies of its code. The report lists it.\n",
         "nothing it can suggest for the untranslated call targets the report lists"},
        {3,
         "# Nothing this run can suggest for the 3 untranslated call targets it reached: they are\n"
         "# neither in the image nor copies of its code. The report lists them.\n",
         "nothing it can suggest for the untranslated call targets the report lists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.untranslated);
        // Every case writes the same path and the whole text is compared, so the file must be
        // replaced each time, not added to.
        const std::string path = (dir / "s.toml").string();
        char* out_text = nullptr;
        std::size_t out_size = 0;
        FILE* out = open_memstream(&out_text, &out_size);
        ASSERT_TRUE(host::write_suggestions(path, "quarl", "fault", "", "", c.untranslated, out, stderr));
        std::fclose(out);
        std::ifstream in(path);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, std::string("# Suggested by quarl from a run that stopped: fault.\n") + c.file);
        EXPECT_EQ(std::string(out_text), "wrote " + path + ": " + c.said + "\n");
        std::free(out_text);
    }
    fs::remove_all(dir);
}

}  // namespace
