// The ways into translated code and the runtime routines every translated
// body calls.
//
// A guest call is a host call. When the guest leaves a function in a way
// that is not a host return (a task switch through RTE, an RTS to an
// unexpected address, a machine restore), the host stack is unwound to
// run_guest by NonLocalReturn or CheckpointReturn and the guest goes on at
// the target through resume_at.
#pragma once

#include <string>

#include "runtime/mem/memory.h"
#include "runtime/sh4/context.h"
#include "runtime/sh4/hooks.h"
#include "runtime/types.h"

namespace quarl::sh4 {

// "0x%08x".
std::string hex32(u32 value);

// QUARL_TRACE_NONLOCAL: on when the variable exists, whatever its value;
// looked up once per process.
bool trace_nonlocal();

// Set only while resume_at runs a body; the first take_resume_skip in it
// consumes it.
extern thread_local constinit bool resume_skip;

// Calls the guest function at target and returns when it returns: the entry
// of a function that starts there, else the body of a function holding
// target as a resume label (pc = target first), else an untranslated call.
void call_guest(Context& ctx, Memory& mem, u32 target);

// Goes on at pc in whatever translated function holds it; with skip_check
// the body skips its entry cycle check.
void resume_at(Context& ctx, Memory& mem, u32 pc, bool skip_check);

// Runs the guest from entry until the entry function returns to the PR the
// context held when the run began, resuming after non-local and checkpoint
// returns. Applies the host floating-point mode of the context's FPSCR on
// the calling thread first.
void run_guest(Context& ctx, Memory& mem, u32 entry);
void run_guest_loop(Context& ctx, Memory& mem, u32 entry);

// The cycle-limit call; the caller has stored the pc of the check.
void service(Context& ctx, Memory& mem);

// Reads and clears the thread's resume-skip flag; true (make the entry
// check) when it was clear. Called only by bodies entered with a non-zero
// resume pc.
bool take_resume_skip();

// A body got a resume pc that is none of its labels.
void resume_elsewhere(Context& ctx, Memory& mem, u32 pc);

// RTE. True: return from the host function (a delivered exception is being
// left); false: throw a non-local return to the context's pc.
bool return_from_exception(Context& ctx, Memory& mem);

// pc = target, then throws NonLocalReturn{target}.
[[noreturn]] void throw_nonlocal(Context& ctx, Memory& mem, u32 target);

// pc = pc, then throws CheckpointReturn{pc}; mem is not used.
[[noreturn]] void throw_checkpoint(Context& ctx, Memory& mem, u32 pc);

// pc = pc, then throws std::runtime_error
// "unimplemented instruction 0x%04x at 0x%08x".
[[noreturn]] void unimplemented_instruction(Context& ctx, u16 opcode, u32 pc);

// Translated code went on where its function reads data (the return of a
// call the translator took for one that does not return): pc = target,
// then throws std::runtime_error "call at 0x%08x returned into data at
// 0x%08x" (returned) or "code at 0x%08x runs on into data at 0x%08x".
[[noreturn]] void ran_into_data(Context& ctx, u32 from, u32 target, bool returned);

}  // namespace quarl::sh4
