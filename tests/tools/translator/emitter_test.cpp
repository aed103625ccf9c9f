// The statements the emitter writes for instructions: every decodable word
// gets a statement that agrees with its row of facts or is counted as not
// translated, never both; every decodable floating-point word gets a
// statement in every body, and only the instructions whose meaning depends
// on FPSCR.PR or FPSCR.SZ test it; the count of instructions not translated
// and the bodies' calls of unimplemented_instruction agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/translator/guest_words.h"
#include "tools/translator/analysis.h"
#include "tools/translator/division.h"
#include "tools/translator/emitter.h"
#include "translated/ops_mem_names.h"

namespace quarl::xlat {
namespace {

constexpr u32 kBase = test::kWordsBase;

// An image of one function at kBase: the words, then rts; nop.
TableSpec image_of(const std::vector<u16>& words) {
    return test::image_of_words(test::operator+(words, {0x000B, 0x0009}));
}
TableResult function_of(const std::vector<u16>& words) { return discover(image_of(words)); }

// The code of a body's first statement: the text between the braces of
// the first line that ends in a disassembly comment.
std::string first_statement(const std::string& body) {
    const size_t k = body.find(" }  // ");
    if (k == std::string::npos) return "";
    const size_t start = body.rfind('\n', k) + 1;
    if (body.compare(start, 4, "  { ") != 0) return "";
    return body.substr(start + 4, k - start - 4);
}

// The code of the statement written for the instruction at a, or "" when
// the body has none: the text between the braces of the line whose comment
// is the instruction's disassembly. A call out that hands the Context only
// the registers it lacks (stores, then QX_REST) reads as the QX_OUT of the
// statement alone.
std::string statement_at(const std::string& body, const Insn& i, u32 a) {
    std::string text = disassemble(i, a);
    std::replace(text.begin(), text.end(), '\t', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const size_t k = body.find(" }  // " + text + "\n");
    if (k == std::string::npos) return "";
    const size_t start = body.rfind('\n', k) + 1;
    if (body.compare(start, 4, "  { ") != 0) return "";
    static const std::regex handed(R"((c\.r\[\d+\] = R\d+; )*QX_REST)");
    return std::regex_replace(body.substr(start + 4, k - start - 4), handed, "QX_OUT");
}

// The general registers a statement assigns to (R5 = ..., R5 += ...).
u32 assigned_registers(const std::string& code) {
    u32 out = 0;
    for (size_t k = code.find('R'); k != std::string::npos; k = code.find('R', k + 1)) {
        if (k > 0 && (std::isalnum(static_cast<unsigned char>(code[k - 1])) || code[k - 1] == '_')) continue;
        size_t e = k + 1;
        int r = 0;
        while (e < code.size() && std::isdigit(static_cast<unsigned char>(code[e]))) r = r * 10 + (code[e++] - '0');
        if (e == k + 1 || r > 15) continue;
        for (const char* op : {" = ", " += ", " -= ", " &= ", " |= ", " ^= ", " <<= ", " >>= "})
            if (code.compare(e, std::strlen(op), op) == 0) out |= 1u << r;
    }
    return out;
}

// Whether a statement assigns to T.
bool assigns_t(const std::string& code) {
    for (size_t k = code.find("T = "); k != std::string::npos; k = code.find("T = ", k + 1))
        if (k == 0 ||
            !(std::isalnum(static_cast<unsigned char>(code[k - 1])) || code[k - 1] == '_' || code[k - 1] == '.'))
            return true;
    return false;
}

size_t occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t k = text.find(word); k != std::string::npos; k = text.find(word, k + 1)) ++count;
    return count;
}

// Every call of unimplemented_instruction in a text: address -> word.
std::map<u32, u16> unimplemented_calls(const std::string& text) {
    std::map<u32, u16> out;
    const std::string call = "unimplemented_instruction(c, ";
    for (size_t k = text.find(call); k != std::string::npos; k = text.find(call, k + 1)) {
        unsigned word = 0, at = 0;
        if (std::sscanf(text.c_str() + k + call.size(), "0x%Xu, 0x%Xu", &word, &at) == 2)
            out[at] = static_cast<u16>(word);
    }
    return out;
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

// Each word alone in a function: its row says whether it is translated; a
// translated word other than a transfer or TRAPA has a statement whose
// memory accesses, calls out, register and T writes are the ones its row
// states. Whether a body counts a word as not translated and calls
// unimplemented_instruction for it depends on its operation alone: one word
// of each is translated whole, and its body writes the same statement.
TEST(Instructions, EveryWordHasAStatementOrIsCountedNeverBoth) {
    namespace mr = ::quarl::sh4::mem_routines;
    std::set<Op> whole;
    int untranslated = 0;
    for (u32 w = 0; w <= 0xFFFF; ++w) {
        const Insn i = decode(static_cast<u16>(w));
        if (i.op == Op::Invalid) continue;
        const InsnFacts& row = facts(i.op);
        const TableSpec image = image_of({static_cast<u16>(w)});
        const std::string code = instruction_statement(image, i, kBase);
        if (whole.insert(i.op).second) {
            const TableResult t = discover(image);
            ASSERT_EQ(t.functions.front().start, kBase) << std::hex << w;
            const std::string body = emit_body(t, 0, t.functions.front());
            const bool counted = std::count(t.untranslated.begin(), t.untranslated.end(), kBase) == 1;
            ASSERT_EQ(counted, untranslatable(i.op)) << std::hex << w;
            ASSERT_EQ(unimplemented_calls(body).count(kBase) == 1, counted) << std::hex << w;
            // A divide step works on the body's local Q and M.
            const std::string step = division_step_code(i);
            EXPECT_EQ(statement_at(body, i, kBase), step.empty() ? code : step) << std::hex << w;
            EXPECT_EQ(i.op == Op::TRAPA, body.find("op_trapa(c, m, ") != std::string::npos) << std::hex << w;
        }
        if (untranslatable(i.op)) {
            EXPECT_EQ(code, "") << std::hex << w;
            ++untranslated;
            continue;
        }
        if (is_branch(i.op) || i.op == Op::TRAPA) continue;
        const std::string where = disassemble(i, kBase) + ": " + code;
        ASSERT_NE(code.find_first_not_of(' '), std::string::npos) << where << "no statement";
        // Memory: the full routines of the access width, as the row says (a
        // literal the table folds reads nothing).
        const bool reads = code.find("full_read") != std::string::npos;
        const bool writes = code.find("full_write") != std::string::npos;
        const bool row_reads = row.mem == Mem::Read || row.mem == Mem::Update;
        const bool row_writes = row.mem == Mem::Write || row.mem == Mem::Update;
        EXPECT_TRUE(reads == row_reads || (row.addr == Addr::Pc && !reads)) << where;
        EXPECT_EQ(writes, row_writes) << where;
        const int bytes = row.bytes != 0 ? row.bytes : 4;
        EXPECT_TRUE(!reads || code.find(mr::full_read.of(bytes)) != std::string::npos) << where;
        EXPECT_TRUE(!writes || code.find(mr::full_write.of(bytes)) != std::string::npos) << where;
        // A call out of the body other than an access's slow path is one no
        // loop plan may hold.
        const size_t calls_out =
            occurrences(code, "QX_OUT") - occurrences(code, "full_read") - occurrences(code, "full_write");
        EXPECT_TRUE(calls_out == 0 || !row.loop) << where;
        // The general registers it assigns are among those it may write, and
        // one that writes T is not one the analysis keeps a compare across.
        EXPECT_EQ(assigned_registers(code) & ~written_registers(i), 0u) << where;
        EXPECT_TRUE(!assigns_t(code) || (row.t != TBit::Keeps && row.t != TBit::Reads)) << where;
    }
    EXPECT_EQ(whole.size(), static_cast<size_t>(Op::Count) - 1);
    EXPECT_GE(untranslated, 1);  // LDTLB, which has no TLB to load here
}

// A program whose instructions with no translated form stand in both
// places they can (on a path and in a delay slot), beside the other words
// a body cannot run: an undecodable word and a transfer in a delay slot.
// Every address the bodies hand to unimplemented_instruction is one of
// these, and the summary's count is exactly the first kind.
TEST(Instructions, TheCountOfUntranslatedInstructionsAgreesWithTheBodies) {
    const TableResult t = function_of({
        0x8901,  // +0  bt +6
        0x0038,  // +2  ldtlb (on the path not taken)
        0x0009,  // +4
        0x8901,  // +6  bt +12
        0xFFFF,  // +8  undecodable
        0x0009,  // +10
        0x8901,  // +12 bt +18
        0xA000,  // +14 bra +18
        0xA000,  // +16 a transfer in its slot
        0xA000,  // +18 bra +22
        0x0038,  // +20 ldtlb in its slot
    });
    EmitOptions o;
    o.name = "agree";
    o.units = 1;
    std::map<u32, u16> calls;
    for (const OutputFile& f : emit_program({t}, o)) calls.merge(unimplemented_calls(f.text));
    std::vector<u32> expected;
    for (const auto& [a, word] : calls) {
        const Insn i = decode(word);
        const bool in_slot = a >= kBase + 2 && is_delayed_branch(decode(t.input.view.read16(a - 2).value()).op);
        if (i.op == Op::Invalid || (in_slot && illegal_in_slot(i.op))) continue;  // no instruction to translate
        expected.push_back(a);
    }
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ(t.untranslated, expected);
    EXPECT_EQ(expected, (std::vector<u32>{kBase + 2, kBase + 20}));
}

}  // namespace
}  // namespace quarl::xlat
