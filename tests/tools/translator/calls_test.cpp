// Guessed targets of register calls: the constant last loaded into the
// register on the straight line before the call, across calls and labels,
// and no guess where the register changed or no straight line leads back.
#include <gtest/gtest.h>

#include "tests/tools/translator/guest_words.h"
#include "tools/translator/calls.h"

namespace quarl::xlat {
namespace {

using test::function_of_words;
using test::Words;
constexpr u32 kBase = test::kWordsBase;

TEST(GuessedCalls, TheLastConstantOnTheStraightLine) {
    const TableResult t = function_of_words(Words{
        0xD107, 0x410B, 0x0009,  // mov.l @(0x20),r1; jsr @r1 (known); nop
        0x410B, 0x0009,          // jsr @r1: r1 may have changed in the call
        0x7104, 0x410B, 0x0009,  // add #4,r1; jsr @r1: no constant
        0xA002, 0x0009,          // bra 0x18; nop
        0x0009, 0x0009,          // (not reached)
        0x410B, 0x0009,          // jsr @r1: reached only by the branch
        0x000B, 0x0009,          // rts; nop
        0x2345, 0x0C01,          // the literal 0x0C012345
    });
    ASSERT_EQ(t.functions.size(), 1u);
    const FunctionInfo& f = t.functions[0];
    ASSERT_TRUE(f.known_jsr.count(kBase + 2));
    const auto guesses = guessed_call_targets(t.input, f);
    ASSERT_EQ(guesses.size(), 1u);
    EXPECT_EQ(guesses.at(kBase + 6), 0x0C012345u);
}

}  // namespace
}  // namespace quarl::xlat
