/*
 * Tests the table of translated functions that maps guest addresses to host entry points. Records
 * are registered in batches, masked and sorted by start, with conditional ones ahead of
 * unconditional ones at the same start. find_entry consults a lookup cache, then the exclusion set
 * and the records, checking guard words and code copies against guest memory, while
 * find_containing searches backwards for a record whose range or resume labels cover an address.
 * Registry, cache and exclusion set are global, so each test filters by its own range and undoes
 * what could leak into the next.
 */
#include "runtime/sh4/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tests/test_memory.h"

// The registry is process-wide and never shrinks: every test here works in
// an address range of its own (0x0C1n0000) and empties the cache first.

namespace quarl::sh4 {
namespace {

using quarl::test::TestMemory;

// Distinct bodies, so no two of them can be folded into one address.
int last_called = 0;
template <int N>
void entry(Context&, Memory&) {
    last_called = N;
}
// Stores -N where entry stores N, so the two templates differ from each other as well as between
// values of N.
template <int N>
void body(Context&, Memory&, u32) {
    last_called = -N;
}

constexpr u32 GUARD_A = 0x8C115FC0;
constexpr u32 GUARD_B = 0x8C043440;

// Fields not set here stay zero, which leaves the record unconditional: no guard address and no
// code copy. An end of 0 marks an entry-only record. The label array is kept by pointer, so it
// must live as long as the registry does; the tests use static arrays for that.
TranslatedFunction record(u32 start, u32 end, EntryFn e, BodyFn b = nullptr, const u32* labels = nullptr,
                          u32 label_count = 0) {
    TranslatedFunction f{};
    f.start = start;
    f.end = end;
    f.entry = e;
    f.body = b;
    f.resume_labels = labels;
    f.resume_count = label_count;
    return f;
}

// Takes and returns the record by value, so it can be nested with copied() to give one record both
// conditions.
TranslatedFunction guarded(TranslatedFunction f, u32 address, u32 value) {
    f.guard_address = address;
    f.guard_value = value;
    return f;
}

// The pointer itself makes the record conditional, even with a count of 0. Such a record matches
// whatever memory holds, yet still needs a memory object to be found. The halfwords are not
// duplicated, so the array must outlive the registration.
TranslatedFunction copied(TranslatedFunction f, const u16* code, u32 halfwords) {
    f.code = code;
    f.code_halfwords = halfwords;
    return f;
}

// Looks at the slot directly, without a lookup that could fill it. The key holds the masked
// address, so the P1 and P2 forms of an address are compared as one.
bool cached(u32 addr, EntryFn e) {
    const LookupSlot& slot = lookup_cache[lookup_slot_index(addr)];
    return slot.entry == e && slot.key == (addr & ADDRESS_MASK);
}

// Pins the byte offsets of a record: eight 32-bit fields and four 8-byte pointers fill 64 bytes
// without padding. Adding, widening or moving a field breaks tables laid out to this form.
// Building a record directly does not mask anything, so start keeps its 0x8C form here.
TEST(TranslatedFunctionRecord, LittleEndianLayoutOfATableRecord) {
    static const u16 code[2] = {0x002B, 0x0009};
    static const u32 labels[1] = {0x0C00F400};
    const TranslatedFunction f{0x8C00F400, 0,          &entry<1>,  code,   2, 0x0C00F404,
                               &body<1>,   0x0C01002C, 0x8C115FC0, labels, 1, 0};
    u8 bytes[64];
    std::memcpy(bytes, &f, sizeof bytes);
    auto word = [&](int off) {
        u32 v;
        std::memcpy(&v, bytes + off, 4);
        return v;
    };
    // Copies 8 bytes, so the expected layout holds for hosts with 64-bit pointers.
    auto pointer = [&](int off) {
        const void* p;
        std::memcpy(&p, bytes + off, 8);
        return p;
    };
    EXPECT_EQ(word(0), 0x8C00F400u);
    EXPECT_EQ(word(4), 0u);
    EXPECT_EQ(pointer(8), reinterpret_cast<const void*>(&entry<1>));
    EXPECT_EQ(pointer(16), code);
    EXPECT_EQ(word(24), 2u);
    EXPECT_EQ(word(28), 0x0C00F404u);
    EXPECT_EQ(pointer(32), reinterpret_cast<const void*>(&body<1>));
    EXPECT_EQ(word(40), 0x0C01002Cu);
    EXPECT_EQ(word(44), 0x8C115FC0u);
    EXPECT_EQ(pointer(48), labels);
    EXPECT_EQ(word(56), 1u);
    EXPECT_EQ(word(60), 0u);
}

TEST(Registry, RegistrationMasksStartAndEndButNotTheGuard) {
    const TranslatedFunction table[] = {
        guarded(record(0x8C101000, 0xAC101010, &entry<10>), 0x8C10102C, 7),
        record(0x8C101010, 0, &entry<11>),
    };
    register_translated(table, 2);
    std::vector<TranslatedFunction> mine;
    for (const TranslatedFunction& f : translated_registry()) {
        // Other tests may have registered records already, depending on the order they run in, so
        // those outside this test's 64 KB range are skipped.
        if ((f.start & 0xFFFF0000u) == 0x0C100000u) mine.push_back(f);
    }
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].start, 0x0C101000u);
    EXPECT_EQ(mine[0].end, 0x0C101010u);
    EXPECT_EQ(mine[0].guard_address, 0x8C10102Cu);
    EXPECT_EQ(mine[1].start, 0x0C101010u);
    EXPECT_EQ(mine[1].end, 0u);
    EXPECT_EQ(table[0].start, 0x8C101000u);  // the table itself is left alone
}

