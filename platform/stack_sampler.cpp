#include "platform/stack_sampler.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <libunwind.h>

namespace quarl::platform {

namespace {

// The one exchange area between the sampler and the target's handler. A
// request number is written by the sampler; the handler claims it by
// exchanging it for 0, so each request is answered at most once even when
// a late signal of an earlier request arrives, and a request the sampler
// cancelled (taken back to 0) is never answered.
struct Slot {
    std::atomic<u64> request{0};
    std::atomic<u64> answered{0};
    std::atomic<bool> active{false};
    u64 frames[StackSampler::kMaxFrames];
    unsigned count = 0;
    sem_t done;
};

Slot g_slot;
std::atomic<bool> g_attached{false};

void handler(int, siginfo_t*, void* context) {
    if (!g_slot.active.load(std::memory_order_acquire)) return;
    const u64 request = g_slot.request.exchange(0, std::memory_order_acq_rel);
    if (request == 0) return;
    const int saved_errno = errno;
    g_slot.count = walk_stack(static_cast<ucontext_t*>(context), true, g_slot.frames, StackSampler::kMaxFrames);
    g_slot.answered.store(request, std::memory_order_release);
    sem_post(&g_slot.done);
    errno = saved_errno;
}

bool install_handler() {
    static const bool installed = [] {
        sem_init(&g_slot.done, 0, 0);
        struct sigaction sa {};
        sa.sa_sigaction = handler;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        return sigaction(StackSampler::signal_number(), &sa, nullptr) == 0;
    }();
    return installed;
}

timespec deadline_after(u64 ns) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);  // sem_timedwait's clock
    const u64 total = static_cast<u64>(ts.tv_nsec) + ns;
    ts.tv_sec += static_cast<time_t>(total / 1000000000);
    ts.tv_nsec = static_cast<long>(total % 1000000000);
    return ts;
}

// Waits for the answer to request; false on timeout.
bool wait_answer(u64 request, u64 timeout_ns) {
    const timespec deadline = deadline_after(timeout_ns);
    for (;;) {
        if (sem_timedwait(&g_slot.done, &deadline) == 0) {
            if (g_slot.answered.load(std::memory_order_acquire) == request) return true;
            continue;  // cannot happen with claimed requests, but never trust a stray post
        }
        if (errno == EINTR) continue;
        return false;
    }
}

}  // namespace

unsigned walk_stack(ucontext_t* context, bool signal_frame, u64* frames, unsigned max_frames) {
    unsigned n = 0;
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(context), signal_frame ? UNW_INIT_SIGNAL_FRAME : 0) !=
        0)
        return 0;
    while (n < max_frames) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        frames[n++] = static_cast<u64>(ip);
        if (unw_step(&cursor) <= 0) break;
    }
    return n;
}

int StackSampler::signal_number() { return SIGRTMIN + 4; }

bool StackSampler::attach_current_thread() {
    if (attached_) return true;
    if (!install_handler()) return false;
    bool expected = false;
    if (!g_attached.compare_exchange_strong(expected, true)) return false;
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    attached_ = true;
    wedged_ = false;
    g_slot.request.store(0);
    g_slot.active.store(true, std::memory_order_release);
    return true;
}

void StackSampler::detach() {
    if (!attached_) return;
    g_slot.active.store(false, std::memory_order_release);
    g_slot.request.store(0);
    // Drain answers that arrived after their sampler gave up.
    while (sem_trywait(&g_slot.done) == 0) {}
    attached_ = false;
    g_attached.store(false);
}

StackSampler::~StackSampler() { detach(); }

unsigned StackSampler::sample(u64* frames, unsigned max_frames) {
    if (!attached_ || wedged_) return 0;
    const u64 request = ++sequence_;
    g_slot.request.store(request, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), tid_, signal_number()) != 0) {
        g_slot.request.store(0);
        return 0;
    }
    if (!wait_answer(request, kAnswerTimeoutNs)) {
        u64 expected = request;
        if (g_slot.request.compare_exchange_strong(expected, 0)) return 0;  // never claimed: cancelled
        // The handler is walking now; its answer comes shortly.
        if (!wait_answer(request, 1000000000ull)) {
            wedged_ = true;
            return 0;
        }
    }
    const unsigned n = g_slot.count < max_frames ? g_slot.count : max_frames;
    std::memcpy(frames, g_slot.frames, n * sizeof(u64));
    return n;
}

}  // namespace quarl::platform
