// Function discovery and the control-flow facts the emitter relies on:
// the search reaches its fixed point and then runs the pointer scan and the
// prologue sweep, ends are even, literals are data, a start inside a
// function's code is nested in it, register jumps and calls to constants of
// their block are resolved, and gcc's jump tables are enumerated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tools/translator/analysis.h"
#include "tools/translator/emitter.h"

namespace quarl::xlat {
namespace {

constexpr u32 kBase = 0x0C010000u;

// A code segment of little-endian halfwords at kBase, plus an optional
// data segment (not executable) of words at 0x0C020000.
TableSpec image_of(const std::vector<u16>& words, const std::vector<u32>& data = {}, bool odd_tail = false) {
    TableSpec t;
    Segment code;
    code.address = kBase;
    for (u16 w : words) {
        code.bytes.push_back(static_cast<u8>(w));
        code.bytes.push_back(static_cast<u8>(w >> 8));
    }
    if (odd_tail) code.bytes.push_back(0);
    t.view.segments.push_back(code);
    if (!data.empty()) {
        Segment d;
        d.address = 0x0C020000u;
        d.executable = false;
        for (u32 v : data)
            for (int k = 0; k < 4; ++k) d.bytes.push_back(static_cast<u8>(v >> (8 * k)));
        t.view.segments.push_back(d);
    }
    t.seeds.push_back(kBase);
    return t;
}

const FunctionInfo* function_at(const TableResult& r, u32 start) {
    for (const FunctionInfo& f : r.functions)
        if (f.start == start) return &f;
    return nullptr;
}

std::vector<u32> starts(const TableResult& r) {
    std::vector<u32> out;
    for (const FunctionInfo& f : r.functions) out.push_back(f.start - kBase);
    return out;
}

// The entry calls A through a literal; B is named only by a pointer in the
// data, C only by its prologue. A second pointer names text, which is no
// function. The code segment ends at an odd address.
const std::vector<u16> kProgram = {
    0x4F22, 0xD103, 0x410B, 0x0009, 0x4F26, 0x000B, 0x0009, 0x0009,  // 0x00: sts.l pr; mov.l 0x10,r1; jsr @r1 ...
    0x0020, 0x0C01,                                                  // 0x10: literal: A
    0x0009, 0x0009, 0x0009, 0x0009, 0x0009, 0x0009,                  // 0x14: filler
    0x000B, 0x0009,                                                  // 0x20: A: rts; nop
    0xE001, 0x000B, 0x0009, 0x0009,                                  // 0x24: B: mov #1,r0; rts; nop
    0x2FE6, 0xE002, 0x000B, 0x6EF6,          // 0x2C: C: mov.l r14,@-r15; ... rts; mov.l @r15+,r14
    0x6568, 0x6C6C, 0x206F, 0x6F77, 0x0000,  // 0x34: "hello wo", then zeros
};

TEST(Discovery, FixedPointThenPointerScanAndPrologueSweep) {
    struct Case {
        bool scan, sweep;
        std::vector<u32> starts;
    };
    const Case cases[] = {
        {false, false, {0x00, 0x20}},
        {true, false, {0x00, 0x20, 0x24}},
        {false, true, {0x00, 0x20, 0x2C}},
        {true, true, {0x00, 0x20, 0x24, 0x2C}},
    };
    for (const Case& k : cases) {
        TableSpec input = image_of(kProgram, {kBase + 0x24, kBase + 0x34}, true);
        input.pointer_scan = k.scan;
        input.prologue_sweep = k.sweep;
        const TableResult r = discover(input);
        EXPECT_EQ(starts(r), k.starts) << k.scan << k.sweep;
        // Every end is even, the last one too although the segment ends at an
        // odd address.
        for (const FunctionInfo& f : r.functions) EXPECT_EQ(f.end & 1u, 0u) << std::hex << f.start;
        EXPECT_EQ(r.functions.back().end, kBase + 0x3E) << k.scan << k.sweep;
    }
}

TEST(Discovery, OddSymbolSizeEndsAtAnEvenAddress) {
    TableSpec input = image_of(kProgram);
    input.sized.push_back({kBase + 0x24, 5, "b"});
    input.seeds.push_back(kBase + 0x24);
    const TableResult r = discover(input);
    const FunctionInfo* b = function_at(r, kBase + 0x24);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->end, kBase + 0x28);
}

// A register jump resolves only when its block loads the constant (and the
// literal is folded); a value that crosses a label stays dynamic.
TEST(Discovery, ConstantJumpTargetsComeFromTheirBlock) {
    struct Case {
        const char* what;
        std::vector<u16> words;
        bool fold;
        bool resolved;
    };
    // The literal at 0x0C ends the function; the target at 0x20 lies past it.
    const std::vector<u16> tail = {0x0020, 0x0C01, 0x0009, 0x0009, 0x0009, 0x0009,
                                   0x0009, 0x0009, 0x0009, 0x0009, 0x000B, 0x0009};
    auto with_tail = [&](std::vector<u16> w) {
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    };
    const Case cases[] = {
        // mov.l 0x0C,r1; jmp @r1; nop; filler
        {"literal in the block", with_tail({0xD102, 0x412B, 0x0009, 0x0009, 0x0009, 0x0009}), true, true},
        {"literal read at run time", with_tail({0xD102, 0x412B, 0x0009, 0x0009, 0x0009, 0x0009}), false, false},
        // mov.l 0x0C,r1; bra next; nop; next: jmp @r1; nop
        {"across a label", with_tail({0xD102, 0xA000, 0x0009, 0x412B, 0x0009, 0x0009}), true, false},
    };
    for (const Case& k : cases) {
        TableSpec input = image_of(k.words);
        input.sized.push_back({kBase, 0x10, "f"});
        input.fold_literals = k.fold;
        const TableResult r = discover(input);
        const FunctionInfo* f = function_at(r, kBase);
        ASSERT_NE(f, nullptr) << k.what;
        const u32 jmp = k.words[1] == 0x412B ? kBase + 2 : kBase + 6;
        EXPECT_EQ(f->constant_exits.count(jmp), k.resolved ? 1u : 0u) << k.what;
        // The tail call's target is a function start only when it is known.
        EXPECT_EQ(function_at(r, kBase + 0x20) != nullptr, k.resolved) << k.what;
    }
}

// A call whose return address is a literal of its function (one that does
// not return, with the pool after it): the literal is data, no walk enters
// it, nothing starts there, and the body stops there with the two addresses.
TEST(Discovery, LiteralsAreDataAndACallThatReturnsIntoThemStops) {
    // mov.l 0x08,r1; nop; jsr @r1; nop; .long 0x0C010020; ...; 0x20: rts; nop
    TableSpec input = image_of({0xD101, 0x0009, 0x410B, 0x0009, 0x0020, 0x0C01, 0x0009, 0x0009, 0x0009, 0x0009, 0x0009,
                                0x0009, 0x0009, 0x0009, 0x0009, 0x0009, 0x000B, 0x0009});
    const TableResult r = discover(input);
    EXPECT_EQ(starts(r), (std::vector<u32>{0x00, 0x20}));
    const FunctionInfo* f = function_at(r, kBase);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->literals, (std::set<u32>{kBase + 8, kBase + 10}));
    EXPECT_EQ(f->flow.count(kBase + 8), 0u);
    EXPECT_EQ(f->labels, (std::set<u32>{kBase}));
    EmitOptions options;
    options.name = "data";
    options.units = 1;
    std::string text;
    for (const OutputFile& file : emit_program({r}, options)) text += file.text;
    EXPECT_NE(text.find("ran_into_data(c, 0x0C010004u, 0x0C010008u, true);"), std::string::npos);
}

