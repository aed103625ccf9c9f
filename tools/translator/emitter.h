// C++ emission: bodies and entries of every function, the registration
// tables, split into translation units. Output depends only on the input,
// so the same input gives byte-identical files.
#pragma once

#include <string>
#include <vector>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

struct EmitOptions {
    std::string name;  // C identifier: namespace and file prefix
    int units = 4;     // number of body translation units
};

// A function of this many labels or more (an interpreter's dispatch loop)
// keeps the guest registers in the Context rather than in locals, and each of
// its forms goes to a unit of its own choosing.
constexpr size_t kLargeFunctionLabels = 1000;
bool is_large(const FunctionInfo& f);
// A large function's body with this many exits to the host frame or more
// (slow memory paths and calls, each handing the registers over) is compiled
// without optimisation. In the large form gcc's memory follows the exits, not
// the length: at -O2 a body of 26,000 lines and under 1,000 exits takes
// 0.7 GB, one of 17,800 lines and 3,100 exits 1.8 GB, one of 26,000 lines and
// 6,100 exits more than 3 GB (and more than 2 GB at every level from -Og up).
// Bodies in the usual form compile at -O2 with 5,000 exits.
constexpr size_t kHugeFunctionExits = 3400;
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

std::vector<OutputFile> emit_program(const std::vector<TableResult>& tables, const EmitOptions& options);

}  // namespace quarl::xlat
