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
// A large function of this many instructions or more is compiled without
// optimisation: at every level from -Og up gcc needs more than 2 GB for it.
constexpr size_t kHugeFunctionInstructions = 12000;
bool is_huge(const FunctionInfo& f);

struct OutputFile {
    std::string name;
    std::string text;
};

// The body of one function (for tests and inspection); with variant, its
// single-precision variant, or "" when it has none.
std::string emit_body(const TableResult& table, size_t table_index, const FunctionInfo& f, bool variant = false);

std::vector<OutputFile> emit_program(const std::vector<TableResult>& tables, const EmitOptions& options);

}  // namespace quarl::xlat
