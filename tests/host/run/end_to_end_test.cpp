// The program as a user runs it: the front-end test program boots from a
// GD-ROM image and each run is checked by its exit status, report, serial
// output and files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/run/game_config.h"
#include "host/run/sha1.h"
#include "runtime/gdrom/iso9660.h"
#include "tests/run_program.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string toml(const char* mode) { return std::string(QUARL_FE_DISC) + "/fe_" + mode + ".toml"; }

// The words of a test's own text, split at spaces (they name no paths).
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The game file of mode, then the other arguments.
std::vector<std::string> args_for(const char* mode, const std::string& more = "") {
    std::vector<std::string> args = {"--config", toml(mode)};
    for (std::string& w : words(more)) args.push_back(std::move(w));
    return args;
}

struct Result {
    int status = -1;
    std::string out, err;
    // The line of the report that starts with prefix, without its newline.
    std::string line(const std::string& prefix) const {
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.rfind(prefix, 0) == 0) return l;
        return {};
    }
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quarl_fe_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // env: NAME=value entries for the program; wrapper: a program that runs
    // it, with its own arguments, put in front.
    Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::vector<std::string>& wrapper = {}) {
        quarl::test_support::RunOptions options;
        options.set_env = env;
        return start(args, options, wrapper);
    }

    // The same on a disk that is full after `bytes` bytes of any one file
    // the program writes: a file-size limit, whose signal the program
    // itself must ignore so that its writes fail as on a full disk. Its
    // standard output and error go through pipes, which the limit does not
    // reach.
    Result run_with_room(const std::vector<std::string>& args, unsigned long long bytes) {
        quarl::test_support::RunOptions options;
        options.limits = {{RLIMIT_FSIZE, static_cast<rlim_t>(bytes)}};
        return start(args, options);
    }

    Result start(const std::vector<std::string>& args, quarl::test_support::RunOptions& options,
                 const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> argv = wrapper;
        argv.push_back(QUARL_FE_PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        options.dir = dir;
        const quarl::test_support::RunResult r = quarl::test_support::run_program(argv, options);
        return Result{r.status, r.out, r.err};
    }

    fs::path dir;
};

constexpr const char* kMainSerial =
    "fe: hello\r\nfe: sysinfo 8c000068\r\nfe: gd-rom status 00000002, CD001\r\nfe: bye\r\n";

struct StopCase {
    const char* name;
    const char* mode;
    const char* args;
    const char* env;
    int status;
    const char* stop;
    const char* serial;
    const char* stderr_has;  // empty: standard error must be empty
};