// A start that some other code names (E, branched to from G) ends the
// function before it (F) only where F's code ends there: F's branch past E
// holds E inside F, a call of F's that returns at E does not.
TEST(Discovery, AStartInsideAFunctionsCodeIsNestedInIt) {
    struct Case {
        const char* what;
        std::vector<u16> f;  // F at 0x00, E at 0x08
        u32 f_end;
    };
    const Case cases[] = {
        // bt 0x0C; nop; rts; nop; E: nop; nop; 0x0C: rts; nop
        {"branch past", {0x8904, 0x0009, 0x000B, 0x0009, 0x0009, 0x0009, 0x000B, 0x0009}, 0x10},
        // nop; nop; bsr G; nop; E: nop; nop; rts; nop
        {"call returns there", {0x0009, 0x0009, 0xB004, 0x0009, 0x0009, 0x0009, 0x000B, 0x0009}, 0x08},
    };
    for (const Case& k : cases) {
        std::vector<u16> words = k.f;
        words.insert(words.end(), {0xAFFA, 0x0009});  // G at 0x10: bra E; nop
        TableSpec input = image_of(words);
        input.seeds.push_back(kBase + 0x10);
        const TableResult r = discover(input);
        EXPECT_EQ(starts(r), (std::vector<u32>{0x00, 0x08, 0x10})) << k.what;
        const FunctionInfo* f = function_at(r, kBase);
        ASSERT_NE(f, nullptr) << k.what;
        EXPECT_EQ(f->end, kBase + k.f_end) << k.what;
    }
}

