// The crash handler in a child process: the lines on standard error, the
// signal the process dies by, and the dump file read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/diagnostics/crash_handler.h"
#include "platform/crash_dump.h"
#include "tests/platform/addr2line.h"
#include "tests/run_program.h"

namespace {

using namespace quarl;
namespace fs = std::filesystem;

// Starts a crashing program as a child in a folder of the test's own and holds its traces against
// each other: exception code, fault address, module and time must agree between the printed report
// and the parsed dump. The fixture class makes and removes that folder, and its run methods hand
// back a Crash record that the tests search with regular expressions. The last test starts no
// child and calls the mapping from signals to exception codes directly.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Crash {
    int signal = 0;  // 0: did not die by a signal
    std::string err;
    // Whole seconds read just before and just after the child ran; the time in the dump's name
    // must lie between them.
    unsigned long long t0 = 0, t1 = 0;
};

class CrashHandler : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders. SetUp still clears the folder, as an earlier run may have had the same
        // id.
        dir = fs::temp_directory_path() / ("quarl_crash_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "dumps");
    }
    void TearDown() override { fs::remove_all(dir); }

    // The child runs in the test's folder, without core files; env holds
    // NAME=value entries to set, unset names to remove.
    Crash run(const std::string& program, const std::string& mode, std::vector<std::string> env,
              std::vector<std::string> unset = {}) {
        test_support::RunOptions options;
        options.dir = dir;
        options.set_env = std::move(env);
        options.unset_env = std::move(unset);
        options.limits = {{RLIMIT_CORE, 0}};
        Crash c;
        c.t0 = static_cast<unsigned long long>(std::time(nullptr));
        const test_support::RunResult r = test_support::run_program({program, mode}, options);
        c.t1 = static_cast<unsigned long long>(std::time(nullptr));
        c.signal = r.signal;
        c.err = r.err;
        return c;
    }
    Crash run_fixture(const std::string& mode, std::vector<std::string> env = {}) {
        env.push_back("QUARL_CRASH_DIR=" + (dir / "dumps").string());
        return run(QUARL_CRASH_FIXTURE, mode, std::move(env));
    }

    fs::path dir;
};

unsigned count_of(const std::string& text, const std::string& what) {
    unsigned n = 0;
    // Moving on by one character, not by the length of the match, counts overlapping matches too:
    // "aa" is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct CrashCase {
    const char* mode;
    int signal;
    const char* code;
    const char* clause;    // after "on thread N"
    const char* function;  // where the fault is; empty: not checked
};