// The two pairs are registered in opposite orders: plain first at 0x0C111000, conditional first at
// 0x0C112000. Both must end up with the conditional record in front, because a lookup takes the
// first record that applies and a plain one always does.
TEST(Registry, ConditionalRecordsSortFirstWhateverTheRegistrationOrder) {
    static const u16 code[1] = {0x0009};
    const TranslatedFunction plain1[] = {record(0x0C111000, 0x0C111010, &entry<20>)};
    const TranslatedFunction cond1[] = {copied(record(0x0C111000, 0x0C111010, &entry<21>), code, 1)};
    const TranslatedFunction cond2[] = {guarded(record(0x0C112000, 0x0C112010, &entry<22>), 0x0C11202C, 1)};
    const TranslatedFunction plain2[] = {record(0x0C112000, 0x0C112010, &entry<23>)};
    register_translated(plain1, 1);
    register_translated(cond1, 1);
    register_translated(cond2, 1);
    register_translated(plain2, 1);
    std::vector<EntryFn> order;
    for (const TranslatedFunction& f : translated_registry()) {
        if ((f.start & 0xFFFF0000u) == 0x0C110000u) order.push_back(f.entry);
    }
    EXPECT_EQ(order, (std::vector<EntryFn>{&entry<21>, &entry<20>, &entry<22>, &entry<23>}));
    const std::vector<TranslatedFunction>& all = translated_registry();
    // Checks the whole registry, including records from other tests, since a batch has to be
    // merged into the existing order and not just appended.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].start, all[i].start);
}

