// Loops whose memory accesses can be proven to stay in one page of main RAM
// for the whole loop, checked once when the loop is entered.
//
// A plan covers a loop that is one address range [start, end] ending in its
// only backward branch, entered from outside at one point, the head: start,
// or for a loop gcc rotated the test it jumps to (resume labels inside are
// fine, they run the checked copy),
// with no nested loop and no call out of the body other than the cycle
// check on its back edge. Every register is followed through one iteration
// as "its value at head plus a constant" where that holds; an access whose
// address is such a value (or the sum of two, for [R0,Rn]) has its byte
// range known relative to head, and a register that ends the iteration as
// its own value plus s moves by s per iteration. When the loop ends on DT
// Rc and BF (the SH-4's counted loop) Rc bounds the iterations, so moving
// bases are covered too; otherwise only bases that do not move are. A loop
// inside the range is followed as one step when it is counted at its end,
// has no other exit and starts with a known count: its accesses become
// spans of the outer loop and its registers move by count times their
// stride. A loop with any access that cannot be so described gets no plan.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

using s64 = std::int64_t;

// The accesses of one kind ('R' reads, 'W' writes) the body makes through one
// guest register (the instruction's address register) whose addresses
// derive from one root: the value at head of root_a (plus that of
// root_b when root_b >= 0), or the constant 0 when root_a < 0. Offsets are
// bytes from the root at the start of an iteration; [lo, hi) covers every
// byte such an access touches.
struct SpanGroup {
    int reg = 0;
    char kind = 'R';
    int root_a = -1;
    int root_b = -1;
    s64 lo = 0;
    s64 hi = 0;
    s64 stride = 0;  // how far the root moves per iteration
};

struct LoopPlan {
    u32 start = 0;                // first instruction of the range, the backward branch's target
    u32 head = 0;                 // where the loop is entered: start, or one point inside for a loop gcc
                                  // rotated (entered at its test); offsets are relative to the registers here
    u32 end = 0;                  // last instruction of the range (the back edge's delay slot if it has one)
    u32 back = 0;                 // the backward branch
    int counter = -1;             // Rc of the DT that bounds the iterations, or -1
    bool counted_at_end = false;  // DT Rc; BF head at the end, head = start
    bool exits = false;           // a branch leaves the range before the loop ends
    std::vector<SpanGroup> groups;
    // How far each register moves per iteration, where it does (bit k of
    // moving set): what a loop around this one needs to follow it.
    u32 moving = 0;
    s64 moves[16] = {};
};

// The width in bytes (4 or 8) of the FMOV at an address in the body being
// written, or 0 when it is decided only at run time.
using FmovWidth = std::function<u32(u32)>;

// Plans for the loops of f, by head.
std::map<u32, LoopPlan> plan_loops(const TableSpec& input, const FunctionInfo& f, const FmovWidth& fmov_width);

}  // namespace quarl::xlat

namespace quarl::xlat {

// The frame of a body: the accesses made through registers that hold the
// stack pointer the body was entered with (E) plus a constant, followed
// through the whole body, so that one check of the span they cover
// (E + lo .. E + hi) proves them all. The values a proof relies on hold
// only on straight paths from where the body checked them: it checks at
// its start, when a call out returns and after the service call of a
// backward branch, against the values known there, and holds the proof
// until its next call out. Calls keep R14 and R15 (the check tells); every
// other register is unknown after one.
struct FrameValue {
    int reg = 0;
    bool frame = false;  // Rk = E + value; else Rk = value
    s64 value = 0;
};

struct FramePlan {
    s64 lo = 0;
    s64 hi = 0;
    std::set<u32> proven;                           // instructions whose every access lies in the span
    std::map<u32, std::vector<FrameValue>> values;  // before each instruction, those known
};

FramePlan plan_frame(const TableSpec& input, const FunctionInfo& f, const FmovWidth& fmov_width);

}  // namespace quarl::xlat
