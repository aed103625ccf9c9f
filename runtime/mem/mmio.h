// Register blocks mapped into the guest address space.
#pragma once

#include <vector>

#include "runtime/types.h"

namespace quarl::mem {

// A block of memory-mapped registers. The address a handler receives is the
// physical address for physical ranges and the full address for P4 ranges.
class MmioHandler {
public:
    virtual ~MmioHandler() = default;
    // size is 1, 2 or 4; narrow reads keep the low bits of the result.
    virtual u32 read(u32 addr, u32 size) = 0;
    // value is zero-extended from the access width.
    virtual void write(u32 addr, u32 value, u32 size) = 0;
    // A 32-byte store-queue burst; by default eight 32-bit writes in order.
    virtual void write_block(u32 addr, const u32 words[8]) {
        for (u32 i = 0; i < 8; ++i) write(addr + 4 * i, words[i], 4);
    }
};

// Where a page of plain registers sits: count words from base.
struct PageSpan {
    u32 base;
    u32 count;
    constexpr u32 end() const { return base + 4 * count; }  // exclusive
};

// A page of inert 32-bit registers.
class RegisterFile : public MmioHandler {
public:
    RegisterFile(u32 base, u32 count) : base(base), regs(count, 0) {}
    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    u32 base;
    std::vector<u32> regs;
};

// Reads 0 and ignores writes.
class NullRegion : public MmioHandler {
public:
    u32 read(u32, u32) override { return 0; }
    void write(u32, u32, u32) override {}
};

// One registered address range [start, end) of a register block. A null
// handler makes the range unmapped. The handler is not owned.
struct MmioRange {
    u32 start = 0;
    u32 end = 0;
    MmioHandler* handler = nullptr;
};

}  // namespace quarl::mem
