/*
 * Keeps the records of translated functions in one vector sorted by masked start and finds them
 * again by guest address. find_entry wants an exact start and tries the direct-mapped cache first;
 * find_containing walks back from the address to a record that can be entered there. Both test
 * guard words and code copies against guest memory at the time of the call, so the answer for a
 * conditional record can change as the guest overwrites its code. Registration empties the cache
 * before it changes the vector.
 */
#include "runtime/sh4/registry.h"

#include <algorithm>

#include "runtime/sh4/mem_access.h"

namespace quarl::sh4 {

LookupSlot lookup_cache[LOOKUP_CACHE_SLOTS] = {};

namespace {

// Built on the first call, so static initialisers in other source files can register their tables
// whatever order they run in.
std::vector<TranslatedFunction>& registry_storage() {
    static std::vector<TranslatedFunction> records;
    return records;
}

bool guard_matches(const TranslatedFunction& f, Memory* mem) {
    if (f.guard_address == 0) return true;
    return mem != nullptr && read32(*mem, f.guard_address) == f.guard_value;
}

// Compares the code copy with guest memory from base, halfword by halfword.
bool code_matches(const TranslatedFunction& f, Memory* mem, u32 base) {
    if (f.code == nullptr) return true;
    if (mem == nullptr) return false;
    for (u32 i = 0; i < f.code_halfwords; ++i) {
        if (read16(*mem, base + 2 * i) != f.code[i]) return false;
    }
    return true;
}

bool is_label(const TranslatedFunction& f, u32 a) {
    return std::binary_search(f.resume_labels, f.resume_labels + f.resume_count, a);
}

}  // namespace

const std::vector<TranslatedFunction>& translated_registry() { return registry_storage(); }

void clear_lookup_cache() {
    for (LookupSlot& slot : lookup_cache) slot = LookupSlot{0, nullptr};
}

void register_translated(const TranslatedFunction* table, std::size_t count) {
    clear_lookup_cache();
    std::vector<TranslatedFunction>& records = registry_storage();
    records.reserve(records.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        TranslatedFunction f = table[i];
        f.start &= ADDRESS_MASK;
        f.end &= ADDRESS_MASK;
        records.push_back(f);
    }
    // Conditional records go first among equal starts: find_entry then tries them before the
    // unconditional fallback, and the first record tells whether any of them exists.
    std::sort(records.begin(), records.end(), [](const TranslatedFunction& a, const TranslatedFunction& b) {
        if (a.start != b.start) return a.start < b.start;
        return is_conditional(a) && !is_conditional(b);
    });
}

ExclusionSet& exclusion_set() {
    static ExclusionSet set;
    return set;
}

bool is_excluded(u32 addr) {
    const ExclusionSet& set = exclusion_set();
    if (set.lo != set.hi && set.lo <= addr && addr < set.hi) return true;
    // The last range that starts at or below addr is the one candidate, which holds as long as the
    // ranges do not overlap.
    auto after = std::upper_bound(set.ranges.begin(), set.ranges.end(), addr,
                                  [](u32 a, const ExclusionSet::Range& r) { return a < r.start; });
    if (after == set.ranges.begin()) return false;
    return addr < std::prev(after)->end;
}

EntryFn find_entry(u32 addr, Memory* mem) {
    const u32 key = addr & ADDRESS_MASK;
    // 0x8C010002 and 0xAC010002 both give key 0x0C010002 and slot 1.
    LookupSlot& slot = lookup_cache[lookup_slot_index(addr)];
    // A hit skips the exclusion test, so after the exclusion set changes, clear_lookup_cache must
    // run before a cached address is excluded.
    if (slot.entry != nullptr && slot.key == key) return slot.entry;
    if (is_excluded(key)) return nullptr;

    const std::vector<TranslatedFunction>& records = registry_storage();
    auto it = std::lower_bound(records.begin(), records.end(), key,
                               [](const TranslatedFunction& f, u32 k) { return f.start < k; });
    if (it == records.end() || it->start != key) return nullptr;
    const bool checked = is_conditional(*it);
    for (; it != records.end() && it->start == key; ++it) {
        if (!guard_matches(*it, mem)) continue;
        if (!code_matches(*it, mem, addr)) continue;
        // Nothing is cached when a conditional record shares the start, since that record may
        // begin to match once memory changes.
        if (it->code == nullptr && !checked) slot = LookupSlot{key, it->entry};
        return it->entry;
    }
    return nullptr;
}

const TranslatedFunction* find_containing(u32 addr, Memory* mem) {
    const u32 a = addr & ADDRESS_MASK;
    const std::vector<TranslatedFunction>& records = registry_storage();
    auto it = std::upper_bound(records.begin(), records.end(), a,
                               [](u32 k, const TranslatedFunction& f) { return k < f.start; });
    if (it == records.begin()) return nullptr;

    const TranslatedFunction* result = nullptr;
    std::size_t examined = 0;
    while (it != records.begin() && examined < FIND_CONTAINING_LIMIT) {
        --it;
        ++examined;
        const TranslatedFunction& r = *it;
        // The sort order makes the backward walk meet an unconditional record before the
        // conditional ones of its start. It goes on through that start in case one of those
        // matches, and stops at the next lower start.
        if (result != nullptr && r.start != result->start) break;
        if (r.end == 0 || a < r.start || a >= r.end) continue;
        if (a != r.start && r.resume_labels != nullptr && !is_label(r, a)) continue;
        if (!guard_matches(r, mem)) continue;
        if (r.code == nullptr) {
            result = &r;
            continue;
        }
        if (code_matches(r, mem, r.start)) return &r;
    }
    return result;
}

}  // namespace quarl::sh4
