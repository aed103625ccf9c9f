// The statements the emitter writes for instructions: every decodable
// floating-point word gets a statement in every body, and only the
// instructions whose meaning depends on FPSCR.PR or FPSCR.SZ test it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/translator/analysis.h"
#include "tools/translator/emitter.h"

namespace quarl::xlat {
namespace {

constexpr u32 kBase = 0x0C010000u;

// One function at kBase: the words, then rts; nop.
TableResult function_of(std::vector<u16> words) {
    words.push_back(0x000B);
    words.push_back(0x0009);
    TableSpec t;
    Segment code;
    code.address = kBase;
    for (u16 w : words) {
        code.bytes.push_back(static_cast<u8>(w));
        code.bytes.push_back(static_cast<u8>(w >> 8));
    }
    t.view.segments.push_back(code);
    t.seeds.push_back(kBase);
    return discover(t);
}

// The code of a body's first statement: the text between the braces of
// the first line that ends in a disassembly comment.
std::string first_statement(const std::string& body) {
    const size_t k = body.find(" }  // ");
    if (k == std::string::npos) return "";
    const size_t start = body.rfind('\n', k) + 1;
    if (body.compare(start, 4, "  { ") != 0) return "";
    return body.substr(start + 4, k - start - 4);
}

enum class Reads { None, Pr, Sz };

Reads expected_mode(Op op) {
    switch (op) {
    case Op::FADD:
    case Op::FSUB:
    case Op::FMUL:
    case Op::FDIV:
    case Op::FSQRT:
    case Op::FCMPEQ:
    case Op::FCMPGT:
    case Op::FLOAT:
    case Op::FTRC: return Reads::Pr;
    case Op::FMOV:
    case Op::FMOV_LOAD:
    case Op::FMOV_STORE:
    case Op::FMOV_RESTORE:
    case Op::FMOV_SAVE:
    case Op::FMOV_INDEX_LOAD:
    case Op::FMOV_INDEX_STORE: return Reads::Sz;
    default: return Reads::None;
    }
}

TEST(FpForms, EveryWordHasAStatementAndOnlyModeReadersTestTheMode) {
    int checked = 0;
    for (u32 w = 0xF000; w <= 0xFFFF; ++w) {
        const Insn i = decode(static_cast<u16>(w));
        if (i.op == Op::Invalid) continue;
        ASSERT_TRUE(is_fpu(i.op)) << std::hex << w;
        const TableResult t = function_of({static_cast<u16>(w)});
        ASSERT_EQ(t.functions.size(), 1u) << std::hex << w;
        const FunctionInfo& f = t.functions.front();
        const std::string generic = first_statement(emit_body(t, 0, f));
        ASSERT_NE(generic.find_first_not_of(' '), std::string::npos) << std::hex << w;
        const bool pr = generic.find("if ((FS & FPSCR_PR) != 0u)") == 0;
        const bool sz = generic.find("if ((FS & FPSCR_SZ) != 0u)") == 0;
        const Reads reads = expected_mode(i.op);
        EXPECT_EQ(pr, reads == Reads::Pr) << std::hex << w << ": " << generic;
        EXPECT_EQ(sz, reads == Reads::Sz) << std::hex << w << ": " << generic;
        // Entered with PR and SZ clear, the variant knows the mode: one form.
        const std::string variant = emit_body(t, 0, f, true);
        if (reads != Reads::None) {
            ASSERT_FALSE(variant.empty()) << std::hex << w;
            const std::string single = first_statement(variant);
            EXPECT_EQ(single.find("FPSCR_"), std::string::npos) << std::hex << w << ": " << single;
            // The single form is the generic body's else branch.
            const std::string tail = " } else { " + single + " }";
            EXPECT_TRUE(generic.size() > tail.size() && generic.ends_with(tail)) << std::hex << w << ": " << single;
        } else {
            EXPECT_TRUE(variant.empty()) << std::hex << w;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 3790);
}

}  // namespace
}  // namespace quarl::xlat
