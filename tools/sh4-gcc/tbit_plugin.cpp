// A plugin for the SH-4 gcc that keeps its T-bit tests.
//
// Debian 12's sh4-linux-gnu-gcc 12.2 miscompiles at -O1 and above in its SH
// T-bit combine passes (sh_treg_combine2 after split1, sh_treg_combine3
// after split3): they take the instruction that sets a register for a
// "reg == 0" or "reg != 0" branch test in the same basic block for a store
// of the T bit, delete the TST (often the load too) and branch on whatever
// T holds; a test made of two compares ("d >= 2^31" as "d > c || d == c",
// the heart of (unsigned)double) loses one and is turned around. Smallest
// case:
//
//   volatile unsigned a, b;
//   void f(void);
//   void g(void) { while (a != 3) {} if (b == 0) f(); }
//
// gives "mov.l @r3,r1; cmp/eq r1,r2; bf .L2; bt .L6" and never reads b.
// -fdisable-rtl- cannot name the passes (the back end registers them after
// the options are read) and no -f or -m option keeps them out, so this
// plugin puts a pass that never runs in the place of each, once the back
// end has registered its passes: at the start of the unit. Load it with
// -fplugin=; -fdump-passes then lists tbit_kept2 and tbit_kept3 where the
// combine passes stood.
#include "gcc-plugin.h"
#include "plugin-version.h"
#include "context.h"
#include "diagnostic-core.h"
#include "tree-pass.h"

int plugin_is_GPL_compatible;

namespace {

struct replaced {
    const char* combine;
    pass_data kept;
};

// The back end's pass names and the passes that take their places.
const replaced replacements[] = {
    {"sh_treg_combine2", {RTL_PASS, "tbit_kept2", OPTGROUP_NONE, TV_NONE, 0, 0, 0, 0, 0}},
    {"sh_treg_combine3", {RTL_PASS, "tbit_kept3", OPTGROUP_NONE, TV_NONE, 0, 0, 0, 0, 0}},
};

class kept_pass final : public rtl_opt_pass {
public:
    kept_pass(const pass_data& data, gcc::context* ctx) : rtl_opt_pass(data, ctx) {}
    bool gate(function*) override { return false; }
    opt_pass* clone() override { return new kept_pass(*this, m_ctxt); }
};

const char* plugin_name;

void replace_combine_passes(void*, void*) {
    // Once per compiler run: the pass list outlives the unit.
    static bool done = false;
    if (done) return;
    done = true;
    for (const replaced& r : replacements) {
        register_pass_info info{new kept_pass(r.kept, g), r.combine, 1, PASS_POS_REPLACE};
        register_pass(&info);
    }
}

}  // namespace

int plugin_init(plugin_name_args* args, plugin_gcc_version* version) {
    if (!plugin_default_version_check(version, &gcc_version)) {
        error("%s: built for gcc %s, loaded by gcc %s", args->base_name, gcc_version.basever, version->basever);
        return 1;
    }
    plugin_name = args->base_name;
    static plugin_info info{"1", "replaces the SH T-bit combine passes with passes that never run"};
    register_callback(plugin_name, PLUGIN_INFO, nullptr, &info);
    register_callback(plugin_name, PLUGIN_START_UNIT, replace_combine_passes, nullptr);
    return 0;
}
