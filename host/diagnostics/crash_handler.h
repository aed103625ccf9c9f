// The crash handler: on a fatal signal (a fault, an abort, an uncaught C++
// exception) it reports the exception, the faulting module and offset and
// the host call stack on standard error, writes a crash dump
// "crash-<seconds>.dmp" into QUARL_CRASH_DIR or the per-user data folder, and
// lets the process die by the signal. It reports once.
#pragma once

#include <signal.h>

#include <string>

#include "runtime/types.h"

namespace quarl::host {

inline constexpr unsigned kCrashFrames = 32;

// Installed first thing in main: unbuffered standard output, the handler
// for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP on an alternate
// stack, the terminate handler, and the dump folder.
void install_crash_handler();

// Gives a thread the program creates its own alternate signal stack, so a
// stack overflow on it can be reported.
void prepare_thread_for_crash_reports();

// The handler itself.
void crash_filter(int signal, siginfo_t* info, void* context);

// The exception code the report prints for a signal: the code other
// systems give the same fault, so the text keeps its meaning.
u32 crash_code(int signal, int si_code, bool stack_overflow, bool uncaught_exception);

// The folder the dump goes into, with its trailing '/' (empty: the current
// folder), as install_crash_handler computed it.
const std::string& crash_dump_folder();

}  // namespace quarl::host
