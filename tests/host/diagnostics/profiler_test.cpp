// The host profiler sampling a busy "game thread" of this test program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "host/diagnostics/profiler.h"
#include "host/run/run_hooks.h"
#include "platform/module_info.h"
#include "platform/thread_time.h"
#include "tests/platform/addr2line.h"

namespace {

using namespace quarl;
using namespace quarl::host;
namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};
volatile u64 g_sink;

__attribute__((noinline)) u64 profiled_hot_function() {
    u64 x = 1;
    for (int i = 0; i < 200000 && !g_stop.load(std::memory_order_relaxed); ++i) x = x * 6364136223846793005ull + 3;
    return x;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Profiler : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("quarl_profile_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        out = std::tmpfile();
        err = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(out);
        std::fclose(err);
        fs::remove_all(dir);
    }
    static std::string text_of(FILE* f) {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        return s;
    }
    // Wall times of one profile, in seconds: while the thread spun, and from
    // before the profiler started to after it wrote its file.
    struct Span {
        double busy = 0, whole = 0;
    };
    // Profiles a thread that spins in the hot function until it has had ms
    // milliseconds of processor time (at most 20 s by the clock): a loaded
    // machine stretches the wall time, not the work that is sampled.
    Span profile_busy_thread(const std::string& path, u32 interval, int ms) {
        using Clock = std::chrono::steady_clock;
        g_stop = false;
        Span span;
        std::thread game([&] {
            const auto t0 = Clock::now();
            start_host_profiler(path, interval, out, err);
            const auto started = Clock::now();
            const u64 cpu0 = platform::thread_cpu_ns();
            while (platform::thread_cpu_ns() - cpu0 < u64(ms) * 1000000 &&
                   Clock::now() - started < std::chrono::seconds(20))
                g_sink = g_sink + profiled_hot_function();
            span.busy = std::chrono::duration<double>(Clock::now() - started).count();
            on_game_thread_exit(true);
            span.whole = std::chrono::duration<double>(Clock::now() - t0).count();
        });
        game.join();
        return span;
    }

    fs::path dir;
    FILE* out = nullptr;
    FILE* err = nullptr;
};

