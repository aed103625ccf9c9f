// Guesses of the targets of register calls.
//
// A JSR through a register that the code loaded with a constant in another
// block (before a call out or a branch target) has no known target: the
// register may have changed on the way. It mostly has not (libgcc calls the
// same routine twice through one register, with a call between), so the
// body compares the register with the constant and calls that function
// directly when they agree, and through the runtime's lookup otherwise.
#pragma once

#include <map>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

// JSR address -> the constant last loaded into its register on the
// straight line before it, for the JSRs of f without a known target.
std::map<u32, u32> guessed_call_targets(const TableSpec& input, const FunctionInfo& f);

}  // namespace quarl::xlat
