// A program that crashes the way its argument says, with the crash handler
// installed as the program installs it.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "host/diagnostics/crash_handler.h"

namespace {

// Installs the crash handler, then lets the first argument pick one way to die: a null read or
// write, an abort, an uncaught exception, or a stack overflow on the main or a second thread. An
// unmatched argument exits with status 2.
volatile int g_sink;
volatile bool g_deeper = true;

__attribute__((noinline, no_sanitize("undefined"))) void crash_read_null() {
    volatile int* volatile source = nullptr;
    g_sink = *source;
}

__attribute__((noinline, no_sanitize("undefined"))) void crash_write_null() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

// The addition after the call rules out a tail call, so each level keeps its 1024-byte pad on the
// stack until it runs out. The volatile g_deeper hides from the optimizer that the recursion has
// no end.
__attribute__((noinline)) int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return g_deeper ? recurse(depth + 1) + pad[0] : 0;
}

}  // namespace

int main(int argc, char** argv) {
    quarl::host::install_crash_handler();
    const char* mode = argc > 1 ? argv[1] : "";
    if (!std::strcmp(mode, "read")) crash_read_null();
    if (!std::strcmp(mode, "write")) crash_write_null();
    if (!std::strcmp(mode, "abort")) std::abort();
    if (!std::strcmp(mode, "throw")) throw std::runtime_error("nobody catches this");
    if (!std::strcmp(mode, "overflow")) return recurse(0);
    if (!std::strcmp(mode, "thread-overflow")) {
        std::thread([] {
            quarl::host::prepare_thread_for_crash_reports();
            recurse(0);
        }).join();
    }
    std::fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
}
