/*
 * Turns guest calls, resumes and exception returns into host calls on translated functions.
 * run_guest_loop starts the entry through call_guest; when translated code throws one of the two
 * return structs, the loop catches it after the host stack has unwound and goes on at its pc
 * through resume_at. The PR held at the start marks the end of the run, and a thread-local flag
 * carries a skip request from resume_at into the body. Installed hooks handle service, RTE and
 * failed lookups first.
 */
#include "runtime/sh4/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/env/switches.h"
#include "runtime/sh4/registry.h"

namespace quarl::sh4 {

thread_local constinit bool resume_skip = false;

namespace {

std::string untranslated_message(u32 target, u32 pc) {
    return "untranslated call target " + hex32(target) + " from pc " + hex32(pc);
}

std::string cannot_resume_message(u32 pc) { return "cannot resume translated code at " + hex32(pc); }

// Sets the thread's resume-skip flag for one body call and puts the old
// value back however the call ends.
class ResumeSkipScope {
public:
    explicit ResumeSkipScope(bool skip) : saved_(resume_skip) { resume_skip = skip; }
    ~ResumeSkipScope() { resume_skip = saved_; }
    ResumeSkipScope(const ResumeSkipScope&) = delete;
    ResumeSkipScope& operator=(const ResumeSkipScope&) = delete;

private:
    bool saved_;
};

// The message gives the pc of the last hand-off: on this path call_guest has not yet stored target
// in ctx.pc.
[[noreturn]] void report_untranslated(Context& ctx, Memory& mem, u32 target) {
    if (Hooks* hooks = get_hooks()) hooks->untranslated_call(ctx, mem, target);
    // Also reached if an installed hook returned instead of throwing: the call
    // cannot be made, so it must not look as if it had been.
    throw std::runtime_error(untranslated_message(target, ctx.pc));
}

[[noreturn]] void report_cannot_resume(Context& ctx, Memory& mem, u32 pc) {
    if (Hooks* hooks = get_hooks()) hooks->cannot_resume(ctx, mem, pc);
    throw std::runtime_error(cannot_resume_message(pc));
}

}  // namespace

// Ten characters and the terminator fit the buffer; 0x8C becomes "0x0000008c".
std::string hex32(u32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

bool trace_nonlocal() {
    static const bool on = env::flag<env::Switch::trace_nonlocal>();
    return on;
}

void call_guest(Context& ctx, Memory& mem, u32 target) {
    if (EntryFn entry = find_entry(target, &mem)) {
        entry(ctx, mem);
        return;
    }
    // Only an address inside a function gets this far. A function without a body has no resume
    // labels to enter, so it is reported as untranslated.
    if (!is_excluded(target & ADDRESS_MASK)) {
        const TranslatedFunction* r = find_containing(target, &mem);
        if (r != nullptr && r->body != nullptr) {
            ctx.pc = target;
            r->body(ctx, mem, target);
            return;
        }
    }
    report_untranslated(ctx, mem, target);
}

void resume_at(Context& ctx, Memory& mem, u32 pc, bool skip_check) {
    if (trace_nonlocal()) {
        const TranslatedFunction* r = find_containing(pc, &mem);
        const char* where = r == nullptr ? "untranslated" : (r->start == (pc & ADDRESS_MASK) ? "entry" : "inside");
        std::fprintf(stderr, "resume: 0x%08x -> %s 0x%08x (pr 0x%08x r15 0x%08x)\n", static_cast<unsigned>(pc), where,
                     static_cast<unsigned>(r != nullptr ? r->start : 0), static_cast<unsigned>(ctx.pr),
                     static_cast<unsigned>(ctx.r[15]));
    }
    ctx.pc = pc;
    if (!is_excluded(pc & ADDRESS_MASK)) {
        const TranslatedFunction* r = find_containing(pc, &mem);
        if (r != nullptr) {
            // Only a body can read the skip flag, so a resume at the function's start goes to the
            // body when the check is to be skipped. Without a body the entry is used and the skip
            // request is dropped.
            if ((pc & ADDRESS_MASK) == r->start && (!skip_check || r->body == nullptr)) {
                r->entry(ctx, mem);
                return;
            }
            if (r->body != nullptr) {
                // Set for false as well, so that a flag left by an outer resume cannot reach this
                // body.
                ResumeSkipScope scope(skip_check);
                r->body(ctx, mem, pc);
                return;
            }
        }
    }
    report_cannot_resume(ctx, mem, pc);
}

void run_guest(Context& ctx, Memory& mem, u32 entry) { run_guest_loop(ctx, mem, entry); }

void run_guest_loop(Context& ctx, Memory& mem, u32 entry) {
    // The host floating-point mode belongs to the thread that sets it; the
    // machine may have been built (and FPSCR applied) on another thread.
    apply_fpscr_host_mode(fpscr_host_flags(ctx.fpscr));

    const u32 start_pr = ctx.pr;
    // The first call runs inside the try too, so a throw from it is caught below. The flag is
    // cleared before the call, which makes the next pass resume instead of starting over.
    bool first = true;
    u32 resume_pc = 0;
    bool skip = false;
    for (;;) {
        try {
            if (first) {
                first = false;
                call_guest(ctx, mem, entry);
                return;
            }
            for (;;) {
                resume_at(ctx, mem, resume_pc, skip);
                // The host frames of the guest's callers are gone after an unwind, so a plain
                // return here has no caller to go to. The guest PR says where to continue: if the
                // run began with PR A and the code returns with PR B, the loop resumes at B, and
                // it ends once PR is A.
                if (ctx.pr == start_pr) return;
                if (trace_nonlocal()) {
                    std::fprintf(stderr, "run_guest: resumed code returned (pc 0x%08x), continuing at pr 0x%08x\n",
                                 static_cast<unsigned>(ctx.pc), static_cast<unsigned>(ctx.pr));
                }
                resume_pc = ctx.pr;
            }
        } catch (const CheckpointReturn& ret) {
            if (ret.pc == start_pr) return;
            resume_pc = ret.pc;
            skip = true;
        } catch (const NonLocalReturn& ret) {
            if (ret.pc == start_pr) return;
            resume_pc = ret.pc;
            skip = false;
        }
    }
}

// Without hooks the limit moves to its maximum, so cycle checks stay quiet until set_sr sees BL or
// IMASK change and sets it to 0 again.
void service(Context& ctx, Memory& mem) {
    if (Hooks* hooks = get_hooks()) {
        hooks->service(ctx, mem);
        return;
    }
    set_cycle_limit(ctx, ~u64{0});
}

// Clearing the flag keeps a body called later from inside this one from skipping its own check.
bool take_resume_skip() {
    const bool was = resume_skip;
    resume_skip = false;
    return !was;
}

void resume_elsewhere(Context& ctx, Memory& mem, u32 pc) { report_cannot_resume(ctx, mem, pc); }

bool return_from_exception(Context& ctx, Memory& mem) {
    if (Hooks* hooks = get_hooks()) {
        // Must be read before rte, which leaves the exception and may also throw.
        const bool was = hooks->in_exception();
        hooks->rte(ctx, mem);
        return was;
    }
    // set_sr swaps the register banks if RB differs, so SR must go through it and not be assigned
    // directly. The false result makes the caller continue at the pc taken from SPC.
    set_sr(ctx, ctx.ssr);
    ctx.pc = ctx.spc;
    return false;
}

void throw_nonlocal(Context& ctx, Memory& /*mem*/, u32 target) {
    if (trace_nonlocal()) {
        std::fprintf(stderr, "nonlocal: rts from pc 0x%08x to 0x%08x (r15 0x%08x)\n", static_cast<unsigned>(ctx.pc),
                     static_cast<unsigned>(target), static_cast<unsigned>(ctx.r[15]));
    }
    // Stored after the trace above, which still needs the old pc.
    ctx.pc = target;
    throw NonLocalReturn{target};
}

void throw_checkpoint(Context& ctx, Memory& /*mem*/, u32 pc) {
    ctx.pc = pc;
    throw CheckpointReturn{pc};
}

void unimplemented_instruction(Context& ctx, u16 opcode, u32 pc) {
    char text[96];
    std::snprintf(text, sizeof text, "unimplemented instruction 0x%04x at 0x%08x", static_cast<unsigned>(opcode),
                  static_cast<unsigned>(pc));
    // run_guest_loop catches only the two return structs, so this error leaves the run with pc at
    // the instruction.
    ctx.pc = pc;
    throw std::runtime_error(text);
}

void ran_into_data(Context& ctx, u32 from, u32 target, bool returned) {
    ctx.pc = target;
    throw std::runtime_error((returned ? "call at " : "code at ") + hex32(from) +
                             (returned ? " returned into data at " : " runs on into data at ") + hex32(target));
}

}  // namespace quarl::sh4
