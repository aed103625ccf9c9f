// C++ emission: bodies and entries of every function, the registration
// tables, split into translation units. Output depends only on the input,
// so the same input gives byte-identical files.
#pragma once

#include <string>
#include <vector>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

// A body whose code holds more exits to the host frame (slow memory paths
// and calls, each handing the registers over) or more lines than these is
// written as parts, host functions of its blocks in address order, each
// about an equal share of it. gcc's time and memory for a function grow with
// both, the exits most: at -O2 a body of 14,700 lines and 3,800 exits takes
// 2.1 GB and 160 s, a part within these bounds well under a gigabyte.
constexpr size_t kPartExits = 1000;
constexpr size_t kPartLines = 8000;
// A hub, a label that parts other than its own reach, is copied into every
// part when the code from it to its first jump is at most this long, while
// all the copies of all hubs hold at most the budget's instructions.
constexpr size_t kHubInstructions = 64;
constexpr size_t kHubBudget = 1200;

struct EmitOptions {
    std::string name;                // C identifier: namespace and file prefix
    int units = 4;                   // number of body translation units
    size_t part_exits = kPartExits;  // the bounds of a body written whole
    size_t part_lines = kPartLines;
};

// The exits of one written body.
size_t host_exits(const std::string& body);

struct OutputFile {
    std::string name;
    std::string text;
};

// The statement of one straight-line instruction at pc as the generic body
// of a function of it alone writes it outside loops (for tests); "" for
// transfers, TRAPA and instructions not translated.
std::string instruction_statement(const TableSpec& input, const Insn& insn, u32 pc);

// The body of one function (for tests and inspection); with variant, its
// single-precision variant, or "" when it has none.
std::string emit_body(const TableResult& table, size_t table_index, const FunctionInfo& f, bool variant = false);

// The direct form of one function (for tests), or "" when its body allows
// none: the host function its known callers enter with the registers it
// uses as arguments, returning the ones it writes.
std::string emit_direct_body(const TableResult& table, size_t table_index, const FunctionInfo& f);

std::vector<OutputFile> emit_program(const std::vector<TableResult>& tables, const EmitOptions& options);

}  // namespace quarl::xlat
