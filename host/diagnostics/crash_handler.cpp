#include "host/diagnostics/crash_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/crash_dump.h"
#include "platform/env/switches.h"
#include "platform/module_info.h"
#include "platform/safe_format.h"
#include "platform/signal_stack.h"
#include "platform/stack_sampler.h"
#include "platform/user_files.h"

namespace quarl::host {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

std::atomic<bool> g_reported{false};
std::atomic<bool> g_uncaught{false};
std::string g_folder;
// The per-user folder is made when the first dump goes there, not at
// every start.
bool g_make_folder = false;

// The report as written to standard error, kept for the dump.
platform::FixedText<8192> g_report;

void emit(platform::FixedText<1024>& line) {
    std::size_t done = 0;
    while (done < line.size) {
        const ssize_t n = ::write(STDERR_FILENO, line.data + done, line.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    g_report.str(line.data);
    line.clear();
}

// mkdir -p, signal-safe; path ends with '/'.
void make_folders(const char* path) {
    char part[PATH_MAX];
    for (std::size_t i = 0; path[i] && i + 1 < sizeof part; ++i) {
        part[i] = path[i];
        if (path[i] == '/' && i > 0) {
            part[i] = 0;
            mkdir(part, 0700);
            part[i] = '/';
        }
    }
}

// The per-user data folder, then "quarlon/quarlon/"; "" without a home.
std::string per_user_folder() {
    const std::string base = platform::user_folder(platform::UserFolder::data);
    if (base.empty()) return {};
    return base + "/quarlon/quarlon/";
}

void terminate_handler() {
    g_uncaught.store(true);
    std::abort();
}

// A fault address this close to the stack pointer is the stack's guard.
bool is_stack_overflow(int signal, const siginfo_t* info, const ucontext_t* uc) {
    if (signal != SIGSEGV || !uc) return false;
    const u64 sp = static_cast<u64>(uc->uc_mcontext.gregs[REG_RSP]);
    const u64 addr = reinterpret_cast<u64>(info->si_addr);
    const u64 distance = addr > sp ? addr - sp : sp - addr;
    return distance <= 65536;
}

void fall_through(int signal) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
    // Blocked while the handler runs: delivered, with the default action,
    // when it returns. A fault re-executed after the return ends the same way.
    raise(signal);
}

}  // namespace

u32 crash_code(int signal, int si_code, bool stack_overflow, bool uncaught_exception) {
    switch (signal) {
    case SIGSEGV: return stack_overflow ? 0xC00000FDu : 0xC0000005u;
    case SIGBUS: return 0xC0000006u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE:
        if (si_code == FPE_INTDIV) return 0xC0000094u;
        if (si_code == FPE_INTOVF) return 0xC0000095u;
        return 0xC0000090u;
    case SIGABRT: return uncaught_exception ? 0xE06D7363u : 0x40000015u;
    case SIGTRAP: return 0x80000003u;
    default: return 0xC0000000u | static_cast<u32>(signal);
    }
}

const std::string& crash_dump_folder() { return g_folder; }

void prepare_thread_for_crash_reports() { platform::ensure_signal_stack(); }

void install_crash_handler() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // An empty QUARL_CRASH_DIR would put the dump at the root of the file
    // system; it counts as not set.
    if (const char* dir = env::text<env::Switch::crash_dir>(); dir && dir[0]) {
        g_folder = std::string(dir) + "/";
        g_make_folder = false;
    } else {
        g_folder = per_user_folder();
        g_make_folder = !g_folder.empty();
    }
    platform::prepare_crash_dump();
    platform::executable_path();
    // Loads what the stack walk needs now rather than inside the handler.
    u64 frames[4];
    ucontext_t uc;
    if (getcontext(&uc) == 0) platform::walk_stack(&uc, false, frames, 4);
    prepare_thread_for_crash_reports();
    std::set_terminate(terminate_handler);
    struct sigaction sa {};
    sa.sa_sigaction = crash_filter;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

void crash_filter(int signal, siginfo_t* info, void* context) {
    if (g_reported.exchange(true)) {
        fall_through(signal);  // a second crash while the first is reported
        return;
    }
    const int saved_errno = errno;
    auto* uc = static_cast<ucontext_t*>(context);
    const u64 pc = uc ? static_cast<u64>(uc->uc_mcontext.gregs[REG_RIP]) : 0;
    const u32 tid = static_cast<u32>(syscall(SYS_gettid));
    const bool overflow = is_stack_overflow(signal, info, uc);
    const u32 code = crash_code(signal, info ? info->si_code : 0, overflow, g_uncaught.load());

    static char module[PATH_MAX];
    u64 base = 0;
    bool found = platform::find_module_raw(pc, module, sizeof module, base);
    if (!found) {
        module[0] = '?';
        module[1] = 0;
    }
    // A signal sent by a process (abort, kill) has no fault address.
    const bool fault = info && info->si_code > 0 && signal != SIGABRT;
    u32 access = platform::crash_dump::kAccessNone;
    platform::FixedText<1024> line;
    line.str("\ncrash: exception 0x").hex(code, 8, true).str(" at ").pointer(pc).str(" (").str(module).str(" + 0x");
    line.hex(found ? pc - base : 0).str(") on thread ").dec(tid);
    if (code == 0xC0000005u && fault && uc) {
        // Bit 1 of the page-fault error code: the access was a write.
        access = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
        line.str(", ").str(access ? "write" : "read").str(" of ").pointer(reinterpret_cast<u64>(info->si_addr));
    }
    line.str("\n");
    emit(line);

    u64 frames[kCrashFrames];
    unsigned n = 0;
    ucontext_t here;
    if (getcontext(&here) == 0) n = platform::walk_stack(&here, false, frames, kCrashFrames);
    static char frame_module[PATH_MAX];
    for (unsigned i = 0; i < n; ++i) {
        u64 frame_base = 0;
        const bool in_module = platform::find_module_raw(frames[i], frame_module, sizeof frame_module, frame_base);
        line.str("  host frame ").dec(i).str(": ").str(in_module ? frame_module : "?").str(" + 0x");
        line.hex(in_module ? frames[i] - frame_base : frames[i]).str("\n");
        emit(line);
    }

    // The dump: a new file only, never through a link, readable by the user
    // alone (it holds the process's memory).
    static char name[PATH_MAX];
    const u64 now = static_cast<u64>(std::time(nullptr));
    platform::FixedText<PATH_MAX> path;
    path.str(g_folder.c_str()).str("crash-").dec(now).str(".dmp");
    std::memcpy(name, path.data, path.size + 1);
    if (g_make_folder) make_folders(g_folder.c_str());
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        platform::CrashInfo ci;
        ci.code = code;
        ci.signal = signal;
        ci.si_code = info ? info->si_code : 0;
        ci.access = access;
        ci.fault_address = fault ? reinterpret_cast<u64>(info->si_addr) : 0;
        ci.pc = pc;
        ci.thread_id = tid;
        ci.context = uc;
        ci.text = g_report.data;
        ci.text_size = g_report.size;
        const bool written = platform::write_crash_dump(fd, ci, now);
        close(fd);
        if (written) {
            line.str("crash: minidump written to ").str(name).str("\n");
        } else {
            unlink(name);
            line.str("crash: minidump not written: cannot write ").str(name).str("\n");
        }
        emit(line);
    } else {
        line.str("crash: minidump not written: cannot create ").str(name).str("\n");
        emit(line);
    }
    errno = saved_errno;
    fall_through(signal);
}

}  // namespace quarl::host