TEST_F(CrashHandler, ReportsOnceWithModuleFramesAndADump) {
    // The signal alone does not tell these cases apart: an uncaught exception ends in SIGABRT like
    // abort, and an overflow in SIGSEGV like a null read. The code in the report has to make the
    // difference.
    const CrashCase cases[] = {
        {"read", SIGSEGV, "C0000005", ", read of 0000000000000000", "crash_read_null"},
        {"write", SIGSEGV, "C0000005", ", write of 0000000000000000", "crash_write_null"},
        {"abort", SIGABRT, "40000015", "", ""},
        {"throw", SIGABRT, "E06D7363", "", ""},
        {"overflow", SIGSEGV, "C00000FD", "", "recurse"},
        {"thread-overflow", SIGSEGV, "C00000FD", "", "recurse"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.mode);
        // The check below wants exactly one dump, so the one from the previous case has to go
        // first.
        for (const auto& e : fs::directory_iterator(dir / "dumps")) fs::remove(e.path());
        const Crash r = run_fixture(c.mode);
        EXPECT_EQ(r.signal, c.signal) << r.err;
        std::smatch m;
        // The groups are the fault address, the module's path and the offset in that module. The
        // clause is pasted in as a pattern and followed by the line end, so an empty one also
        // demands that nothing follows the thread number.
        const std::regex first(std::string("\ncrash: exception 0x") + c.code +
                               " at ([0-9A-F]{16}) \\((.+) \\+ 0x([0-9a-f]+)\\) on thread [0-9]+" + c.clause + "\n");
        ASSERT_TRUE(std::regex_search(r.err, m, first)) << r.err;
        // The search would accept a match anywhere; position 0 means nothing was printed before
        // the report, not even a message of the C++ runtime about the uncaught exception.
        EXPECT_EQ(m.position(0), 0);
        EXPECT_EQ(count_of(r.err, "crash: exception"), 1u);
        if (*c.function) {
            EXPECT_EQ(m[2], std::string(QUARL_CRASH_FIXTURE));
            const std::string name = test::addr2line_function(m[2], std::stoull(m[3], nullptr, 16));
            // An empty name is let pass, so the function is compared only where the offset could
            // be resolved.
            if (!name.empty()) {
                EXPECT_NE(name.find(c.function), std::string::npos) << name;
            }
        }
        // Converted here because matching the dump's name below overwrites m.
        const unsigned long long pc = std::stoull(m[1], nullptr, 16);

        const unsigned frames = count_of(r.err, "  host frame ");
        EXPECT_GE(frames, 3u);
        EXPECT_LE(frames, 32u);
        EXPECT_NE(r.err.find("  host frame 0: "), std::string::npos);
        // The leading ": " limits the count to frame lines; in the first line the module follows a
        // bracket.
        EXPECT_GE(count_of(r.err, std::string(": ") + QUARL_CRASH_FIXTURE + " + 0x"), 1u);

        // The dump, named by the time, and the last line names it.
        std::vector<fs::path> dumps;
        for (const auto& e : fs::directory_iterator(dir / "dumps")) dumps.push_back(e.path());
        ASSERT_EQ(dumps.size(), 1u);
        const std::string name = dumps[0].filename().string();
        ASSERT_TRUE(std::regex_match(name, m, std::regex("crash-([0-9]+)\\.dmp")));
        const unsigned long long t = std::stoull(m[1]);
        // Both bounds are inclusive because the clock counts whole seconds: a child that starts
        // and dies within one second gives t0 == t == t1.
        EXPECT_GE(t, r.t0);
        EXPECT_LE(t, r.t1);
        const std::string written = "crash: minidump written to " + (dir / "dumps").string() + "/" + name + "\n";
        EXPECT_EQ(count_of(r.err, "crash: minidump"), 1u);
        // The size test keeps the subtraction from wrapping below zero, which would make substr
        // throw. Output that is too short is compared whole and shown in the failure.
        EXPECT_EQ(r.err.size() >= written.size() ? r.err.substr(r.err.size() - written.size()) : r.err, written);
        // The dump carries memory of the process, so exactly mode 0600 is demanded.
        EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        const auto read = platform::read_crash_dump(dumps[0]);
        ASSERT_TRUE(read) << read.error().message;
        const platform::CrashDump& d = *read;
        EXPECT_EQ(d.time, t);
        ASSERT_TRUE(d.has_exception);
        EXPECT_EQ(d.exception.signal, c.signal);
        EXPECT_EQ(d.exception.code, std::stoul(c.code, nullptr, 16));
        EXPECT_EQ(d.exception.pc, pc);
        ASSERT_TRUE(d.has_context);
        EXPECT_EQ(d.gregs[REG_RIP], pc);
        // The report in the dump is what standard error got, up to its last line.
        EXPECT_EQ(d.text, r.err.substr(0, r.err.size() - written.size()));
        EXPECT_FALSE(d.memory.empty());
        EXPECT_GE(d.threads.size(), 1u);
        EXPECT_FALSE(d.modules.empty());
    }
}

TEST_F(CrashHandler, TheEnvironmentStaysOutOfTheDump) {
    // On Linux the environment strings lie at the top of the main thread's stack, so a dump that
    // copied that stack to its very end would contain this value.
    const std::string secret = "quarl-secret-6b1f0a";
    const Crash r = run_fixture("read", {"QUARL_TEST_SECRET=" + secret});
    ASSERT_EQ(r.signal, SIGSEGV) << r.err;
    for (const auto& e : fs::directory_iterator(dir / "dumps"))
        EXPECT_EQ(read_text(e.path()).find(secret), std::string::npos);
}

