// Function discovery and per-function control flow: reachable code, resume
// labels, jump tables and call targets known at translation time.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/translator/image.h"

namespace quarl::xlat {

// One table of translated functions: a code region, how its records are
// conditioned, and where its literals come from.
struct TableSpec {
    std::string name;
    Image view;             // the bytes of the region as they stand when the code runs
    u32 guard_address = 0;  // 0 = no guard
    u32 guard_value = 0;
    bool code_copies = false;
    bool fold_literals = true;
    std::vector<u32> seeds;     // function starts given by the input
    std::vector<Symbol> sized;  // starts with a known size
    std::set<u32> exclude;      // never a function start (exclusions, HLE addresses)
    bool pointer_scan = false;
    bool prologue_sweep = false;
};

struct FunctionInfo {
    u32 start = 0;
    u32 end = 0;
    std::map<u32, Insn> insns;  // every reachable instruction, delay slots included
    std::set<u32> flow;         // instructions reached other than as a delay slot
    std::set<u32> labels;       // resume labels, the start first
    // BRAF or JMP address -> its distinct in-function targets: the entries of
    // a jump table, or the one constant target of a far jump.
    std::map<u32, std::vector<u32>> braf_targets;
    std::map<u32, u32> constant_exits;  // BRAF or JMP address -> constant target outside (registered form)
    std::map<u32, u32> known_jsr;       // JSR or BSRF address -> constant target
    // Halfwords the function reads as PC-relative literals: data, which no
    // walk enters (a call that returns there stops the run).
    std::set<u32> literals;
    // Halfwords of its jump tables and the words MOVA points at: data that
    // no function start found by a scan may lie in.
    std::set<u32> tables;
    // The constants it takes for the addresses of accesses (literals, on
    // through registers and stack slots): data, whatever it looks like.
    std::set<u32> data_addresses;
    std::vector<u32> vbr_values;  // constants the function writes to VBR
    bool has_rts = false;
};

struct TableResult {
    TableSpec input;
    std::vector<FunctionInfo> functions;  // sorted by start
    std::vector<std::string> reports;     // what could not be translated as asked
    std::vector<u32> untranslated;        // reached instructions with no translated form
};

// Whether a literal at addr is a translation-time constant of this table.
bool literal_is_constant(const TableSpec& input, u32 addr, u32 width);

// Reachability and labels of [start, end).
FunctionInfo analyze_function(const TableSpec& input, u32 start, u32 end, std::vector<std::string>* reports);

// Discovers the function set to a fixed point and analyses every function.
TableResult discover(const TableSpec& input);

}  // namespace quarl::xlat