TEST(Registry, CacheIsConsultedFirstAndEmptiedByRegistration) {
    const TranslatedFunction table[] = {record(0x0C121000, 0x0C121010, &entry<30>)};
    register_translated(table, 1);
    TestMemory m;
    // Registration does not fill the cache; the lookup on the next line does.
    EXPECT_FALSE(cached(0x0C121000, &entry<30>));
    EXPECT_EQ(find_entry(0x8C121000, &m), &entry<30>);
    EXPECT_TRUE(cached(0x0C121000, &entry<30>));

    // A planted slot answers before the registry does, so only a cleared
    // cache can stop stale answers.
    lookup_cache[lookup_slot_index(0x0C121000)].entry = &entry<31>;
    EXPECT_EQ(find_entry(0x0C121000, &m), &entry<31>);
    // Even an empty batch clears the cache, which removes the planted entry<31> and lets the
    // registry answer again.
    register_translated(nullptr, 0);
    EXPECT_EQ(lookup_cache[lookup_slot_index(0x0C121000)].entry, nullptr);
    EXPECT_EQ(find_entry(0x0C121000, &m), &entry<30>);
    clear_lookup_cache();
    for (const LookupSlot& slot : lookup_cache) {
        EXPECT_EQ(slot.key, 0u);
        EXPECT_EQ(slot.entry, nullptr);
    }

    // A slot whose key differs (another address sharing the index) is a miss.
    lookup_cache[lookup_slot_index(0x0C121000)] = LookupSlot{0x0C121000 + 0x2000, &entry<31>};
    EXPECT_EQ(find_entry(0x0C121000, &m), &entry<30>);
}

