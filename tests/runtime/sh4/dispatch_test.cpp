/*
 * Checks how a guest address is turned into a call of translated code, and which error or hook
 * call results when nothing fits. A small table of fake functions is registered once for the
 * process; call_guest and resume_at pick from it, and the function that ran writes what it was
 * given into the global seen, which the tests then read. Errors go to the installed hooks, or
 * become exceptions with fixed texts when no hooks are set. Hooks, exclusions and the resume_skip
 * flag are globals, so the fixture resets them around each test.
 */
#include "runtime/sh4/dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sh4/registry.h"
#include "tests/test_memory.h"

namespace quarl::sh4 {
namespace {

using quarl::test::TestMemory;

// What the last translated function called saw.
struct Seen {
    int which = 0;
    // An entry function gets no resume address, so this value in seen means that the entry ran and
    // not the body.
    u32 resume_pc = 0xFFFFFFFF;
    u32 pc = 0;
    bool skip_flag = false;
};
// Translated functions are plain function pointers and cannot carry state of their own, so they
// report through this global.
Seen seen;

// N tells the table's records apart, since each record needs its own function pointer.
template <int N>
void entry(Context& c, Memory&) {
    seen = Seen{N, 0xFFFFFFFF, c.pc, resume_skip};
}
// Copies resume_skip while it runs, because resume_at puts the flag back before a test could look
// at it.
template <int N>
void body(Context& c, Memory&, u32 rp) {
    seen = Seen{N, rp, c.pc, resume_skip};
}
void throwing_body(Context&, Memory&, u32) { throw std::runtime_error("from the body"); }

// Functions at 0x0C200000 (labels 0x...00, 0x...10), an entry-only record at
// 0x0C200100 and one whose body throws at 0x0C200200.
const u32 labels[] = {0x0C200000, 0x0C200010};
const u32 throwing_labels[] = {0x0C200200, 0x0C200210};
// SetUp calls this before every test, but the registry lasts for the whole process, so the flag
// lets the table be registered just once.
void register_fixtures() {
    static bool done = false;
    if (done) return;
    done = true;
    // Static, so the records outlive this call.
    static const TranslatedFunction table[] = {
        {0x8C200000, 0, &entry<1>, nullptr, 0, 0x8C200020, &body<1>, 0, 0, labels, 2, 0},
        {0x8C200100, 0, &entry<2>, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
        {0x8C200200, 0, &entry<3>, nullptr, 0, 0x8C200220, &throwing_body, 0, 0, throwing_labels, 2, 0},
    };
    register_translated(table, 3);
}

// Records what the dispatcher reports. By default the two error hooks throw with texts that differ
// from the built-in ones, so a test can tell who raised the error; returns_instead makes them
// return and leaves the error to the dispatcher.
class TestHooks : public Hooks {
public:
    void service(Context& c, Memory&) override { service_pcs.push_back(c.pc); }
    void trapa(Context&, Memory&, u32) override {}
    // Does no more than count the call and load pc from spc; SR and the register banks stay as
    // they are.
    void rte(Context& c, Memory&) override {
        ++rtes;
        c.pc = c.spc;
    }
    void untranslated_call(Context& c, Memory&, u32 target) override {
        calls.push_back(target);
        if (!returns_instead) throw UntranslatedCall(target, c.pc, "hooked untranslated");
    }
    void cannot_resume(Context& c, Memory&, u32 target) override {
        calls.push_back(target);
        if (!returns_instead) throw UntranslatedCall(target, c.pc, "hooked cannot resume");
    }
    bool in_exception() override { return exception_in_progress; }

    std::vector<u32> service_pcs;
    std::vector<u32> calls;
    int rtes = 0;
    bool exception_in_progress = false;
    bool returns_instead = false;
};

class Dispatch : public ::testing::Test {
protected:
    // Puts the globals and the context into a known state. The pc and r15 set here appear again in
    // the expected error and trace texts.
    void SetUp() override {
        register_fixtures();
        set_hooks(nullptr);
        resume_skip = false;
        seen = Seen{};
        ctx.pc = 0x0C0FF000;
        ctx.r[15] = 0x8C00F000;
    }
    // The hooks object is a member of the fixture and dies with it, so the global pointer to it
    // has to be dropped here. Exclusions left behind would make labels unreachable in later tests.
    void TearDown() override {
        set_hooks(nullptr);
        exclusion_set() = ExclusionSet{};
    }
    // Runs f and returns the text of the runtime_error it throws. If nothing is thrown it returns
    // a marker that matches no expected text, so the comparison fails; exceptions of other types
    // pass through.
    template <typename F>
    std::string error_of(F&& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }
    Context ctx{};
    TestMemory mem;
    TestHooks hooks;
};

TEST_F(Dispatch, Hex32AndUnimplementedInstructionTexts) {
    EXPECT_EQ(hex32(0x8C010000), "0x8c010000");
    EXPECT_EQ(hex32(0), "0x00000000");
    EXPECT_EQ(error_of([&] { unimplemented_instruction(ctx, 0xFFFD, 0x8C010000); }),
              "unimplemented instruction 0xfffd at 0x8c010000");
    EXPECT_EQ(ctx.pc, 0x8C010000u);
}

TEST_F(Dispatch, RunningIntoDataNamesWhereFromAndWhere) {
    // The last argument chooses the wording: true for a call that returned into data, false for
    // code that ran on into it.
    EXPECT_EQ(error_of([&] { ran_into_data(ctx, 0x0C010074, 0x0C010078, true); }),
              "call at 0x0c010074 returned into data at 0x0c010078");
    EXPECT_EQ(ctx.pc, 0x0C010078u);
    EXPECT_EQ(error_of([&] { ran_into_data(ctx, 0x0C010012, 0x0C010014, false); }),
              "code at 0x0c010012 runs on into data at 0x0c010014");
    EXPECT_EQ(ctx.pc, 0x0C010014u);
}

TEST_F(Dispatch, CallGuestPicksEntryThenResumableBodyThenReports) {
    // 0xAC200000 is another alias of the first function: with the top three bits masked off it is
    // 0x0C200000, a function start, so the entry is used.
    call_guest(ctx, mem, 0xAC200000);
    EXPECT_EQ(seen.which, 1);
    EXPECT_EQ(seen.resume_pc, 0xFFFFFFFFu);  // the entry, not the body
    EXPECT_EQ(ctx.pc, 0x0C0FF000u);          // left as the caller set it

    call_guest(ctx, mem, 0x8C200010);  // a label: the body, with pc = target as given
    EXPECT_EQ(seen.which, 1);
    EXPECT_EQ(seen.resume_pc, 0x8C200010u);
    EXPECT_EQ(seen.pc, 0x8C200010u);

    ctx.pc = 0x0C0FF000;
    // 0x8C200012 lies between the function's start and the end of its body but is not one of its
    // labels, so it cannot be entered there.
    EXPECT_EQ(error_of([&] { call_guest(ctx, mem, 0x8C200012); }),
              "untranslated call target 0x8c200012 from pc 0x0c0ff000");
    EXPECT_EQ(ctx.pc, 0x0C0FF000u);

    exclusion_set().ranges = {{0x0C200010, 0x0C200012}};  // an excluded label is not resumed
    EXPECT_EQ(error_of([&] { call_guest(ctx, mem, 0x0C200010); }),
              "untranslated call target 0x0c200010 from pc 0x0c0ff000");
}

TEST_F(Dispatch, UntranslatedCallGoesToTheHooks) {
    set_hooks(&hooks);
    try {
        call_guest(ctx, mem, 0x0C200012);
        FAIL() << "no exception";
    } catch (const UntranslatedCall& e) {
        EXPECT_EQ(e.target, 0x0C200012u);
        EXPECT_EQ(e.pc, 0x0C0FF000u);
        EXPECT_STREQ(e.what(), "hooked untranslated");
        // The copy must keep both the target and the text, not just the base part of the
        // exception.
        const UntranslatedCall copy = e;
        EXPECT_EQ(copy.target, e.target);
        EXPECT_STREQ(copy.what(), e.what());
    }
    EXPECT_EQ(hooks.calls, (std::vector<u32>{0x0C200012}));

    // A hook that returns must not make the call look as if it was made.
    hooks.returns_instead = true;
    EXPECT_EQ(error_of([&] { call_guest(ctx, mem, 0x0C200012); }),
              "untranslated call target 0x0c200012 from pc 0x0c0ff000");
    EXPECT_EQ(error_of([&] { resume_at(ctx, mem, 0x0C200012, false); }), "cannot resume translated code at 0x0c200012");
}

TEST_F(Dispatch, ResumeAtCases) {
    enum Expect { Entry, Body, Cannot };
    struct Case {
        u32 pc;
        bool skip;
        Expect expect;
    };
    // A start address goes to the entry unless skip is set, which needs the body because the entry
    // takes no resume address. 0x0C200012 and 0x0C200020 are not labels, and 0x0C200100 has no
    // body, so even its start address cannot be resumed.
    const Case cases[] = {
        {0x0C200000, false, Entry},  {0x8C200000, false, Entry},  {0x0C200000, true, Body},
        {0x0C200010, false, Body},   {0x0C200010, true, Body},    {0x8C200010, true, Body},
        {0x0C200012, false, Cannot}, {0x0C200020, false, Cannot}, {0x0C200100, false, Cannot},
        {0x0C200100, true, Cannot},  {0x0C300000, false, Cannot},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.pc << " skip " << k.skip);
        seen = Seen{};
        // Cleared so that the pc checks below can pass only if resume_at stored the address
        // itself.
        ctx.pc = 0;
        resume_skip = false;
        if (k.expect == Cannot) {
            EXPECT_EQ(error_of([&] { resume_at(ctx, mem, k.pc, k.skip); }),
                      "cannot resume translated code at " + hex32(k.pc));
            EXPECT_EQ(ctx.pc, k.pc);  // the failed resume leaves its pc
            continue;
        }
        resume_at(ctx, mem, k.pc, k.skip);
        EXPECT_EQ(seen.which, 1);
        EXPECT_EQ(seen.pc, k.pc);
        if (k.expect == Entry) {
            EXPECT_EQ(seen.resume_pc, 0xFFFFFFFFu);
            EXPECT_FALSE(seen.skip_flag);
        } else {
            EXPECT_EQ(seen.resume_pc, k.pc);  // as given, not masked
            EXPECT_EQ(seen.skip_flag, k.skip);
        }
        EXPECT_FALSE(resume_skip);  // put back after the body
    }
}

TEST_F(Dispatch, ResumeAtPutsTheSkipFlagBackWhenAnExceptionPasses) {
    resume_skip = false;
    EXPECT_EQ(error_of([&] { resume_at(ctx, mem, 0x0C200210, true); }), "from the body");
    EXPECT_FALSE(resume_skip);
    resume_skip = true;  // a saved value of true survives too
    // The call asks for false while the flag is true, so the final true shows that the old value
    // came back and not the argument.
    EXPECT_EQ(error_of([&] { resume_at(ctx, mem, 0x0C200210, false); }), "from the body");
    EXPECT_TRUE(resume_skip);
}

TEST_F(Dispatch, ResumeAtReportsThroughTheHooks) {
    set_hooks(&hooks);
    EXPECT_THROW(resume_at(ctx, mem, 0x0C200100, false), UntranslatedCall);
    // 0x0C200004 is inside the first function but is no label; resume_elsewhere reports it through
    // the same cannot_resume hook as resume_at.
    EXPECT_THROW(resume_elsewhere(ctx, mem, 0x0C200004), UntranslatedCall);
    EXPECT_EQ(hooks.calls, (std::vector<u32>{0x0C200100, 0x0C200004}));
    set_hooks(nullptr);
    EXPECT_EQ(error_of([&] { resume_elsewhere(ctx, mem, 0x8C200004); }), "cannot resume translated code at 0x8c200004");
}

// The result is the opposite of the flag: it answers whether to make the check. The flag is
// cleared either way, so one request skips a single check.
TEST_F(Dispatch, TakeResumeSkipConsumesTheFlag) {
    resume_skip = true;
    EXPECT_FALSE(take_resume_skip());  // set: skip the check
    EXPECT_FALSE(resume_skip);
    EXPECT_TRUE(take_resume_skip());  // clear: make the check
    EXPECT_FALSE(resume_skip);
}

TEST_F(Dispatch, ServiceWithAndWithoutHooks) {
    // Without hooks nobody can do the service, so the limit moves to the largest value. With hooks
    // the limit is theirs to set, and since this hook leaves it alone it stays 0.
    set_cycle_limit(ctx, 0);
    service(ctx, mem);
    EXPECT_EQ(ctx.cycle_limit, ~u64{0});
    set_hooks(&hooks);
    set_cycle_limit(ctx, 0);
    ctx.pc = 0x0C200010;
    service(ctx, mem);
    EXPECT_EQ(ctx.cycle_limit, 0u);
    EXPECT_EQ(hooks.service_pcs, (std::vector<u32>{0x0C200010}));
}

TEST_F(Dispatch, ReturnFromExceptionWithoutHooks) {
    struct Case {
        u32 sr;
        u32 ssr;
        bool swapped;
        bool limit_zeroed;
    };
    // The last row sets RB, so the banks swap, and lowers IMASK from 15 to 0, so the limit is
    // zeroed. A change of T alone must do neither.
    const Case cases[] = {
        {0x700000F0, 0x400000F1, true, true},    // RB, BL and IMASK change
        {0x600000F0, 0x600000F0, false, false},  // nothing changes
        {0x400000F0, 0x400000F1, false, false},  // only T
        {0x400000F0, 0x60000000, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.sr << " <- " << k.ssr);
        // The two banks hold different values, so r[0] reads 100 after a swap and 0 without one.
        for (u32 i = 0; i < 8; ++i) {
            ctx.r[i] = i;
            ctx.r_bank[i] = 100 + i;
        }
        ctx.sr = k.sr;
        ctx.ssr = k.ssr;
        ctx.spc = 0x8C012340;
        set_cycle_limit(ctx, 5000);
        EXPECT_FALSE(return_from_exception(ctx, mem));
        EXPECT_EQ(ctx.sr, k.ssr & SR_MASK);
        EXPECT_EQ(ctx.t, k.ssr & 1u);
        EXPECT_EQ(ctx.pc, 0x8C012340u);
        EXPECT_EQ(ctx.r[0], k.swapped ? 100u : 0u);
        EXPECT_EQ(ctx.cycle_limit, k.limit_zeroed ? 0u : 5000u);
    }
}

TEST_F(Dispatch, ReturnFromExceptionAsksWhetherAnExceptionWasInProgressBeforeTheRte) {
    set_hooks(&hooks);
    ctx.spc = 0x0C200010;
    // With hooks, the result is the answer of in_exception, while the new pc comes from the hook's
    // rte.
    hooks.exception_in_progress = true;
    EXPECT_TRUE(return_from_exception(ctx, mem));
    hooks.exception_in_progress = false;
    EXPECT_FALSE(return_from_exception(ctx, mem));
    EXPECT_EQ(hooks.rtes, 2);
    EXPECT_EQ(ctx.pc, 0x0C200010u);
}

TEST_F(Dispatch, ControlFlowThrowsAndTheirTrace) {
    // Run once plain and once with QUARL_TRACE_NONLOCAL set (a second ctest
    // entry); the line appears exactly when the switch is on.
    ctx.pc = 0x0C010010;
    ::testing::internal::CaptureStderr();
    try {
        throw_nonlocal(ctx, mem, 0x0C020000);
    } catch (const NonLocalReturn& e) {
        EXPECT_EQ(e.pc, 0x0C020000u);
    }
    resume_at(ctx, mem, 0x0C200010, false);
    // The failed resume is traced before it throws, and it leaves its target in ctx.pc.
    EXPECT_THROW(resume_at(ctx, mem, 0x0C300000, false), std::runtime_error);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.pc, 0x0C300000u);
    // The texts depend on SetUp: r15 is the value set there, and pr is 0 because the context
    // starts zeroed. A resume that finds no function prints 0x00000000 in its place.
    if (trace_nonlocal()) {
        EXPECT_EQ(err,
                  "nonlocal: rts from pc 0x0c010010 to 0x0c020000 (r15 0x8c00f000)\n"
                  "resume: 0x0c200010 -> inside 0x0c200000 (pr 0x00000000 r15 0x8c00f000)\n"
                  "resume: 0x0c300000 -> untranslated 0x00000000 (pr 0x00000000 r15 0x8c00f000)\n");
    } else {
        EXPECT_EQ(err, "");
    }

    try {
        throw_checkpoint(ctx, mem, 0x0C200010);
    } catch (const CheckpointReturn& e) {
        EXPECT_EQ(e.pc, 0x0C200010u);
    }
    // ctx.pc was 0x0C300000 before, so throw_checkpoint must have stored its target there as well
    // as in the exception.
    EXPECT_EQ(ctx.pc, 0x0C200010u);
}

}  // namespace
}  // namespace quarl::sh4