TEST_F(Program, StopsAtEachConditionWithItsStatus) {
    const StopCase cases[] = {
        {"returns", "main", "", "", 0, "returned from the entry function", kMainSerial, ""},
        {"frame limit", "spin", "--max-frames 3", "", 0, "frame limit", "fe: spin\r\n", ""},
        {"time limit", "spin", "--max-seconds 1", "", 0, "time limit", "fe: spin\r\n", ""},
        {"script quit", "spin", "--press quit --max-frames 50", "", 0, "input script requested exit", "fe: spin\r\n",
         ""},
        {"first TA data", "ta", "--stop-on-ta --max-frames 50", "", 0, "first TA FIFO data", "fe: ta\r\n", ""},
        {"no TA data", "spin", "--stop-on-ta --max-frames 2", "", 1, "frame limit", "fe: spin\r\n", ""},
        {"unmapped stops", "unmapped", "--max-frames 50", "QUARL_STOP_ON_UNMAPPED=1", 0, "first unmapped memory access",
         "fe: unmapped\r\n", "unmapped read32 of 0xa0600000 at frame 0: pc 0x"},
        {"unmapped reported", "unmapped", "--max-frames 2", "", 0, "frame limit", "fe: unmapped\r\nfe: went on\r\n",
         "first unmapped access by frame 0 (0.000 guest s): pc 0x"},
        {"unmapped before its frame", "unmapped", "--max-frames 2",
         "QUARL_STOP_ON_UNMAPPED=1 QUARL_STOP_UNMAPPED_AFTER=5", 0, "frame limit", "fe: unmapped\r\nfe: went on\r\n",
         "  read4 0xa0600000 x1\n"},
        {"fault", "fault", "--max-frames 50", "", 1, "fault", "fe: fault\r\n", "fault: untranslated call target 0x"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(args_for(c.mode, c.args), words(c.env));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.line("stop: "), std::string("stop: ") + c.stop);
        const std::string serial = std::string(c.serial);
        EXPECT_NE(r.out.find("serial output (" + std::to_string(serial.size()) + " bytes):\n" + serial + "\n"),
                  std::string::npos)
            << r.out;
        if (*c.stderr_has)
            EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

TEST_F(Program, LimitsStopAtTheirBoundary) {
    Result r = run(args_for("spin", "--max-frames 3"));
    EXPECT_NE(r.line("guest: ").find(", 3 frames, "), std::string::npos) << r.line("guest: ");
    r = run(args_for("spin", "--max-seconds 1"));
    unsigned long long cycles = 0;
    ASSERT_EQ(std::sscanf(r.line("guest: ").c_str(), "guest: %*f s (%llu cycles)", &cycles), 1);
    EXPECT_GE(cycles, 200000000ull);
    EXPECT_LT(cycles, 200000000ull + 20000);  // within two watchdog intervals
    // quit acts at the first vertical blank, before a frame is counted.
    r = run(args_for("spin", "--press quit --max-frames 50"));
    ASSERT_EQ(std::sscanf(r.line("guest: ").c_str(), "guest: %*f s (%llu cycles)", &cycles), 1);
    EXPECT_NE(r.line("guest: ").find(", 0 frames, "), std::string::npos) << r.line("guest: ");
    EXPECT_GT(cycles, 0u);
    EXPECT_LT(cycles, 3342993u);  // one frame
    // The unmapped access that stopped the run is not in the record.
    r = run(args_for("unmapped"), {"QUARL_STOP_ON_UNMAPPED=1"});
    EXPECT_EQ(r.line("unmapped memory accesses: "), "unmapped memory accesses: 0");
    EXPECT_NE(r.err.find("  guest call chain: not available on this platform\n"), std::string::npos);
    r = run(args_for("unmapped", "--max-frames 1"));
    EXPECT_EQ(r.line("unmapped memory accesses: "), "unmapped memory accesses: 1");
}

TEST_F(Program, ServicesAndDeviceCountersInTheReport) {
    const Result r = run(args_for("main"));
    ASSERT_EQ(r.status, 0) << r.err;
    // One sysinfo call at boot, one by the program; the GD-ROM read with
    // its polls.
    const std::string calls = r.line("syscalls:");
    EXPECT_EQ(calls.rfind("syscalls: gdrom=", 0), 0u) << calls;
    EXPECT_EQ(calls.substr(calls.find(' ', 10)), " sysinfo=2") << calls;
    EXPECT_EQ(r.line("GD-ROM sectors read: "), "GD-ROM sectors read: 1");
    // The sound chip ran its sample event, which the histogram counted.
    unsigned long long samples = 0, ticks = 0;
    ASSERT_EQ(std::sscanf(r.line("AICA: ").c_str(), "AICA: arm7 held at pc 0x00000000, %llu samples", &samples), 1);
    EXPECT_GT(samples, 0u);
    ASSERT_EQ(
        std::sscanf(r.line("ARM7 pc histogram").c_str(), "ARM7 pc histogram (per sample tick): 00000000:%llu", &ticks),
        1);
    EXPECT_EQ(ticks, samples);
}

TEST_F(Program, BootFileOfAnotherReleaseIsRefused) {
    std::ifstream in(QUARL_FE_BOOT_FILE, std::ios::binary);
    const std::vector<quarl::u8> boot((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Result r = run(args_for("other"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "disc: 1ST_READ.BIN has SHA-1 " + quarl::host::sha1_hex(boot.data(), boot.size()) +
                         ", but this build was made from 0000000000000000000000000000000000000000.\nThis is a "
                         "different release or revision of the game; it cannot run here.\n");
    EXPECT_EQ(r.out, "");
}

// A boot file with a damaged sector is not another release: the run says
// which file of which image does not read.
TEST_F(Program, DamagedBootFileIsNotAnotherRelease) {
    for (const char* f : {"disc.gdi", "track01.bin", "track02.raw", "track03.bin"})
        fs::copy_file(fs::path(QUARL_FE_DISC) / f, dir / f);
    const std::string image = (dir / "disc.gdi").string();
    quarl::u64 at = 0;
    {
        auto opened = quarl::gdrom::open_disc(image);
        ASSERT_TRUE(opened) << opened.error().message;
        auto found = quarl::gdrom::find_boot_file(*opened.value(), "");
        ASSERT_TRUE(found) << found.error().message;
        at = quarl::u64{found.value().lba - 45000} * 2352 + 16 + 100;
    }
    std::fstream track(dir / "track03.bin", std::ios::in | std::ios::out | std::ios::binary);
    track.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(track.get() ^ 0x20);
    track.seekp(static_cast<std::streamoff>(at));
    track.put(byte);
    track.close();
    std::vector<std::string> args = args_for("other");
    args.insert(args.end(), {"--disc", image});
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "disc: " + image + ": cannot read 1ST_READ.BIN: a sector of it is missing or damaged\n");
}

TEST_F(Program, WriteHashIsReproducibleForOneClockSeed) {
    const std::string args = "--max-frames 4 --write-hash ";
    const Result a = run(args_for("spin", args + "a.txt --rtc-seed 1234"));
    run(args_for("spin", args + "b.txt --rtc-seed 1234"));
    run(args_for("spin", args + "c.txt --rtc-seed 99"));
    const std::string ha = read_text(dir / "a.txt"), hb = read_text(dir / "b.txt"), hc = read_text(dir / "c.txt");
    EXPECT_EQ(ha, hb);
    // The program stores what it reads from the clock, so the seed shows.
    EXPECT_NE(ha, hc);
    // Header, one line per frame 0-4 (the event that sees frame 4 writes
    // its line, then stops the run) and the last line, again at frame 4.
    std::istringstream lines(ha);
    std::vector<std::string> v;
    for (std::string l; std::getline(lines, l);) v.push_back(l);
    ASSERT_EQ(v.size(), 7u) << ha;
    EXPECT_EQ(v[0], "# frame cycles hash writes");
    for (int f = 0; f <= 4; ++f) EXPECT_EQ(v[1 + f].rfind(std::to_string(f) + " ", 0), 0u) << v[1 + f];
    EXPECT_EQ(v[6].rfind("4 ", 0), 0u);
    const std::string writes = v[6].substr(v[6].rfind(' ') + 1);
    EXPECT_NE(a.out.find("wrote a.txt: " + writes + " writes hashed\n"), std::string::npos) << a.out;
}

// The report without its host-time figures, which no two runs share; the
// game thread's line keeps its form.
std::string stable_report(const std::string& text) {
    static const std::regex game_thread("game thread: [0-9]+\\.[0-9]{3} G CPU cycles");
    std::istringstream in(text);
    std::string out;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("host: ", 0) == 0) l = "host: <masked>";
        if (std::regex_match(l, game_thread)) l = "game thread: <masked> G CPU cycles";
        out += l + "\n";
    }
    return out;
}

TEST_F(Program, ReportMatchesItsGoldenCopy) {
    const Result r = run(args_for("main", "--rtc-seed 1 --report report.txt"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = read_text(dir / "report.txt");
    ASSERT_FALSE(report.empty());
    // The file holds the text printed on standard output.
    EXPECT_NE(r.out.find(report), std::string::npos);
    const fs::path golden = fs::path(QUARL_HOST_GOLDEN) / "fe_main.report";
    if (std::getenv("QUARL_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << stable_report(report);
    EXPECT_EQ(stable_report(report), read_text(golden))
        << "regenerate with QUARL_UPDATE_GOLDEN=1 when a change of the report or the cycle counts is meant";
}

TEST_F(Program, SuggestedConfigurationParsesBack) {
    const Result r = run(args_for("fault", "--suggest-config s.toml"));
    ASSERT_EQ(r.status, 1);
    unsigned target = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "fault: untranslated call target 0x%x", &target), 1) << r.err;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", target);
    const std::string s = read_text(dir / "s.toml");
    EXPECT_EQ(s.rfind(std::string("# Suggested by ") + QUARL_FE_PROGRAM + " from a run that stopped: fault.\n", 0), 0u)
        << s;
    EXPECT_NE(s.find(std::string("extra = [") + hex + "]  # called 1 time\n"), std::string::npos) << s;
    EXPECT_NE(r.out.find("wrote s.toml: config to paste into the game's TOML, then rebuild\n"), std::string::npos);
    // The target is image code the RAM still holds.
    char line[160];
    std::snprintf(line, sizeof line, "  0x%08x: in the image, ", target);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;

    // Pasted into the game file, as the header says.
    const auto parsed = quarl::GameConfig::parse(read_text(toml("fault")) + "\n" + s, QUARL_FE_DISC);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const quarl::GameConfig& config = *parsed;
    EXPECT_EQ(config.extra, std::vector<quarl::u32>{target});
    // And valid TOML to another reader.
    const std::string py = std::string(QUARL_PYTHON);
    if (!py.empty()) {
        const auto listed = quarl::test_support::run_program(
            {py, "-c", "import sys, tomllib; print(tomllib.load(open(sys.argv[1], 'rb'))['functions']['extra'])",
             (dir / "s.toml").string()});
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, "[" + std::to_string(target) + "]\n");
    }

    // A run that met no untranslated target has nothing to add.
    const Result clean = run(args_for("main", "--suggest-config n.toml"));
    EXPECT_EQ(read_text(dir / "n.toml"),
              std::string("# Suggested by ") + QUARL_FE_PROGRAM +
                  " from a run that stopped: returned from the entry function.\n# Nothing to add: every call target "
                  "this run reached was already translated.\n");
    EXPECT_NE(clean.out.find("wrote n.toml: nothing to add\n"), std::string::npos);
}

std::vector<std::string> words_of(const std::string& text, bool skip_address) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::istringstream ls(l);
        std::string w;
        if (skip_address) ls >> w;
        while (ls >> w) words.push_back(w);
    }
    return words;
}

TEST_F(Program, DumpListsGuestMemoryAsOdDoes) {
    // The boot file's code is still in RAM at the load address at the end.
    const Result r = run(args_for("main", "--dump 0x8C010000:100"));
    ASSERT_EQ(r.status, 0);
    const auto at = r.out.find("8c010000:");
    ASSERT_NE(at, std::string::npos);
    const std::string dump = r.out.substr(at, r.out.find("serial output") - at);
    std::istringstream in(dump);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 7u) << dump;  // six lines of four words, one of one
    EXPECT_EQ(lines[6].rfind("8c010060: ", 0), 0u);
    EXPECT_EQ(words_of(lines[6], true).size(), 1u);
    const auto od =
        quarl::test_support::run_program({"od", "-A", "x", "-t", "x4", "-v", "-N", "100", QUARL_FE_BOOT_FILE});
    ASSERT_EQ(od.status, 0) << od.err;
    auto od_words = words_of(od.out, true);
    ASSERT_EQ(od_words.size(), 25u);
    EXPECT_EQ(words_of(dump, true), od_words);
}