#ifdef QUARL_JUMPS_ELF
class Jumps : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(load_elf(QUARL_JUMPS_ELF, input_.view, error)) << error;
        input_.seeds.push_back(*input_.view.entry);
        for (const Symbol& s : input_.view.functions) {
            input_.seeds.push_back(s.address);
            if (s.size) input_.sized.push_back(s);
        }
    }
    u32 symbol(const std::string& name) const {
        for (const Symbol& s : input_.view.functions)
            if (s.name == name) return s.address;
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    // The address of the n-th instruction of op from start.
    static u32 find(const FunctionInfo& f, Op op, int n = 0) {
        for (const auto& [a, i] : f.insns)
            if (i.op == op && f.flow.count(a) && n-- == 0) return a;
        ADD_FAILURE() << "no " << mnemonic(op) << " in " << std::hex << f.start;
        return 0;
    }
    TableSpec input_;
};

TEST_F(Jumps, FarJumpsTailCallsAndTablesAreResolved) {
    const TableResult r = discover(input_);
    for (const std::string& line : r.reports) EXPECT_EQ(line.find("BRAF"), std::string::npos) << line;
    auto fn = [&](const char* name) {
        const FunctionInfo* f = function_at(r, symbol(name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    };
    const FunctionInfo* ff = fn("far_forward");
    ASSERT_NE(ff, nullptr);
    const u32 braf = find(*ff, Op::BRAF);
    EXPECT_EQ(ff->braf_targets.at(braf), (std::vector<u32>{braf + 4 + 2 + 5000}));

    // Forward and back through BRAF, out through a JMP to the same function.
    const FunctionInfo* fl = fn("far_loop");
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->braf_targets.size(), 3u);
    EXPECT_EQ(fl->braf_targets.at(find(*fl, Op::BRAF, 1)), (std::vector<u32>{fl->start + 2}));
    EXPECT_TRUE(fl->constant_exits.empty());

    // Tail call and BSRF to code without a symbol: both become functions.
    const FunctionInfo* tc = fn("tail_caller");
    ASSERT_NE(tc, nullptr);
    const u32 hidden = tc->constant_exits.at(find(*tc, Op::JMP));
    EXPECT_EQ(hidden, tc->end);
    EXPECT_NE(function_at(r, hidden), nullptr);
    const FunctionInfo* bs = fn("bsrf_caller");
    ASSERT_NE(bs, nullptr);
    EXPECT_NE(function_at(r, bs->known_jsr.at(find(*bs, Op::BSRF))), nullptr);

    const FunctionInfo* mc = fn("mova_calls");
    ASSERT_NE(mc, nullptr);
    EXPECT_EQ(mc->known_jsr.size(), 1u);
    EXPECT_EQ(mc->braf_targets.count(find(*mc, Op::JMP)), 1u);

    // How many targets the one table of a function has (0 when none).
    auto table_size = [&](const char* name) -> size_t {
        const FunctionInfo* f = fn(name);
        return f && f->braf_targets.size() == 1 ? f->braf_targets.begin()->second.size() : 0u;
    };
    // Unsigned byte entries (one repeated) and long entries.
    EXPECT_EQ(table_size("table_ubyte"), 3u);
    EXPECT_EQ(table_size("table_long"), 2u);
    // Floating-point work between the bound test and its branch keeps T.
    EXPECT_EQ(table_size("table_fp_between"), 3u);
    // A bound held in R8-R14 across a call still bounds the index.
    EXPECT_EQ(table_size("table_after_call"), 2u);
    // The call before the dispatch, on the path out of range, never returns.
    EXPECT_EQ(table_size("table_after_error"), 3u);
    // A table of label addresses ends at its first entry outside the
    // function, though the index's bound reaches further; every copy of the
    // dispatch knows all four.
    const FunctionInfo* gt = fn("goto_table");
    ASSERT_NE(gt, nullptr);
    EXPECT_EQ(gt->braf_targets.size(), 4u);
    for (const auto& [jmp, targets] : gt->braf_targets) EXPECT_EQ(targets.size(), 4u) << std::hex << jmp;
    // The same with the word loaded in one block and one JMP for all.
    const FunctionInfo* gs = fn("goto_shared");
    ASSERT_NE(gs, nullptr);
    const auto shared = gs->braf_targets.find(find(*gs, Op::JMP));
    ASSERT_NE(shared, gs->braf_targets.end());
    EXPECT_EQ(shared->second.size(), 4u);

    // Literals read at run time leave the tail call dynamic; MOVA still counts.
    input_.fold_literals = false;
    const TableResult dynamic = discover(input_);
    EXPECT_TRUE(function_at(dynamic, symbol("tail_caller"))->constant_exits.empty());
    EXPECT_EQ(function_at(dynamic, symbol("mova_calls"))->known_jsr.size(), 1u);
}
#endif

#ifdef QUARL_SWITCHES_ELFS
// Every BRAF of gcc's switches at -O2 and -Os is enumerated: the tables,
// and at -O2 the far jumps of the function over 4 KB.
TEST(GccSwitches, EveryJumpTableIsRecognised) {
    const char* paths[] = {QUARL_SWITCHES_ELFS};
    const size_t far_jumps[] = {2, 0};
    for (size_t p = 0; p < 2; ++p) {
        const char* path = paths[p];
        TableSpec input;
        std::string error;
        ASSERT_TRUE(load_elf(path, input.view, error)) << error;
        input.seeds.push_back(*input.view.entry);
        for (const Symbol& s : input.view.functions) {
            input.seeds.push_back(s.address);
            if (s.size) input.sized.push_back(s);
        }
        const TableResult r = discover(input);
        size_t tables = 0, far = 0;
        for (const FunctionInfo& f : r.functions)
            for (const auto& [a, i] : f.insns)
                if (i.op == Op::BRAF && f.flow.count(a)) {
                    EXPECT_TRUE(f.braf_targets.count(a) || f.constant_exits.count(a)) << path << " " << std::hex << a;
                    if (!f.braf_targets.count(a)) continue;
                    const bool table = f.braf_targets.at(a).size() > 1;
                    tables += table;
                    far += !table;
                }
        EXPECT_GE(tables, 11u) << path;
        EXPECT_GE(far, far_jumps[p]) << path;
        for (const std::string& line : r.reports)
            EXPECT_EQ(line.find("BRAF"), std::string::npos) << path << ": " << line;
    }
}
#endif

#ifdef QUARL_LARGE_ELFS
// The host functions of a written body: each from its first line to the
// closing brace at the start of a line.
std::vector<std::string> host_functions(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\n}\n", at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end + 3 - at));
        at = end + 3;
    }
    return out;
}

