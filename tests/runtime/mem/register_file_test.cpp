/*
 * Checks that a RegisterFile merges narrow writes into its 32-bit registers and ignores addresses
 * outside its page, and that a NullRegion drops a block write and reads zero.
 */
#include <gtest/gtest.h>

#include "runtime/mem/mmio.h"

using quarl::mem::NullRegion;
using quarl::mem::RegisterFile;

TEST(RegisterFile, NarrowWritesMergeIntoTheRegister) {
    RegisterFile rf(0xFF800000, 20);
    rf.regs[0] = 0xAABBCCDD;
    // Offset 1 is bits 15-8 of register 0, so CC is replaced by 12.
    rf.write(0xFF800001, 0x12, 1);
    EXPECT_EQ(rf.regs[0], 0xAABB12DDu);
    EXPECT_EQ(rf.read(0xFF800001, 1) & 0xFF, 0xDDu);  // the low byte of the whole register
    rf.write(0xFF800002, 0x3456, 2);
    EXPECT_EQ(rf.regs[0], 0x345612DDu);
    rf.write(0xFF800004, 0x01020304, 4);
    EXPECT_EQ(rf.regs[1], 0x01020304u);
}

TEST(RegisterFile, OutsideThePageIsIgnored) {
    RegisterFile rf(0xFF800000, 20);
    // 20 registers take 0x50 bytes, so this is the first address past them.
    rf.write(0xFF800050, 7, 4);
    EXPECT_EQ(rf.read(0xFF800050, 4), 0u);
    EXPECT_EQ(rf.read(0xFF7FFFFC, 4), 0u);  // below the base wraps far outside
    for (auto r : rf.regs) EXPECT_EQ(r, 0u);
}

TEST(NullRegion, ReadsZeroAndDropsBlocks) {
    NullRegion n;
    const quarl::u32 words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    n.write_block(0xF0000000, words);
    EXPECT_EQ(n.read(0xF0000000, 4), 0u);
}
