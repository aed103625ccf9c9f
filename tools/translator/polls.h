// Polling loops: a loop whose passes are all alike until the next service.
//
// The loop is one straight run from the target of a taken backward branch
// to that branch (and its delay slot), with nothing in it that can change
// what the next pass sees: no store, no call, no system register, only
// reads of memory, and every register it writes recomputed within the pass
// from values the loop does not write (no counter, no value carried from
// one pass to the next). Each pass then takes the same path at the same
// cost until something outside the loop changes memory, and nothing can
// but a service, so at its back edge the loop may add whole passes at once
// up to the pass whose check calls service.
#pragma once

#include <map>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

struct PollLoop {
    u32 start = 0;       // the backward branch's target
    u32 branch = 0;      // the backward branch
    u32 cycles = 0;      // what one pass adds
    bool reads = false;  // reads memory at run time (literals the table folds are no reads)
};

// The polling loops of f, by the address of their backward branch.
std::map<u32, PollLoop> find_polls(const TableSpec& input, const FunctionInfo& f);

}  // namespace quarl::xlat
