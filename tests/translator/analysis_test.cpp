// Function discovery: the search reaches its fixed point and then runs the
// pointer scan and the prologue sweep, and ends are even.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/translator/analysis.h"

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
// data, C only by its prologue. The code segment ends at an odd address.
const std::vector<u16> kProgram = {
    0x4F22, 0xD103, 0x410B, 0x0009, 0x4F26, 0x000B, 0x0009, 0x0009,  // 0x00: sts.l pr; mov.l 0x10,r1; jsr @r1 ...
    0x0020, 0x0C01,                                                  // 0x10: literal: A
    0x0009, 0x0009, 0x0009, 0x0009, 0x0009, 0x0009,                  // 0x14: filler
    0x000B, 0x0009,                                                  // 0x20: A: rts; nop
    0xE001, 0x000B, 0x0009, 0x0009,                                  // 0x24: B: mov #1,r0; rts; nop
    0x2FE6, 0xE002, 0x000B, 0x6EF6,                                  // 0x2C: C: mov.l r14,@-r15; ... rts; mov.l @r15+,r14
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
    TableSpec input = image_of(kProgram, {kBase + 0x24}, true);
    input.pointer_scan = k.scan;
    input.prologue_sweep = k.sweep;
    const TableResult r = discover(input);
    EXPECT_EQ(starts(r), k.starts) << k.scan << k.sweep;
    // Every end is even, the last one too although the segment ends at an
    // odd address.
    for (const FunctionInfo& f : r.functions) EXPECT_EQ(f.end & 1u, 0u) << std::hex << f.start;
    EXPECT_EQ(r.functions.back().end, kBase + 0x34) << k.scan << k.sweep;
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

}  // namespace
}  // namespace quarl::xlat
