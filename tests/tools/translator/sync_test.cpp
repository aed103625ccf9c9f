// The registers a body hands to the Context at each call out: those it may
// have written since it last read them back.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/translator/guest_words.h"
#include "tools/translator/emitter.h"
#include "tools/translator/sync.h"

namespace quarl::xlat {
namespace {

using test::function_of;
using test::Words;
constexpr u32 kBase = test::kWordsBase;

TEST(Sync, ACallHandsOverWhatWasWrittenSinceTheLast) {
    // mov #1,r1; jsr @r2; nop; mov #2,r3; (rts; nop)
    const TableResult t = function_of(Words{0xE101, 0x420B, 0x0009, 0xE302});
    const auto at = unsynced_registers(t.input, t.functions[0]);
    EXPECT_EQ(at.at(kBase + 2), 1u << 1);  // the call
    EXPECT_EQ(at.at(kBase + 6), 1u << 3);
    EXPECT_EQ(at.at(kBase + 8), 1u << 3);  // the return
    const std::string body = emit_body(t, 0, t.functions[0]);
    EXPECT_NE(body.find("c.r[3] = R3; QX_REST\n  exit_rts"), std::string::npos) << body;
}

TEST(Sync, PathsJoinWithEitherSideWritten) {
    // bt +6; mov #1,r4; mov #1,r5; mov #2,r6; (rts; nop)
    const TableResult t = function_of(Words{0x8901, 0xE401, 0xE501, 0xE602});
    const auto at = unsynced_registers(t.input, t.functions[0]);
    EXPECT_EQ(at.at(kBase + 6), (1u << 4) | (1u << 5) | (1u << 6));
    // A resume label is entered with everything just read.
    EXPECT_EQ(at.at(kBase + 2), 1u << 4);
}

}  // namespace
}  // namespace quarl::xlat
