// The ways control goes on from each instruction of a body, for forward
// passes over it (which registers the Context holds, what the stack
// pointer is).
#pragma once

#include <vector>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

// One step of the body: the instruction at a, reached other than as a
// delay slot, with the slot of a delayed branch, and where control goes
// after both.
struct FlowStep {
    std::vector<u32> runs;  // the instructions that take effect: a, then its slot
    struct Next {
        u32 to;
        bool after_call;  // reached when a call out returns (the body then reads every register again)
    };
    std::vector<Next> next;  // within the function only
};

// The step at a (an address of f.flow). An undecodable word or one the
// body does not translate runs nothing and ends the body, as does a slot
// that cannot stand there.
FlowStep flow_step(const TableSpec& input, const FunctionInfo& f, u32 a);

}  // namespace quarl::xlat
