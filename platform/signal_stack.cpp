/*
 * Maps an alternate signal stack for the calling thread and records it in a thread-local holder,
 * whose destructor gives it back when the thread ends.
 */
#include "platform/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quarl::platform {

namespace {

struct ThreadSignalStack {
    void* base = nullptr;
    std::size_t bytes = 0;

    ~ThreadSignalStack() {
        if (!base) return;
        // Disabled before the unmapping, or a later signal could be delivered onto memory that is
        // gone.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, bytes);
    }
};

thread_local ThreadSignalStack t_stack;

}  // namespace

bool ensure_signal_stack() {
    if (t_stack.base) return true;
    stack_t current{};
    // Someone else's (a sanitizer's) is kept when it is as large; the crash
    // report needs room for its buffers.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kSignalStackBytes)
        return true;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages this is 262144 + 4096 = 266240 bytes; the extra page is at the low end,
    // towards which the stack grows.
    const std::size_t bytes = kSignalStackBytes + page;
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    mprotect(base, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(base) + page;
    ss.ss_size = kSignalStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(base, bytes);
        return false;
    }
    // Recorded only after sigaltstack accepts it, so a stack set up elsewhere is never released
    // here.
    t_stack.base = base;
    t_stack.bytes = bytes;
    return true;
}

}  // namespace quarl::platform