TEST_F(CrashHandler, PerUserFolderWhenTheCrashFolderIsEmptyOrUnset) {
    // The first round sets the variable to an empty value, the second leaves it unset; both must
    // lead to the same folder.
    for (const char* crash_dir : {"QUARL_CRASH_DIR=", ""}) {
        SCOPED_TRACE(crash_dir);
        // The home folder starts empty in each round, so the folders below it have to be created
        // during the crash.
        fs::remove_all(dir / "home");
        fs::create_directories(dir / "home");
        std::vector<std::string> env = {"HOME=" + (dir / "home").string()};
        if (*crash_dir) env.push_back(crash_dir);
        // The other names are removed so that values from the tester's own environment cannot move
        // the folder away from HOME.
        const Crash r = run(QUARL_CRASH_FIXTURE, "read", env, {"QUARL_CRASH_DIR", "XDG_DATA_HOME", "APPDATA"});
        ASSERT_EQ(r.signal, SIGSEGV) << r.err;
        const fs::path folder = dir / "home" / ".local/share/quarlon/quarlon";
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex("crash: minidump written to (.*)\n"))) << r.err;
        EXPECT_EQ(fs::path(m[1].str()).parent_path(), folder);
        EXPECT_TRUE(fs::exists(m[1].str()));
    }
}

TEST_F(CrashHandler, APlantedLinkIsNotFollowed) {
    // Links under every name the next seconds can give.
    const fs::path victim = dir / "victim";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the child starts.
    std::ofstream(victim) << "keep";
    const auto now = static_cast<unsigned long long>(std::time(nullptr));
    // Five names, from now to now + 4: with now = 100 these are crash-100.dmp to crash-104.dmp.
    // The child has to crash within that time to meet a link.
    for (unsigned long long t = now; t < now + 5; ++t)
        fs::create_symlink(victim, dir / "dumps" / ("crash-" + std::to_string(t) + ".dmp"));
    const Crash r = run_fixture("read");
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_EQ(read_text(victim), "keep");
    // A dump that cannot be created must cost neither the report nor the signal.
    EXPECT_NE(r.err.find("crash: exception 0xC0000005"), std::string::npos);
    EXPECT_NE(r.err.find("crash: minidump not written: cannot create " + (dir / "dumps").string() + "/crash-"),
              std::string::npos)
        << r.err;
}

TEST_F(CrashHandler, TheProgramsSelfTest) {
    // Even with --help the variable must make the program die by a null write. The dump folder is
    // passed by hand because run_fixture starts only the fixture.
    const Crash r = run(QUARL_PROGRAM, "--help", {"QUARL_CRASH_TEST=1", "QUARL_CRASH_DIR=" + (dir / "dumps").string()});
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_NE(r.err.find(", write of 0000000000000000\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("crash: minidump written to "), std::string::npos) << r.err;
}

// The two flags change the code for the same signal: the third argument turns SIGSEGV from
// C0000005 into C00000FD, the fourth turns SIGABRT from 40000015 into E06D7363. These are the
// codes the child test expects for overflow and throw.
TEST(CrashCode, SignalsToExceptionCodes) {
    using host::crash_code;
    EXPECT_EQ(crash_code(SIGSEGV, SEGV_MAPERR, false, false), 0xC0000005u);
    EXPECT_EQ(crash_code(SIGSEGV, SEGV_MAPERR, true, false), 0xC00000FDu);
    EXPECT_EQ(crash_code(SIGBUS, BUS_ADRERR, false, false), 0xC0000006u);
    EXPECT_EQ(crash_code(SIGILL, ILL_ILLOPC, false, false), 0xC000001Du);
    EXPECT_EQ(crash_code(SIGFPE, FPE_INTDIV, false, false), 0xC0000094u);
    EXPECT_EQ(crash_code(SIGFPE, FPE_INTOVF, false, false), 0xC0000095u);
    EXPECT_EQ(crash_code(SIGFPE, FPE_FLTINV, false, false), 0xC0000090u);
    EXPECT_EQ(crash_code(SIGABRT, SI_TKILL, false, false), 0x40000015u);
    EXPECT_EQ(crash_code(SIGABRT, SI_TKILL, false, true), 0xE06D7363u);
}

}  // namespace
