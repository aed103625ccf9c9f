/*
 * Counts faulting accesses by address, size and direction in a hash map of bounded size. Recording
 * does no ordering; sorted copies the records out and orders them, and report prints that copy.
 */
#include "runtime/mem/fault_set.h"

#include <algorithm>
#include <cstdio>

namespace quarl::mem {

void FaultSet::record(u32 addr, u32 size, bool write) {
    ++total_;
    const u64 k = key(addr, size, write);
    // Looked up before the limit is tested, so a known fault keeps counting when the table is
    // full.
    if (auto it = records_.find(k); it != records_.end()) {
        ++it->second.count;
        return;
    }
    if (records_.size() < max_records) {
        records_.emplace(k, FaultRecord{addr, size, write, 1});
    } else {
        ++overflow_;
    }
}

std::vector<FaultRecord> FaultSet::sorted() const {
    std::vector<FaultRecord> out;
    out.reserve(records_.size());
    for (const auto& [k, rec] : records_) out.push_back(rec);
    // The map's order is arbitrary; size breaks the last tie so the report
    // is the same in every run.
    std::sort(out.begin(), out.end(), [](const FaultRecord& a, const FaultRecord& b) {
        if (a.addr != b.addr) return a.addr < b.addr;
        // True only when a is the read, which puts it first.
        if (a.write != b.write) return !a.write;
        return a.size < b.size;
    });
    return out;
}

std::string FaultSet::report() const {
    std::string out;
    char line[96];
    for (const FaultRecord& r : sorted()) {
        // A 4-byte read of 0x1000 seen three times prints as "0x00001000 r4 x3".
        std::snprintf(line, sizeof line, "0x%08x %s%u x%llu\n", r.addr, r.write ? "w" : "r", r.size,
                      static_cast<unsigned long long>(r.count));
        out += line;
    }
    if (overflow_ != 0) {
        std::snprintf(line, sizeof line, "(%llu more unique faults not recorded)\n",
                      static_cast<unsigned long long>(overflow_));
        out += line;
    }
    return out;
}

}  // namespace quarl::mem
