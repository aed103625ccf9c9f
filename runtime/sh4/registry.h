// Registration records of translated functions, the registry that collects
// them, its lookup cache and the two lookups.
//
// Generated tables are constant arrays of TranslatedFunction, sorted by start
// with no two records at one start; a static initialiser hands each table to
// register_translated before the program's entry runs.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

#include "runtime/mem/memory.h"
#include "runtime/sh4/context.h"
#include "runtime/types.h"

namespace quarl::sh4 {

// Runs a translated function from its start.
using EntryFn = void (*)(Context& ctx, Memory& mem);
// Runs it from its start (resume_pc 0) or from the resume label equal to
// resume_pc.
using BodyFn = void (*)(Context& ctx, Memory& mem, u32 resume_pc);

// The 64-byte record of one translated guest function.
struct TranslatedFunction {
    u32 start;                 // first instruction (masked to 29 bits once registered)
    u32 reserved0;             // 0
    EntryFn entry;             // never null
    const u16* code;           // first halfwords as they must stand in guest memory, or null
    u32 code_halfwords;        // min(32, (end - start) / 2); 0 when code is null
    u32 end;                   // just past the last instruction; 0 in entry-only records
    BodyFn body;               // null in entry-only records
    u32 guard_address;         // guest address of a 32-bit guard word; 0 = no guard
    u32 guard_value;           // value the guard word must hold
    const u32* resume_labels;  // strictly ascending, the first equal to start; or null
    u32 resume_count;
    u32 reserved1;  // 0
};

static_assert(std::is_standard_layout_v<TranslatedFunction>);
static_assert(sizeof(TranslatedFunction) == 64);
static_assert(offsetof(TranslatedFunction, start) == 0);
static_assert(offsetof(TranslatedFunction, reserved0) == 4);
static_assert(offsetof(TranslatedFunction, entry) == 8);
static_assert(offsetof(TranslatedFunction, code) == 16);
static_assert(offsetof(TranslatedFunction, code_halfwords) == 24);
static_assert(offsetof(TranslatedFunction, end) == 28);
static_assert(offsetof(TranslatedFunction, body) == 32);
static_assert(offsetof(TranslatedFunction, guard_address) == 40);
static_assert(offsetof(TranslatedFunction, guard_value) == 44);
static_assert(offsetof(TranslatedFunction, resume_labels) == 48);
static_assert(offsetof(TranslatedFunction, resume_count) == 56);
static_assert(offsetof(TranslatedFunction, reserved1) == 60);

inline constexpr u32 ADDRESS_MASK = 0x1FFFFFFFu;

// A record that applies only while guest memory agrees with it.
inline bool is_conditional(const TranslatedFunction& f) { return f.code != nullptr || f.guard_address != 0; }

// Empties the lookup cache, appends copies of the records with start and end
// masked to 29 bits and re-sorts the whole registry (by start; conditional
// records first among equal starts).
void register_translated(const TranslatedFunction* table, std::size_t count);

// Every record registered so far, sorted as above.
const std::vector<TranslatedFunction>& translated_registry();

// The direct-mapped cache in front of find_entry: slot (a >> 1) & 0xFFF,
// key a & 0x1FFFFFFF. Holds only unconditional results.
inline constexpr std::size_t LOOKUP_CACHE_SLOTS = 4096;
struct LookupSlot {
    u32 key;
    EntryFn entry;
};
extern LookupSlot lookup_cache[LOOKUP_CACHE_SLOTS];

inline std::size_t lookup_slot_index(u32 addr) { return (addr >> 1) & 0xFFFu; }

void clear_lookup_cache();

// Addresses that the lookups never resolve: one half-open range [lo, hi)
// (inactive while lo == hi) plus half-open ranges sorted by start. Empty
// unless something fills it.
struct ExclusionSet {
    struct Range {
        u32 start;
        u32 end;
    };
    u32 lo = 0;
    u32 hi = 0;
    std::vector<Range> ranges;
};
ExclusionSet& exclusion_set();

// addr already masked to 29 bits.
bool is_excluded(u32 addr);

// The entry of a function that begins at addr and whose guard and code copy
// match guest memory now; null when none. mem may be null (then only
// unconditional records match).
EntryFn find_entry(u32 addr, Memory* mem);

// A record whose extent holds addr, at which it can be resumed (addr is its
// start or one of its labels), and whose guard and code copy match; null
// when none. Examines at most FIND_CONTAINING_LIMIT records.
inline constexpr std::size_t FIND_CONTAINING_LIMIT = 1024;
const TranslatedFunction* find_containing(u32 addr, Memory* mem);

}  // namespace quarl::sh4
