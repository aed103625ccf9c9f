// The cycle checks of taken backward branches: each one stores the state
// and jumps to the function's one service call with a number, and after the
// service the body goes on where that branch goes.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/translator/guest_words.h"
#include "tools/translator/emitter.h"

namespace quarl::xlat {
namespace {

using test::function_of;
using test::Words;

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t k = text.find(word); k != std::string::npos; k = text.find(word, k + 1)) ++n;
    return n;
}

TEST(ServiceForm, BackwardBranchesShareOneServiceByTarget) {
    const TableResult t = function_of(Words{
        0x4110, 0x8BFD,  // 0: dt r1; bf 0
        0x4210, 0x8BFD,  // 4: dt r2; bf 4
        0x4310, 0x8BFB,  // 8: dt r3; bf 4 (the same target as the branch before)
    });
    ASSERT_EQ(t.functions.size(), 1u);
    const std::string body = emit_body(t, 0, t.functions[0]);
    EXPECT_EQ(count(body, "service(c, m);"), 1u) << body;
    EXPECT_EQ(count(body, "u32 SV;"), 1u) << body;
    EXPECT_EQ(count(body, "if (cycles_due(CY)) [[unlikely]] {"), 3u) << body;
    EXPECT_EQ(count(body, "c.pc = 0x0C010000u; SV = 0u; goto LS; }"), 1u) << body;
    EXPECT_EQ(count(body, "c.pc = 0x0C010004u; SV = 1u; goto LS; }"), 2u) << body;
    const size_t ls = body.find("LS:;");
    ASSERT_NE(ls, std::string::npos) << body;
    const std::string block = body.substr(ls);
    EXPECT_NE(block.find("service(c, m); QX_IN"), std::string::npos) << block;
    EXPECT_NE(block.find("case 0u: goto L_0C010000;"), std::string::npos) << block;
    EXPECT_NE(block.find("case 1u: goto L_0C010004;"), std::string::npos) << block;
    EXPECT_EQ(block.find("case 2u:"), std::string::npos) << block;
    // The counter is read relative to its base: no limit at the check.
    EXPECT_EQ(body.find("CY >= CL"), std::string::npos) << body;
    EXPECT_NE(body.find("c.cycles = CL + CY;"), std::string::npos) << body;
    EXPECT_NE(body.find("CL = c.cycle_base; CY = c.cycles - CL;"), std::string::npos) << body;
}

// Forward branches only: no check, no service block and no number.
TEST(ServiceForm, NoBackwardBranchNoServiceBlock) {
    const TableResult t = function_of(Words{
        0x4110, 0x8900,  // 0: dt r1; bt 6
        0x0009, 0x0009,  // 4: nop; 6: nop
    });
    ASSERT_EQ(t.functions.size(), 1u);
    const std::string body = emit_body(t, 0, t.functions[0]);
    EXPECT_EQ(body.find("service(c, m)"), std::string::npos) << body;
    EXPECT_EQ(body.find("SV"), std::string::npos) << body;
    EXPECT_EQ(body.find("LS:"), std::string::npos) << body;
    EXPECT_EQ(body.find("cycles_due"), std::string::npos) << body;
}

}  // namespace
}  // namespace quarl::xlat
