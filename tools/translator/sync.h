// Which guest registers a body must hand to the Context at a call out.
//
// A body reads every register from the Context after each call out (and at
// its start), so between two calls the Context already holds every
// register the code has not written since. Stores of the others are all a
// call needs: a register read back and left alone is not stored again,
// which also lets the compiler drop the read.
#pragma once

#include <map>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

// For each instruction reached in f other than as a delay slot: the
// registers (bit k = Rk) that may have been written since the Context last
// held them, for any call out made while the instruction runs (its own and
// its delay slot's writes included). A register not in the mask holds in
// the body what the Context holds. A call of direct_results (call address
// -> the registers the callee hands back) may pass registers and results
// outside the Context: after it the Context may still lack the registers
// the call did not store, and those results too.
std::map<u32, u32> unsynced_registers(const TableSpec& input, const FunctionInfo& f,
                                      const std::map<u32, u32>& direct_results = {});

}  // namespace quarl::xlat
