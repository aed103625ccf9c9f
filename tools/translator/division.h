// Divide steps: the runs of DIV1 a body computes at once, and the forms of
// DIV0U, DIV0S and DIV1 on Q and M held in a local of the body.
//
// The SH-4 divides in steps: DIV0U or DIV0S sets Q, M and T up, then each
// DIV1 makes one bit. Compilers write the steps in two shapes, which the
// body computes with host division (translated/ops_div.h):
// - rounds: ROTCL Ra; DIV1 Rd,Rb, repeated (32 rounds divide 32 bits; the
//   title's compilers and libgcc's step routines write them);
// - steps: DIV1 Rm,Rn repeated, the quotient bits shifting into Rn below
//   the remainder (libgcc's 16-bit steps, with the divisor in Rm's high
//   half).
// A run is a straight line inside one block: no label after its first
// instruction, every instruction reached and translatable, the same
// registers throughout, Rd (Rm) neither Ra nor Rb (Rn).
#pragma once

#include <map>
#include <string>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

struct DivisionRun {
    enum class Kind : u8 { Steps, Rounds };
    Kind kind = Kind::Steps;
    u32 start = 0;
    u32 insns = 0;  // instructions covered
    u32 steps = 0;  // DIV1 in it
    int rn = 0;     // DIV1 Rm,Rn
    int rm = 0;
    int ra = -1;  // rounds: the ROTCL register
};

// Shorter runs are left as single steps: below this a host division costs
// about what the steps cost (4 steps take 10 ns one by one, 6 ns at once).
constexpr u32 kMinDivisionSteps = 4;

// The runs of f by first instruction, each at most 32 steps (a longer line
// is cut into runs of 32).
std::map<u32, DivisionRun> find_division_runs(const TableSpec& input, const FunctionInfo& f);

// Whether f has DIV0U, DIV0S or DIV1 and so keeps Q and M in a local.
bool divides(const FunctionInfo& f);

// The local that holds Q and M, and its hand-over to and from the Context.
inline constexpr const char* kQmLocal = "QM";
std::string qm_to_context();
std::string qm_from_context();

// The statement of a run; with local false Q and M are taken from sr and
// put back around it.
std::string division_run_code(const DivisionRun& run, bool local);
// DIV0U, DIV0S and DIV1 on the local; "" for any other instruction.
std::string division_step_code(const Insn& i);

}  // namespace quarl::xlat
