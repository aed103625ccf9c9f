// How dispatch and translated code reach the machine, and the exceptions of
// guest control flow.
//
// One process-wide pointer names the installed Hooks (the System installs
// itself); null means no System, and dispatch then uses plain fallbacks.
#pragma once

#include <stdexcept>
#include <string>

#include "runtime/mem/memory.h"
#include "runtime/sh4/context.h"
#include "runtime/types.h"

namespace quarl {

// A call or resume to a guest address with no translated code; ends the run.
class UntranslatedCall : public std::runtime_error {
public:
    UntranslatedCall(u32 target, u32 pc, const std::string& message)
        : std::runtime_error(message), target(target), pc(pc) {}
    u32 target;  // the address without translated code
    u32 pc;      // the context's pc when it was met
};

}  // namespace quarl

namespace quarl::sh4 {

// The guest left a function other than by a host return; the run loop
// resumes at pc. Thrown by value, caught by reference, only by run_guest.
struct NonLocalReturn {
    u32 pc;
};

// A machine restore happened; the run loop resumes at pc without the entry
// cycle check. Caught only by run_guest.
struct CheckpointReturn {
    u32 pc;
};

class Hooks {
public:
    virtual ~Hooks() = default;
    // A cycle-limit check has fired.
    virtual void service(Context& ctx, Memory& mem) = 0;
    // TRAPA with its 8-bit immediate.
    virtual void trapa(Context& ctx, Memory& mem, u32 imm) = 0;
    // RTE: puts SR, PC and the banks right before it returns or throws.
    virtual void rte(Context& ctx, Memory& mem) = 0;
    // A call to an address with no translated code; must throw.
    virtual void untranslated_call(Context& ctx, Memory& mem, u32 target) = 0;
    // A resume where no translated function can go on; must throw.
    virtual void cannot_resume(Context& ctx, Memory& mem, u32 target) = 0;
    // Whether a host-delivered exception or interrupt is in progress.
    virtual bool in_exception() = 0;
};

Hooks* get_hooks();
void set_hooks(Hooks* hooks);

}  // namespace quarl::sh4
