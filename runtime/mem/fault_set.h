// A bounded table of distinct faulting accesses with counts.
//
// The memory map records every access that reached nothing here, and the
// System records the untranslated call and resume targets in a set of its
// own. The end-of-run report prints report(); other readers take sorted().
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/types.h"

namespace quarl::mem {

struct FaultRecord {
    u32 addr = 0;
    u32 size = 0;
    bool write = false;
    u64 count = 0;
};

class FaultSet {
public:
    // Distinct keys beyond this many are only counted in overflow().
    static constexpr std::size_t max_records = 4096;

    // One record per distinct (address, size, read or write).
    void record(u32 addr, u32 size, bool write);

    // By address (unsigned), reads before writes, then by size.
    std::vector<FaultRecord> sorted() const;

    // One "0x%08x %s%u x%llu\n" line per sorted record, then the overflow
    // line when distinct faults were refused; empty for an empty set.
    std::string report() const;

    u64 total() const { return total_; }
    u64 overflow() const { return overflow_; }
    std::size_t size() const { return records_.size(); }

private:
    static u64 key(u32 addr, u32 size, bool write) {
        return (static_cast<u64>(addr) << 8) | (static_cast<u64>(size) << 1) | (write ? 1u : 0u);
    }

    std::unordered_map<u64, FaultRecord> records_;
    u64 total_ = 0;
    u64 overflow_ = 0;
};

}  // namespace quarl::mem