TEST_F(Program, FlashAndWavFiles) {
    Result r = run(args_for("spin", "--max-frames 2 --dump-flash f1.bin --wav w.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string f1 = read_text(dir / "f1.bin");
    ASSERT_EQ(f1.size(), 131072u);
    // The flash the BIOS made at boot loads back unchanged.
    r = run(args_for("main", "--flash f1.bin --dump-flash f2.bin"));
    EXPECT_NE(r.out.find("flash: loaded f1.bin\n"), std::string::npos);
    EXPECT_EQ(read_text(dir / "f2.bin"), f1);
    r = run(args_for("main", "--flash w.wav"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("--flash w.wav: expected 131072 bytes, got ", 0), 0u) << r.err;

    const std::string wav = read_text(dir / "w.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    auto u32_at = [&wav](std::size_t at) {
        quarl::u32 v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<quarl::u8>(wav[at + static_cast<std::size_t>(i)]);
        return v;
    };
    const quarl::u32 data = u32_at(40);
    EXPECT_EQ(data, wav.size() - 44);
    EXPECT_EQ(u32_at(4), data + 36);
    EXPECT_EQ(u32_at(24), 44100u);
    EXPECT_EQ(data % 4, 0u);
}

// The largest resident size a run of the program reached, in KiB; -1 when
// it failed.
[[maybe_unused]] long peak_kib(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUARL_FE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const quarl::test_support::RunResult r = quarl::test_support::run_program(argv);
    return r.status == 0 ? r.max_rss_kib : -1;
}

TEST_F(Program, CpuSamplesGoToTheirFileOrKeepWhatIsPrinted) {
    const std::string args = "--max-frames 2 --sample 50000";
    const Result to_file = run(args_for("spin", args + " --sample-file s.txt"));
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    const Result printed = run(args_for("spin", args));
    ASSERT_EQ(printed.status, 0) << printed.err;
    // Every sample is in the file, and standard output lists the first 40
    // and the last 24 of the same samples.
    std::vector<std::string> file_lines, listed;
    std::istringstream file(read_text(dir / "s.txt"));
    for (std::string l; std::getline(file, l);) file_lines.push_back(l);
    ASSERT_GT(file_lines.size(), 64u);  // two frames, a sample every 50,000 cycles
    std::istringstream out(printed.out);
    for (std::string l; std::getline(out, l);) {
        unsigned long long cycles = 0;
        unsigned pc = 0, r15 = 0, r10 = 0, sr = 0, pr = 0;
        char text[128];
        if (std::sscanf(l.c_str(), "  %llu pc %x r15 %x r10 %x sr %x pr %x", &cycles, &pc, &r15, &r10, &sr, &pr) != 6)
            continue;
        std::snprintf(text, sizeof text, "%llu %08x %08x %08x %08x %08x", cycles, pc, r15, r10, sr, pr);
        listed.push_back(text);
    }
    std::vector<std::string> expected(file_lines.begin(), file_lines.begin() + 40);
    expected.insert(expected.end(), file_lines.end() - 24, file_lines.end());
    EXPECT_EQ(listed, expected);
    EXPECT_NE(printed.out.find("samples (first 40):\n"), std::string::npos);
    EXPECT_NE(printed.out.find("samples (last 24):\n"), std::string::npos);

    // A sample every 20 cycles over 12 frames is two million: they may
    // not stay in memory. Not under the address checker, whose own
    // allocator makes resident sizes another matter and whose build takes
    // the run many times as long.
#if !defined(__SANITIZE_ADDRESS__)
    std::vector<std::string> a = args_for("spin", "--max-frames 12");
    const long alone = peak_kib(a);
    a.insert(a.end(), {"--sample", "20"});
    const long sampled = peak_kib(a);
    ASSERT_GT(alone, 0);
    ASSERT_GT(sampled, 0);
    EXPECT_LT(sampled, alone + 24 * 1024) << "KiB without samples: " << alone;
#endif
}

TEST_F(Program, MemoryCardLinesFollowWhatBecameOfTheCard) {
    const std::vector<std::string> args = args_for("main", "--kvx card.bin");
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("memory card card.bin: created, formatted and empty\n"), std::string::npos) << r.out;
    r = run(args);
    EXPECT_NE(r.out.find("memory card card.bin: formatted\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // Held by another program (flock holds the lock while the run goes
    // on): the run goes on without it, and nothing says it was loaded.
    r = run(args, {}, {"flock", "-o", "card.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("memory card card.bin:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "memory card card.bin: in use by another program: this run goes on without a memory card\n");
    // A card the user names and cannot have still ends the run.
    r = run(args_for("main", "--kvx no/such/card.bin"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cannot create a memory card at no/such/card.bin\n");
}

struct OutputCase {
    const char* name;
    const char* mode;
    const char* args;
    const char* file;         // the output that cannot be written whole
    unsigned long long room;  // bytes a file may hold; 0: no limit
    const char* said;         // on standard error
    bool stays;               // the path still exists afterwards
};

TEST_F(Program, OutputsThatCannotBeWrittenWholeAreReportedAndFailTheRun) {
    const char* cut = ": File too large; the partial file was removed\n";
    const OutputCase cases[] = {
        {"wav", "spin", "--max-frames 30 --wav w.wav", "w.wav", 4096, cut, false},
        {"video memory", "spin", "--max-frames 2 --dump-vram v.bin", "v.bin", 4096, cut, false},
        {"sound memory", "spin", "--max-frames 2 --dump-aram a.bin", "a.bin", 4096, cut, false},
        {"flash", "spin", "--max-frames 2 --dump-flash f.bin", "f.bin", 4096, cut, false},
        {"write hash", "spin", "--max-frames 30 --write-hash h.txt", "h.txt", 512, cut, false},
        {"write log", "spin", "--max-frames 2 --write-log l.txt", "l.txt", 4096, cut, false},
        {"suggested configuration", "main", "--suggest-config s.toml", "s.toml", 64, cut, false},
        {"report", "main", "--report r.txt", "r.txt", 256, cut, false},
        {"samples", "spin", "--max-frames 2 --sample 100000 --sample-file s.txt", "s.txt", 64, cut, false},
        {"a full device", "main", "--report /dev/full", "/dev/full", 0, ": No space left on device\n", true},
        {"no such folder", "main", "--dump-aram no/such/a.bin", "no/such/a.bin", 0, ": No such file or directory\n",
         false},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> args = args_for(c.mode, c.args);
        const Result r = c.room ? run_with_room(args, c.room) : run(args);
        if (std::string(c.file) == "v.bin") {
            // The registers' file beside it goes the same way.
            EXPECT_NE(r.err.find(std::string("cannot write v.bin.regs") + cut), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir / "v.bin.regs"));
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("cannot write ") + c.file + c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(std::string("wrote ") + c.file + ":"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(std::string("wrote ") + c.file + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(fs::exists(c.file[0] == '/' ? fs::path(c.file) : dir / c.file), c.stays);
        // The run itself still ended as it would have.
        EXPECT_NE(r.line("stop: "), "") << r.out;
    }
}

TEST_F(Program, DumpRangesPastTheirAreaAreRefusedBeforeTheRun) {
    const Result r = run(args_for("main", "--dump 0x1FFFFFFFF"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "--dump 0x1FFFFFFFF: the address 0x1ffffffff is not a 32-bit guest address\n");
    EXPECT_EQ(r.line("stop: "), "");  // refused before the run
    const Result past = run(args_for("main", "--dump 0x8CFFFFF0:0x20"));
    EXPECT_EQ(past.status, 2);
    EXPECT_EQ(past.err,
              "--dump 0x8CFFFFF0:0x20: 32 bytes from 0x8cfffff0 run past the end of main RAM "
              "(0x8c000000..0x8cffffff); at most 16 fit\n");
}

}  // namespace
