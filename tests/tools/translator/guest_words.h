// Small guest functions written as halfwords, for translator tests.
#pragma once

#include <vector>

#include "tools/translator/analysis.h"

namespace quarl::xlat::test {

inline constexpr u32 kWordsBase = 0x0C010000u;

using Words = std::vector<u16>;

inline Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An image of the words at kWordsBase, seeded there.
inline TableSpec image_of_words(const Words& words) {
    TableSpec t;
    Segment code;
    code.address = kWordsBase;
    for (u16 w : words) {
        code.bytes.push_back(static_cast<u8>(w));
        code.bytes.push_back(static_cast<u8>(w >> 8));
    }
    t.view.segments.push_back(code);
    t.seeds.push_back(kWordsBase);
    return t;
}

// One function at kWordsBase made of the words as they are (ending in a
// transfer, literals after it).
inline TableResult function_of_words(const Words& words) { return discover(image_of_words(words)); }

// One function at kWordsBase: the words, then rts; nop.
inline TableResult function_of(Words words) { return function_of_words(words + Words{0x000B, 0x0009}); }

}  // namespace quarl::xlat::test
