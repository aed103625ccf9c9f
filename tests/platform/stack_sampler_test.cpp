#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "platform/module_info.h"
#include "platform/precise_sleep.h"
#include "platform/stack_sampler.h"
#include "tests/platform/addr2line.h"

namespace {

using namespace quarl;
using namespace quarl::platform;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
volatile u64 g_sink;

__attribute__((noinline)) u64 hot_loop() {
    u64 x = 1;
    for (int i = 0; i < 100000 && !g_stop.load(std::memory_order_relaxed); ++i) x = x * 6364136223846793005ull + 7;
    return x;
}

__attribute__((noinline)) void middle_function() {
    while (!g_stop.load(std::memory_order_relaxed)) g_sink = g_sink + hot_loop();
    g_sink = g_sink + 1;  // no tail call: middle_function stays on the stack
}

std::string function_at(u64 pc, bool return_address) {
    const ModuleInfo m = find_module(pc);
    if (!m.found) return "?";
    // A return address points after its call; look at the call itself.
    return test::addr2line_function(m.path, pc - m.base - (return_address ? 1 : 0));
}

TEST(StackSampler, WalksTheTargetFromTheInterruptedInstruction) {
    g_stop = false;
    StackSampler sampler;
    std::atomic<bool> ready{false};
    std::thread target([&] {
        ASSERT_TRUE(sampler.attach_current_thread());
        ready = true;
        middle_function();
    });
    while (!ready) std::this_thread::yield();
    std::map<std::pair<u64, u64>, unsigned> tops;  // (frame 0, frame 1) -> samples
    unsigned ok = 0, deep = 0;
    for (int i = 0; i < 200; ++i) {
        u64 frames[StackSampler::kMaxFrames];
        const unsigned n = sampler.sample(frames);
        if (n) ++ok;
        if (n >= 3) ++deep;
        if (n >= 2) ++tops[{frames[0], frames[1]}];
        sleep_for_ns(500000);
    }
    g_stop = true;
    target.join();
    sampler.detach();
    EXPECT_EQ(ok, 200u);
    EXPECT_EQ(deep, 200u);  // the thread's start routine is below

    if (function_at(reinterpret_cast<u64>(&hot_loop), false).empty()) GTEST_SKIP() << "no addr2line";
    unsigned in_hot = 0;
    for (const auto& [top, count] : tops) {
        if (function_at(top.first, false).find("hot_loop") != std::string::npos) {
            in_hot += count;
            EXPECT_NE(function_at(top.second, true).find("middle_function"), std::string::npos);
        }
    }
    // Most samples land in the hot loop in an optimised build; an
    // unoptimised, instrumented one spends more of its time around the call.
    EXPECT_GT(in_hot, 20u);
}

TEST(StackSampler, OneTargetAtATimeAndNoneAfterDetach) {
    StackSampler a, b;
    u64 frames[StackSampler::kMaxFrames];
    EXPECT_EQ(a.sample(frames), 0u);  // not attached
    ASSERT_TRUE(a.attach_current_thread());
    EXPECT_FALSE(b.attach_current_thread());
    a.detach();
    EXPECT_EQ(a.sample(frames), 0u);
    EXPECT_TRUE(b.attach_current_thread());
    b.detach();
}

TEST(StackSampler, ATargetThatEndedFailsAtOnce) {
    StackSampler sampler;
    std::atomic<long> tid{0};
    std::thread([&] {
        ASSERT_TRUE(sampler.attach_current_thread());
        tid = syscall(SYS_gettid);
    }).join();
    // Joined is not yet gone: on a busy machine the kernel may still take
    // signals for the exiting thread for a while, which then go unanswered.
    // The thread has ended once its task is gone.
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    for (int i = 0; i < 5000 && access(task.c_str(), F_OK) == 0; ++i) sleep_for_ns(1000000);
    ASSERT_NE(access(task.c_str(), F_OK), 0) << task;
    u64 frames[StackSampler::kMaxFrames];
    const auto t0 = Clock::now();
    EXPECT_EQ(sampler.sample(frames), 0u);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(40));
    sampler.detach();
}

// A target that cannot answer in time costs one failed sample; its late
// answer must not be taken for a later request.
TEST(StackSampler, LateAnswersAreNotTakenForLaterRequests) {
    g_stop = false;
    StackSampler sampler;
    std::atomic<int> phase{0};
    std::thread target([&] {
        ASSERT_TRUE(sampler.attach_current_thread());
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, StackSampler::signal_number());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        phase = 1;
        while (phase != 2) std::this_thread::yield();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the stale signal arrives now
        phase = 3;
        middle_function();
    });
    while (phase != 1) std::this_thread::yield();
    u64 frames[StackSampler::kMaxFrames];
    const auto t0 = Clock::now();
    EXPECT_EQ(sampler.sample(frames), 0u);
    EXPECT_GE(Clock::now() - t0, std::chrono::nanoseconds(StackSampler::kAnswerTimeoutNs));
    phase = 2;
    while (phase != 3) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) EXPECT_GT(sampler.sample(frames), 0u) << i;
    g_stop = true;
    target.join();
    sampler.detach();
}

}  // namespace