size_t lines_of(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A function too large to compile as one host function at full optimisation
// is written as its body (the prologue and the driver of its parts) and
// parts within the bounds, which go to units of their own; every label is
// an entry of the one part the driver sends its number to. The functions
// around it are written whole, and nothing is compiled without optimisation.
TEST(LargeFunctions, AreWrittenAsPartsWithinTheBounds) {
    const char* paths[] = {QUARL_LARGE_ELFS};
    for (const char* path : paths) {
        TableSpec input;
        std::string error;
        ASSERT_TRUE(load_elf(path, input.view, error)) << error;
        input.seeds.push_back(*input.view.entry);
        for (const Symbol& s : input.view.functions) {
            input.seeds.push_back(s.address);
            if (s.size) input.sized.push_back(s);
        }
        const std::vector<TableResult> tables{discover(input)};
        const TableResult& r = tables[0];
        const FunctionInfo* large = nullptr;
        for (const FunctionInfo& f : r.functions) {
            const std::string body = emit_body(r, 0, f);
            EXPECT_EQ(body.find("optimize("), std::string::npos) << path;
            const std::vector<std::string> hosts = host_functions(body);
            ASSERT_FALSE(hosts.empty());
            if (hosts.size() == 1) {
                EXPECT_LE(host_exits(body), kPartExits) << path << " " << std::hex << f.start;
                continue;
            }
            large = &f;
            // The driver: the label numbers each part begins at, in order.
            std::vector<size_t> firsts{0};
            for (size_t at = hosts[0].find("if (at < "); at != std::string::npos;
                 at = hosts[0].find("if (at < ", at + 1))
                firsts.push_back(std::stoul(hosts[0].substr(at + 9)));
            firsts.push_back(f.labels.size());
            ASSERT_EQ(firsts.size(), hosts.size()) << path;
            for (size_t k = 1; k < hosts.size(); ++k) {
                const std::string& part = hosts[k];
                EXPECT_LE(host_exits(part), kPartExits * 3 / 2) << path << " part " << k;
                EXPECT_LE(lines_of(part), kPartLines * 3 / 2) << path << " part " << k;
                EXPECT_LT(firsts[k - 1], firsts[k]) << path << " part " << k;
                for (size_t n = firsts[k - 1]; n < firsts[k]; ++n)
                    EXPECT_NE(part.find("case " + std::to_string(n) + "u: goto"), std::string::npos)
                        << path << " part " << k << " label " << n;
                EXPECT_EQ(part.find("case " + std::to_string(firsts[k]) + "u: goto"), std::string::npos)
                    << path << " part " << k;
            }
        }
        ASSERT_NE(large, nullptr) << path;
        EmitOptions options;
        options.name = "large";
        options.units = 4;
        std::set<std::string> units_with_parts;
        char part[64];
        std::snprintf(part, sizeof part, "u32 body_0_%08X_p", large->start);
        for (const OutputFile& file : emit_program(tables, options))
            if (file.name != "large.h" && file.text.find(part) != std::string::npos) units_with_parts.insert(file.name);
        EXPECT_GE(units_with_parts.size(), 2u) << path;
    }
}
#endif

}  // namespace
}  // namespace quarl::xlat