TEST(Registry, FindEntryRules) {
    static const u16 main_code[3] = {0x4F22, 0x2F46, 0xD301};
    // Gives copied() a pointer that is not null to go with a count of 0.
    static const u16 no_code[1] = {0};
    // Two programs at one base told apart by a guard word; the first also
    // carries a code copy. Beside them: copies of 0 halfwords, entry-only
    // records and an unconditional record beside a conditional one.
    const TranslatedFunction table_a[] = {
        copied(guarded(record(0x0C130000, 0x0C130100, &entry<40>), 0x0C13002C, GUARD_A), main_code, 3),
        copied(record(0x0C130200, 0x0C130210, &entry<42>), no_code, 0),
        copied(record(0x0C130300, 0x0C130310, &entry<43>), main_code, 3),
        record(0x0C130400, 0, &entry<44>),
        record(0x0C130500, 0x0C130510, &entry<45>),
    };
    // A second batch that shares starts with the first. At 0x0C130000 the guard word picks between
    // entry<40> and entry<41>; at 0x0C130500 the conditional entry<46> must be tried before
    // entry<45>, although it is registered later.
    const TranslatedFunction table_b[] = {
        guarded(record(0x0C130000, 0x0C130080, &entry<41>), 0x0C13002C, GUARD_B),
        copied(record(0x0C130500, 0x0C130510, &entry<46>), main_code, 3),
    };
    register_translated(table_a, 5);
    register_translated(table_b, 2);

    enum class MemState { CodeInPlace, LastHalfwordDiffers, NoMemory };
    struct Case {
        const char* name;
        u32 addr;
        u32 guard;
        MemState state;
        bool fast;
        EntryFn expect;
        // True for the entry-only rows alone: their answer does not depend on memory, so it may be
        // reused.
        bool expect_cached;
    };
    const Case cases[] = {
        {"guard A and code in place", 0x8C130000, GUARD_A, MemState::CodeInPlace, true, &entry<40>, false},
        {"guard A, slow reads", 0x8C130000, GUARD_A, MemState::CodeInPlace, false, &entry<40>, false},
        {"guard A, code changed", 0x8C130000, GUARD_A, MemState::LastHalfwordDiffers, true, nullptr, false},
        {"guard B", 0x0C130000, GUARD_B, MemState::CodeInPlace, true, &entry<41>, false},
        {"guard B, code irrelevant", 0x0C130000, GUARD_B, MemState::LastHalfwordDiffers, true, &entry<41>, false},
        {"other guard value", 0x0C130000, 0x12345678, MemState::CodeInPlace, true, nullptr, false},
        {"guard without memory", 0x0C130000, GUARD_A, MemState::NoMemory, true, nullptr, false},
        {"copy of 0 halfwords", 0x0C130200, 0, MemState::LastHalfwordDiffers, true, &entry<42>, false},
        {"copy of 0 halfwords, no memory", 0x0C130200, 0, MemState::NoMemory, true, nullptr, false},
        {"copy in place", 0x0C130300, 0, MemState::CodeInPlace, true, &entry<43>, false},
        {"copy, last halfword differs", 0x0C130300, 0, MemState::LastHalfwordDiffers, true, nullptr, false},
        {"entry only, P1 form", 0x8C130400, 0, MemState::NoMemory, true, &entry<44>, true},
        {"entry only, P2 form", 0xAC130400, 0, MemState::NoMemory, true, &entry<44>, true},
        {"not a start", 0x0C130402, 0, MemState::CodeInPlace, true, nullptr, false},
        {"beyond every record", 0x0C13F000, 0, MemState::CodeInPlace, true, nullptr, false},
        {"conditional applies", 0x0C130500, 0, MemState::CodeInPlace, true, &entry<46>, false},
        // The first record at this start is checked, so the fallback is
        // never cached either.
        {"unconditional behind conditional", 0x0C130500, 0, MemState::LastHalfwordDiffers, true, &entry<45>, false},
        {"unconditional, no memory", 0x0C130500, 0, MemState::NoMemory, true, &entry<45>, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Without this, the P1 row for 0x0C130400 would leave a slot that answers the P2 row, and
        // the registry search would not be exercised.
        clear_lookup_cache();
        TestMemory m(k.fast);
        // The guard word is written in each row, but it matters just for the two records at
        // 0x0C130000.
        m.poke32(0x0C13002C, k.guard);
        m.poke_code(k.addr, {main_code[0], main_code[1], main_code[2]});
        // Changes the third halfword from 0xD301 to 0x000B and leaves the first two alone, so a
        // comparison that stopped early would wrongly accept the copy.
        if (k.state == MemState::LastHalfwordDiffers) m.poke16(k.addr + 4, 0x000B);
        Memory* mem = k.state == MemState::NoMemory ? nullptr : &m;
        EXPECT_EQ(find_entry(k.addr, mem), k.expect);
        EXPECT_EQ(cached(k.addr, k.expect), k.expect_cached && k.expect != nullptr);
        // The slot must be empty, not merely hold some other entry: neither a checked record nor a
        // failed lookup may be remembered.
        if (!k.expect_cached) {
            EXPECT_EQ(lookup_cache[lookup_slot_index(k.addr)].entry, nullptr);
        }
    }
}

// The cache is deliberately not cleared between the lookups. When the guest loads another program
// at the same base, the guard word changes and the next lookup has to follow it; a cached answer
// would keep returning the old program's function.
TEST(Registry, GuardedLookupFollowsGuestMemoryAtEveryCall) {
    const TranslatedFunction table[] = {
        guarded(record(0x0C190000, 0x0C190100, &entry<90>), 0x0C19002C, GUARD_A),
        guarded(record(0x0C190000, 0x0C190080, &entry<91>), 0x0C19002C, GUARD_B),
    };
    register_translated(table, 2);
    TestMemory m;
    m.poke32(0x0C19002C, GUARD_B);
    EXPECT_EQ(find_entry(0x8C190000, &m), &entry<91>);
    m.poke32(0x0C19002C, GUARD_A);
    EXPECT_EQ(find_entry(0x8C190000, &m), &entry<90>);
    m.poke32(0x0C19002C, 0);
    EXPECT_EQ(find_entry(0x8C190000, &m), nullptr);
}

TEST(Registry, CodeCopyIsComparedAtTheAddressAsGiven) {
    // Only visible through the slow path: the halfwords are read at the
    // unmasked address.
    static const u16 code[2] = {0x0009, 0x000B};
    const TranslatedFunction table[] = {copied(record(0x0C140000, 0x0C140010, &entry<50>), code, 2)};
    register_translated(table, 1);
    // Slow reads make the comparison visible: one Read16 per halfword, in ascending order, at
    // 0xAC140000 and 0xAC140002 and not at the masked start.
    TestMemory m(false);
    m.poke_code(0x0C140000, {0x0009, 0x000B});
    EXPECT_EQ(find_entry(0xAC140000, &m), &entry<50>);
    using Op = TestMemory::Op;
    EXPECT_EQ(m.log, (std::vector<TestMemory::Call>{{Op::Read16, 0xAC140000, 0}, {Op::Read16, 0xAC140002, 0}}));
}

// Excluded addresses are treated as if no record existed. Ranges include lo and leave out hi, so
// lo equal to hi excludes nothing. The lo/hi pair and the list of ranges are tested in turn.
TEST(Registry, ExclusionSet) {
    const TranslatedFunction table[] = {record(0x0C150000, 0x0C150100, &entry<60>)};
    register_translated(table, 1);
    TestMemory m;
    ExclusionSet& set = exclusion_set();
    EXPECT_FALSE(is_excluded(0x0C150000));

    set.lo = 0x0C150000;
    set.hi = 0x0C150002;
    EXPECT_TRUE(is_excluded(0x0C150000));
    EXPECT_FALSE(is_excluded(0x0C150002));
    // The P1 address is masked before it is compared with the range. The null result is not
    // cached, or the lookup after the range is emptied would fail.
    EXPECT_EQ(find_entry(0x8C150000, &m), nullptr);
    set.hi = set.lo;  // inactive again
    EXPECT_FALSE(is_excluded(0x0C150000));
    // This success fills the cache, which is what the next step relies on. Whoever changes the set
    // must clear the cache for the change to reach addresses already looked up.
    EXPECT_EQ(find_entry(0x8C150000, &m), &entry<60>);
    // A cache hit is answered without consulting the set.
    set.ranges = {{0x0C140000, 0x0C140100}, {0x0C150000, 0x0C150010}, {0x0C160000, 0x0C160004}};
    EXPECT_EQ(find_entry(0x8C150000, &m), &entry<60>);
    clear_lookup_cache();
    EXPECT_EQ(find_entry(0x8C150000, &m), nullptr);
    struct Case {
        u32 addr;
        bool excluded;
    };
    // Probes both sides of the boundaries, plus an address above the last range.
    for (const Case k :
         {Case{0x0C13FFFF, false}, Case{0x0C140000, true}, Case{0x0C1400FF, true}, Case{0x0C140100, false},
          Case{0x0C15000F, true}, Case{0x0C150010, false}, Case{0x0C160003, true}, Case{0x0C170000, false}}) {
        EXPECT_EQ(is_excluded(k.addr), k.excluded) << std::hex << k.addr;
    }
    // The set outlives the test, so leaving the ranges in place would hide records in other tests'
    // address ranges.
    set = ExclusionSet{};
}

// The search prefers the record with the nearest start at or below the address, and moves on to
// earlier ones if that record does not accept it. A record with labels accepts just those
// addresses: 0x0C160040 lies inside the inner function but is not one of its labels, so the outer
// one, which lists it, is returned. Without a label list any address from start up to end is
// accepted.
TEST(Registry, FindContainingRules) {
    static const u32 outer_labels[] = {0x0C160000, 0x0C160010, 0x0C160040};
    static const u32 inner_labels[] = {0x0C160020, 0x0C160030};
    static const u32 pair_labels[] = {0x0C160200, 0x0C160210};
    static const u16 pair_code[2] = {0x4F22, 0x0009};
    const TranslatedFunction table[] = {
        record(0x0C160000, 0x0C160100, &entry<70>, &body<70>, outer_labels, 3),
        record(0x0C160020, 0x0C160080, &entry<71>, &body<71>, inner_labels, 2),
        record(0x0C160100, 0x0C160140, &entry<72>, &body<72>),  // no label list
        record(0x0C160180, 0, &entry<73>),                      // entry only
        record(0x0C160200, 0x0C160220, &entry<74>, &body<74>, pair_labels, 2),
        copied(record(0x0C160200, 0x0C160220, &entry<75>, &body<75>, pair_labels, 2), pair_code, 2),
        guarded(record(0x0C160300, 0x0C160320, &entry<76>, &body<76>), 0x0C16032C, GUARD_A),
    };
    register_translated(table, 7);

    enum Mem { Matching, CopyDiffers, None };
    struct Case {
        const char* name;
        u32 addr;
        Mem mem;
        EntryFn expect;  // identifies the record
    };
    const Case cases[] = {
        {"outer start", 0x0C160000, Matching, &entry<70>},
        {"outer label, P1 form", 0x8C160010, Matching, &entry<70>},
        {"outer label past the inner start", 0x0C160040, Matching, &entry<70>},
        {"inner label wins over outer", 0x0C160030, Matching, &entry<71>},
        {"inner start", 0x0C160020, Matching, &entry<71>},
        {"not a label of either", 0x0C160012, Matching, nullptr},
        {"no label list: any address inside", 0x0C160136, Matching, &entry<72>},
        {"end is exclusive", 0x0C160140, Matching, nullptr},
        {"entry-only record has no extent", 0x0C160180, Matching, nullptr},
        {"copy matches: conditional record", 0x0C160210, Matching, &entry<75>},
        {"copy differs: unconditional record", 0x0C160210, CopyDiffers, &entry<74>},
        {"no memory: unconditional record", 0x0C160200, None, &entry<74>},
        {"guard matches", 0x0C160310, Matching, &entry<76>},
        {"guard differs", 0x0C160310, CopyDiffers, nullptr},
        {"guard without memory", 0x0C160310, None, nullptr},
        {"below every record of the range", 0x0C15FFFE, Matching, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestMemory m;
        m.poke_code(0x0C160200, {pair_code[0], pair_code[1]});
        m.poke32(0x0C16032C, GUARD_A);
        // One change spoils both conditions: the second halfword of the pair no longer equals the
        // copy, and the guard word holds the other value. Rows that involve neither are
        // unaffected.
        if (k.mem == CopyDiffers) {
            m.poke16(0x0C160202, 0x000B);
            m.poke32(0x0C16032C, GUARD_B);
        }
        const TranslatedFunction* r = find_containing(k.addr, k.mem == None ? nullptr : &m);
        // Both records at 0x0C160200 have the same start, so the entry pointer is compared to tell
        // which one was chosen.
        EXPECT_EQ(r != nullptr ? r->entry : nullptr, k.expect);
    }
}

// The limit bounds the backward walk. With 1023 small records the long function is the 1024th
// examined and is found; with 1024 it is the 1025th and the search gives up, although its range
// does contain the address.
TEST(Registry, FindContainingExaminesAtMost1024Records) {
    // One long function followed by n small ones inside its range: the long
    // one is the (n + 1)th record examined from an address past them all.
    static std::vector<TranslatedFunction> tables[2];
    const u32 bases[2] = {0x0C170000, 0x0C180000};
    const u32 counts[2] = {1023, 1024};
    for (int t = 0; t < 2; ++t) {
        tables[t].push_back(record(bases[t], bases[t] + 0x8000, &entry<80>, &body<80>));
        for (u32 i = 0; i < counts[t]; ++i) {
            // Starts are 4 bytes apart and each record covers 2 bytes. The last one begins at base
            // + 0x100C at most, so the probe at base + 0x7000 is past them all and still inside
            // the long function's 0x8000 bytes.
            const u32 s = bases[t] + 0x10 + 4 * i;
            tables[t].push_back(record(s, s + 2, &entry<81>, &body<81>));
        }
        register_translated(tables[t].data(), tables[t].size());
    }
    TestMemory m;
    const TranslatedFunction* found = find_containing(0x0C177000, &m);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->start, 0x0C170000u);
    EXPECT_EQ(find_containing(0x0C187000, &m), nullptr);
}

}  // namespace
}  // namespace quarl::sh4