TEST_F(Profiler, StacksOfABusyThreadNameItsHotFunction) {
    const std::string path = (dir / "profile.txt").string();
    // A sample the game thread does not answer within the sampler's wait
    // counts as failed. How often that happens is the machine's load as
    // much as the profiler's work, so the best of three profiles is judged.
    unsigned long long samples = 0, failed = 0;
    double seconds = 0;
    Span span;
    std::string said;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::fclose(out);
        out = std::tmpfile();
        game_thread_cycles = 0;
        on_game_thread_start();
        span = profile_busy_thread(path, 1000, 400);
        EXPECT_EQ(host_profiler, nullptr);
        EXPECT_GT(game_thread_cycles, 0u);
        std::ifstream in(path);
        std::string header;
        std::getline(in, header);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(header, m,
                                     std::regex("# torvane host profile: ([0-9]+) samples over ([0-9]+\\.[0-9]{2}) s, "
                                                "interval 1000 us, ([0-9]+) failed")))
            << header;
        samples = std::stoull(m[1]);
        failed = std::stoull(m[3]);
        seconds = std::stod(m[2]);
        said = text_of(out);
        if (samples > 50 && failed <= samples / 100 + 1) break;
    }
    // About one sample per millisecond of the thread's 400 ms of work; far
    // fewer only when the sampler itself rarely runs.
    EXPECT_GT(samples, 50u);
    EXPECT_LE(failed, samples / 100 + 1);
    // The span the header gives lies between the two the test measured
    // (printed to two places).
    EXPECT_GE(seconds + 0.005, span.busy);
    EXPECT_LE(seconds, span.whole + 0.005);

    std::istringstream lines(read_text(path));
    std::string header;
    std::getline(lines, header);
    unsigned long long counted = 0;
    std::vector<std::pair<unsigned long long, std::string>> stacks;  // count, stack
    const std::regex frame("[^; ]+\\+[0-9a-f]+");
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const unsigned long long count = std::stoull(line.substr(0, space));
        const std::string stack = line.substr(space + 1);
        counted += count;
        std::istringstream frames(stack);
        for (std::string f; std::getline(frames, f, ';');) EXPECT_TRUE(std::regex_match(f, frame)) << f;
        stacks.emplace_back(count, stack);
    }
    EXPECT_EQ(counted, samples);
    // Stacks differ by the exact instruction, so the hot function's samples
    // spread over several lines; one of the most frequent starts in it, in
    // this program. (An instrumented build spends more time around the call.)
    ASSERT_FALSE(stacks.empty());
    std::sort(stacks.begin(), stacks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::string exe = platform::file_name_of(platform::executable_path());
    const std::string hottest = stacks.front().second;
    bool in_exe = false, resolved = false, found = false;
    for (std::size_t i = 0; i < stacks.size() && i < 8 && !found; ++i) {
        const std::string first = stacks[i].second.substr(0, stacks[i].second.find(';'));
        if (first.rfind(exe + "+", 0) != 0) continue;
        in_exe = true;
        const std::string name = test::addr2line_function(platform::executable_path(),
                                                          std::stoull(first.substr(exe.size() + 1), nullptr, 16));
        resolved = resolved || !name.empty();
        found = name.find("profiled_hot_function") != std::string::npos;
    }
    EXPECT_TRUE(in_exe) << hottest;
    if (resolved) {
        EXPECT_TRUE(found) << hottest;
    }

    char expect[512];
    std::snprintf(expect, sizeof expect,
                  "profile: sampling the game thread every 1000 us into %s\nprofile: %llu samples (", path.c_str(),
                  samples);
    EXPECT_EQ(said.rfind(expect, 0), 0u) << said;
    EXPECT_NE(said.find(" per second, " + std::to_string(failed) + " failed) written to " + path + "\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(text_of(err), "");
}

TEST_F(Profiler, ShortIntervalsAreRaisedTo100Microseconds) {
    for (u32 interval : {50u, 0u}) {
        SCOPED_TRACE(interval);
        const std::string path = (dir / ("p" + std::to_string(interval))).string();
        profile_busy_thread(path, interval, 60);
        const std::string text = read_text(path);
        EXPECT_NE(text.find(", interval 100 us, "), std::string::npos) << text.substr(0, 100);
        EXPECT_NE(text_of(out).find("every 100 us into " + path + "\n"), std::string::npos);
    }
}

TEST_F(Profiler, AnUnwritableFileLosesTheSamplesWithAMessage) {
    const std::string path = (dir / "missing" / "profile.txt").string();
    profile_busy_thread(path, 1000, 30);
    std::smatch m;
    const std::string said = text_of(err);
    ASSERT_TRUE(std::regex_match(said, m, std::regex("profile: cannot write (.*) \\(([0-9]+) samples lost\\)\n")))
        << said;
    EXPECT_EQ(m[1], path);
    EXPECT_EQ(host_profiler, nullptr);
}

TEST_F(Profiler, ASecondStartDoesNothing) {
    g_stop = false;
    std::thread game([&] {
        start_host_profiler((dir / "a").string(), 1000, out, err);
        HostProfiler* first = host_profiler;
        start_host_profiler((dir / "b").string(), 500, out, err);
        EXPECT_EQ(host_profiler, first);
        on_game_thread_exit(true);
    });
    game.join();
    EXPECT_TRUE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_EQ(text_of(out).find("into " + (dir / "b").string()), std::string::npos);
    write_host_profile();  // none left: nothing happens
}

TEST(SymbolizeHostPc, ModuleNamesWithOffsets) {
    std::unordered_map<u64, std::string> cache;
    const u64 pc = reinterpret_cast<u64>(&profiled_hot_function);
    const platform::ModuleInfo m = platform::find_module(pc);
    char hex[32];
    std::snprintf(hex, sizeof hex, "+%llx", static_cast<unsigned long long>(pc - m.base));
    EXPECT_EQ(symbolize_host_pc(pc, cache), "test_host_profiler" + std::string(hex));
    EXPECT_EQ(symbolize_host_pc(pc + 1, cache).rfind("test_host_profiler+", 0), 0u);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(symbolize_host_pc(0x10, cache), "?+10");
    EXPECT_EQ(symbolize_host_pc(0, cache), "?+0");
    const u64 libc = reinterpret_cast<u64>(dlsym(RTLD_DEFAULT, "gnu_get_libc_version"));
    EXPECT_EQ(symbolize_host_pc(libc, cache).rfind("libc.so.6+", 0), 0u);
    EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
