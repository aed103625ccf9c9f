/*
 * Drives the video core through a small simulated machine and checks what the guest and the
 * scheduler would see. Parameter streams enter the FIFO by three routes and must leave the same
 * counts, interrupts and recorded words. Further tests cover register masks and side effects, the
 * cache of lists keyed by PARAM_BASE, render completion times, the YUV converter, texture writes
 * and checkpoints. A list test writes the base first, then starts or continues the list, sends
 * parameters and finally starts a render, whose hook receives the words. Each test builds its own
 * machine, because counters, pending interrupts and time carry over between steps.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/runtime/pvr/pvr_rig.h"

namespace quarl::pvr::test {
namespace {

using namespace pcw;
using Counts = TaParser::Counts;

enum class Path { single, burst, store_queue };
const char* name_of(Path p) {
    return p == Path::single ? "single writes" : p == Path::burst ? "bursts" : "store queue";
}

// Sends a stream to the FIFO the way the guest would: 32-bit stores through
// the memory map, direct bursts (as the channel-2 DMA makes them), or
// store-queue flushes through the memory map, alternating the two queues.
void send(Rig& m, const Stream& s, Path path) {
    // Both queue address registers must be set before the first flush, since they supply the upper
    // bits of the physical address. Area 4 puts the bursts at 0x10000000 and up, where the FIFO is
    // mapped.
    if (path == Path::store_queue) {
        m.memory.write32(0xFF000038, 0x10);  // QACR0, QACR1: area 4
        m.memory.write32(0xFF00003C, 0x10);
    }
    // Counts parameters so that the destination cycles through four 32-byte slots. Parameter 5,
    // for example, goes to offset 0x20 again. The parse result must not depend on which slot was
    // used.
    u32 n = 0;
    for (const Param& p : s) {
        switch (path) {
        case Path::single:
            // The words go in ascending order because the store at index 7 is the one that
            // completes a parameter.
            for (u32 i = 0; i < 8; ++i) m.memory.write32(0xB0000000u + 32 * (n % 4) + 4 * i, p[i]);
            break;
        case Path::burst: m.core.write_block(0x10000000u + 32 * (n % 4), p.data()); break;
        case Path::store_queue: {
            // Bit 5 selects the queue, so odd parameters use the second one, while bits 6 and 7
            // vary the destination. For n = 3 the address is 0xE00000E0. The same address serves
            // for filling the queue and for flushing it.
            const u32 sq = 0xE0000000u | ((n & 1u) << 5) | ((n % 4) << 6);
            for (u32 i = 0; i < 8; ++i) m.memory.sq_write(sq + 4 * i, p[i]);
            m.memory.sq_flush(sq);
            break;
        }
        }
        ++n;
    }
}

// Collects the list-end interrupts pending now without clearing them, so the set covers everything
// since the machine was built or the bits were last cleared. Two ends of the same list show up as
// one entry.
std::set<unsigned> list_end_irqs(Rig& m) {
    std::set<unsigned> out;
    for (unsigned bit : Core::kIrqListEnd) {
        if (m.holly.pending(bit)) out.insert(bit);
    }
    return out;
}

// Builds a whole count table with one list's row filled in and the other rows taken from c.
// Nesting the calls fills several lists, as row(0, ..., row(4, ...)) does for a stream that closes
// lists 0 and 4.
Counts row(u32 t, std::array<u32, 6> r, Counts c = {}) {
    c[t] = r;
    return c;
}

// One stream with the parser state expected right after its last word, before any render starts.
struct ParserCase {
    const char* name;
    Stream stream;
    Counts counts;
    // Parameters the parser cannot place: types 3 and 6, and vertices with no header in force. A
    // user clip outside a list is not counted here, which is why that case expects 3 from four
    // parameters.
    u64 invalid;
    // Stays nonzero while a header with 64-byte vertices is in force: 2 after a complete vertex, 6
    // when only its first half has arrived.
    u32 pending;  // after the stream
    // 7 means no list is open. Otherwise it is the type of the header that opened the list, and
    // later headers cannot change it.
    u32 list_type;
    std::set<unsigned> irqs;
};

// Columns: polygons, sprites, modifier volumes, vertices, parameters, ends.
std::vector<ParserCase> parser_cases() {
    // The parameters column leaves out ends of list and the second halves of 64-byte items. In the
    // second case six blocks arrive: a header, a vertex, its second half that looks like an end of
    // list, another vertex, its second half that looks like a header, and the real end. That gives
    // one polygon, two vertices, three parameters and one end. Lists 0 to 4 raise interrupts 7, 8,
    // 9, 10 and 21 when they end.
    return {
        {"opaque strip of 32-byte vertices",
         {param(kPolygon | list(0), 1), param(kVertex, 2), param(kVertex, 3), param(kVertex | kEndOfStrip, 4),
          param(kEndOfList, 5)},
         row(0, {1, 0, 0, 3, 4, 1}),
         0,
         0,
         7,
         {7}},
        {"textured floating-colour vertices are 64 bytes; their second halves are no PCW",
         {param(kPolygon | list(0) | kTextured | colour(1), 1), param(kVertex, 2), param(kEndOfList, 3),
          param(kVertex | kEndOfStrip, 4), param(kPolygon | list(2), 5), param(kEndOfList, 6)},
         row(0, {1, 0, 0, 2, 3, 1}),
         0,
         0,
         7,
         {7}},
        {"64-byte intensity header, then 32-byte vertices",
         {param(kPolygon | list(2) | colour(2) | kTextured | kOffset, 1), param(kPolygon | list(4), 2),
          param(kVertex, 3), param(kVertex | kEndOfStrip, 4), param(kEndOfList, 5)},
         row(2, {1, 0, 0, 2, 3, 1}),
         0,
         0,
         7,
         {9}},
        {"two-volume textured: 64-byte header and vertices",
         {param(kPolygon | list(4) | colour(2) | kTextured | kTwoVolumes, 1), param(kVertex, 2),
          param(kVertex | kEndOfStrip, 3), param(kSprite, 4), param(kEndOfList, 5)},
         row(4, {1, 0, 0, 1, 2, 1}),
         0,
         0,
         7,
         {21}},
        {"two volumes without a texture keep 32-byte vertices",
         {param(kPolygon | list(0) | kTwoVolumes, 1), param(kVertex, 2), param(kVertex, 3), param(kEndOfList, 4)},
         row(0, {1, 0, 0, 2, 3, 1}),
         0,
         0,
         7,
         {7}},
        {"opaque modifier-volume triangles",
         {param(kPolygon | list(1), 1), param(kVertex, 2), param(kEndOfList, 3), param(kVertex, 4), param(kVertex, 5),
          param(kEndOfList, 6)},
         row(1, {0, 0, 1, 2, 3, 1}),
         0,
         0,
         7,
         {8}},
        {"translucent modifier volume",
         {param(kPolygon | list(3), 1), param(kVertex | kEndOfStrip, 2), param(kPolygon, 3), param(kEndOfList, 4)},
         row(3, {0, 0, 1, 1, 2, 1}),
         0,
         0,
         7,
         {10}},
        {"sprites take 64 bytes each",
         {param(kSprite | list(2), 1), param(kVertex, 2), param(kEndOfList, 3), param(kVertex, 4), param(kVertex, 5),
          param(kEndOfList, 6)},
         row(2, {0, 1, 0, 2, 3, 1}),
         0,
         0,
         7,
         {9}},
        {"end of list with no open list names its own list",
         {param(kEndOfList | list(4), 1)},
         row(4, {0, 0, 0, 0, 0, 1}),
         0,
         0,
         7,
         {21}},
        {"several lists in one render",
         {param(kPolygon | list(0), 1), param(kVertex, 2), param(kEndOfList | list(3), 3), param(kPolygon | list(4), 4),
          param(kVertex, 5), param(kEndOfList, 6)},
         row(0, {1, 0, 0, 1, 2, 1}, row(4, {1, 0, 0, 1, 2, 1})),
         0,
         0,
         7,
         {7, 21}},
        {"types 3 and 6 and vertices without a context are invalid",
         {param(3u << 29, 1), param(6u << 29 | list(0), 2), param(kVertex, 3), param(kUserClip, 4)},
         Counts{},
         3,
         0,
         7,
         {}},
        {"a vertex after the list's end is invalid but still counted",
         {param(kPolygon | list(2), 1), param(kVertex, 2), param(kEndOfList, 3), param(kSprite | list(2), 4),
          param(kEndOfList, 5), param(kVertex, 6)},
         row(2, {1, 1, 0, 1, 3, 2}),
         1,
         0,
         7,
         {9}},
        {"clip and object-list parameters count in the open list",
         {param(kPolygon | list(0), 1), param(kUserClip, 2), param(kObjectList, 3), param(kVertex, 4),
          param(kEndOfList, 5)},
         row(0, {1, 0, 0, 1, 4, 1}),
         0,
         0,
         7,
         {7}},
        {"list types 5-7 count nothing and end silently",
         {param(kPolygon | list(6), 1), param(kVertex, 2), param(kEndOfList | list(0), 3)},
         Counts{},
         0,
         0,
         7,
         {}},
        {"an open list keeps its type",
         {param(kPolygon | list(0), 1), param(kPolygon | list(2) | kTextured | colour(1), 2), param(kVertex, 3),
          param(kVertex, 4)},
         row(0, {2, 0, 0, 1, 3, 0}),
         0,
         2,
         0,
         {}},
        {"a list left open mid-vertex",
         {param(kPolygon | list(2) | kTextured | kTwoVolumes, 1), param(kVertex, 2)},
         row(2, {1, 0, 0, 1, 2, 0}),
         0,
         6,
         2,
         {}},
    };
}

// Runs each case over all three routes and expects identical results, so a difference between
// routes points at the FIFO entry and not at the parser.
TEST(PvrParser, StreamsThroughEveryPath) {
    for (const ParserCase& c : parser_cases()) {
        for (Path path : {Path::single, Path::burst, Path::store_queue}) {
            SCOPED_TRACE(std::string(c.name) + " / " + name_of(path));
            // A new machine for each route keeps pending interrupts and running totals of the
            // previous one out of the comparison.
            Rig m;
            // The base has to be written before the list init, because the init copies it into the
            // current pointer that is checked below.
            m.poke(Core::kTaIspBase, 0x00100000);
            m.poke(Core::kTaListInit, 0x80000000);
            std::vector<std::vector<u32>> handed;
            m.core.render_hook = [&](const std::vector<u32>& w) { handed.push_back(w); };

            send(m, c.stream, path);
            EXPECT_EQ(m.core.parser.counts, c.counts);
            EXPECT_EQ(m.core.parser.invalid, c.invalid);
            EXPECT_EQ(m.core.parser.pending, c.pending);
            EXPECT_EQ(m.core.parser.list_type, c.list_type);
            // This total counts every 32-byte block, including second halves, ends and invalid
            // parameters, unlike the per-list column.
            EXPECT_EQ(m.core.parser.parameters, c.stream.size());
            EXPECT_EQ(list_end_irqs(m), c.irqs);  // raised at the write itself
            // The pointer advances 32 bytes for each block whatever its content, so a stream of
            // five blocks ends at 0x001000A0.
            EXPECT_EQ(m.peek(Core::kTaItpCurrent), 0x00100000u + 32 * c.stream.size());

            m.poke(Core::kStartRender, 1);
            // An assertion that stops the test, because the next line indexes the first entry.
            ASSERT_EQ(handed.size(), 1u);
            // The render receives every word in arrival order, including those of parameters
            // counted as invalid.
            EXPECT_EQ(handed[0], flatten(c.stream));
        }
    }
}

// Single stores are staged until the word at index 7 arrives. Before that the hook, the parser and
// the current pointer must all be untouched.
TEST(PvrFifo, SevenSingleWritesFeedNothing) {
    Rig m;
    int first = 0;
    m.core.first_ta_write_hook = [&] { ++first; };
    const Param p = param(kPolygon | list(0), 9);
    for (u32 i = 0; i < 7; ++i) m.memory.write32(0xB0000000u + 4 * i, p[i]);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(m.core.parser.parameters, 0u);
    EXPECT_TRUE(m.core.parser.words.empty());
    EXPECT_EQ(m.peek(Core::kTaItpCurrent), 0u);

    // A burst meanwhile neither uses nor disturbs the staged words.
    const Param b = param(kVertex, 3);
    m.core.write_block(0x10000040, b.data());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(m.core.parser.words, std::vector<u32>(b.begin(), b.end()));

    m.memory.write32(0xB000001C, p[7]);  // the eighth word, at index 7
    EXPECT_EQ(first, 1) << "the hook runs once per run";
    // The burst comes first in the recorded words although seven of the staged words were written
    // earlier: order follows the completion of a parameter, not its first store.
    std::vector<u32> want(b.begin(), b.end());
    want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(m.core.parser.words, want);
    // Two blocks of 32 bytes, counted from a base of 0.
    EXPECT_EQ(m.peek(Core::kTaItpCurrent), 64u);
}

TEST(PvrFifo, FirstWriteHookRunsBeforeTheFeed) {
    for (Path path : {Path::single, Path::burst, Path::store_queue}) {
        SCOPED_TRACE(name_of(path));
        Rig m;
        std::vector<u64> seen;
        // Recording the parser's total shows both properties at once. A single 0 means that the
        // hook ran before the first block was parsed and did not run again for the other two.
        m.core.first_ta_write_hook = [&] { seen.push_back(m.core.parser.parameters); };
        send(m, {param(kPolygon, 1), param(kVertex, 2), param(kEndOfList, 3)}, path);
        EXPECT_EQ(seen, (std::vector<u64>{0}));
    }
}

TEST(PvrRegisters, DefaultsAndWriteRules) {
    Rig m;
    // Offset and power-on value. The last two pairs stand for registers without a default, which
    // read 0.
    const std::pair<u32, u32> defaults[] = {
        {0x000, 0x17FD11DB}, {0x004, 0x00000011}, {0x008, 0x00000007}, {0x07C, 0x0007DF77}, {0x080, 0x00000007},
        {0x098, 0x00402000}, {0x0A0, 0x00000020}, {0x0A4, 0x0000001F}, {0x0A8, 0x15F28997}, {0x0E8, 0x00000108},
        {0x0EC, 0x0000009D}, {0x0F0, 0x00150015}, {0x0F4, 0x00000400}, {0x110, 0x00090639}, {0x11C, 0x000000FF},
        {0x020, 0},          {0x1FFC, 0},
    };
    for (const auto& [offset, value] : defaults) EXPECT_EQ(m.peek(offset), value) << std::hex << offset;

    // A write to an offset and the value the register must read back afterwards.
    struct Case {
        u32 offset, value, reads;
    };
    const Case cases[] = {
        {0x000, 0, 0x17FD11DB},           // ID
        {0x004, 0, 0x11},                 // REVISION
        {0x050, 0xFFFFFFFF, 0x00FFFFFC},  // FB_R_SOF1
        {0x054, 0xFFFFFFFF, 0x00FFFFFC},  // FB_R_SOF2
        {0x060, 0xFFFFFFFF, 0x01FFFFFC},  // FB_W_SOF1
        {0x064, 0xFFFFFFFF, 0x01FFFFFC},  // FB_W_SOF2
        {0x014, 0xFFFFFFFF, 0},           // STARTRENDER: not stored
        {0x150, 0x1234, 0},               // TA_YUV_TEX_CNT: read only
        {0x160, 0xFFFFFFFF, 0},           // TA_LIST_CONT: not stored
        {0x144, 0x80000000, 0},           // TA_LIST_INIT: not stored
        {0x020, 0xFFFFFFFF, 0xFFFFFFFF},  // PARAM_BASE: as written
        {0x1FFC, 0xCAFEF00D, 0xCAFEF00D},
    };
    // All rows go to one machine, so their side effects add up and the counters below cover the
    // whole table. The continue register is written too but must not count as a list init.
    for (const Case& c : cases) {
        m.poke(c.offset, c.value);
        EXPECT_EQ(m.peek(c.offset), c.reads) << std::hex << c.offset;
    }
    EXPECT_EQ(m.core.frame_swaps, 1u);
    EXPECT_EQ(m.core.renders, 1u);
    EXPECT_EQ(m.core.list_inits, 1u);

    // Narrow writes land in their register's word; reads give the word whatever the size.
    m.memory.write16(0xA05F8100, 0xBEEF);
    // Offset 0x102 lies in the upper half of the word at 0x100, yet the read returns 0xBEEF from
    // the lower half instead of 0.
    EXPECT_EQ(m.core.read(0x005F8102, 2), 0xBEEFu);
    // The FIFO, converter and texture ranges read 0.
    EXPECT_EQ(m.memory.read32(0xB0000000), 0u);
    EXPECT_EQ(m.memory.read32(0xB0800000), 0u);
    EXPECT_EQ(m.memory.read32(0xB1000000), 0u);
}

// A list init takes effect only with bit 31 set. It then loads both current pointers from their
// base registers and empties the open list.
TEST(PvrRegisters, ListInitNeedsBit31) {
    Rig m;
    m.poke(Core::kTaIspBase, 0x00200000);
    m.poke(Core::kTaNextOpbInit, 0x00300000);
    send(m, {param(kPolygon | list(0), 1)}, Path::burst);
    // Checkpoints are compared by value, so this catches a change in any saved state, not just in
    // the fields checked one by one.
    const auto before = m.core.checkpoint();
    m.poke(Core::kTaListInit, 0x7FFFFFFF);
    EXPECT_EQ(*m.core.checkpoint(), *before);
    EXPECT_EQ(m.core.list_inits, 0u);

    m.poke(Core::kTaListInit, 0x80000000);
    EXPECT_EQ(m.core.list_inits, 1u);
    EXPECT_EQ(m.peek(Core::kTaNextOpb), 0x00300000u);
    EXPECT_EQ(m.peek(Core::kTaItpCurrent), 0x00200000u);
    EXPECT_TRUE(m.core.parser.words.empty());
    EXPECT_EQ(m.core.parser.list_type, TaParser::kNoList);
    EXPECT_EQ(m.core.parser.parameters, 1u) << "totals keep counting";
}

// Bit 0 of the reset register forgets which list is open and any half-received vertex, while the
// recorded words and the counts stay for a later render.
TEST(PvrRegisters, SoftResetClosesTheListButKeepsItsWords) {
    Rig m;
    send(m, {param(kPolygon | list(2), 1), param(kVertex, 2)}, Path::burst);
    m.poke(Core::kSoftReset, 1);
    EXPECT_EQ(m.peek(Core::kSoftReset), 1u);
    EXPECT_EQ(m.core.parser.list_type, TaParser::kNoList);
    EXPECT_EQ(m.core.parser.pending, 0u);
    EXPECT_EQ(m.core.parser.words.size(), 16u);
    EXPECT_EQ(m.core.parser.counts[2][TaParser::kPolygons], 1u);
    // The next end of list goes by its own PCW.
    send(m, {param(kEndOfList | list(4), 3)}, Path::burst);
    EXPECT_EQ(list_end_irqs(m), (std::set<unsigned>{21}));
    m.poke(Core::kSoftReset, 0);  // bit 0 clear: stored only
    // The 16 words from before the reset plus eight from the end of list. Writing 0 removed
    // nothing.
    EXPECT_EQ(m.core.parser.words.size(), 24u);
}

// The core passes the timing block's registers on to the generator and tells it when the pixel
// clock bit changes, so each effect is checked on the generator's side.
TEST(PvrRegisters, TimingBlockAndPixelClockReachTheGenerator) {
    Rig m;
    m.core.write(0x005F80D0, 0x10, 4);  // SPG_CONTROL through the core
    EXPECT_EQ(m.spg.regs[Spg::kControl], 0x10u);
    EXPECT_EQ(m.core.regs[0x0D0 / 4], 0u) << "not stored in the core's image";
    EXPECT_EQ(m.core.read(0x005F80D0, 4), 0x10u);
    m.run_to(3 * 6355 + 1);
    EXPECT_EQ(m.core.read(0x005F810C, 4), 3u);
    m.core.write(0x005F80D0, 0, 4);

    m.run_to(50000);
    // Bit 23 doubles the pixel clock. The change restarts the current line, so its end moves to
    // 50000 + 6355 = 56355.
    m.poke(Core::kFbRCtrl, 1u << 23);
    EXPECT_EQ(m.spg.line_period, 6355u);
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], 50000u + 6355u);
    m.run_to(51000);
    // Only a change of bit 23 may restart the line. A restart here would push the deadline to
    // 57355.
    m.poke(Core::kFbRCtrl, (1u << 23) | 1);  // bit 23 unchanged: the line runs on
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], 50000u + 6355u);
    EXPECT_EQ(m.peek(Core::kFbRCtrl), (1u << 23) | 1);
    m.poke(Core::kFbRCtrl, 0);
    EXPECT_EQ(m.spg.line_period, 12711u);
}

// Sets PARAM_BASE and starts a list there.
void list_at(Rig& m, u32 base, bool fresh) {
    // The base must come first because starting or continuing a list uses it as the key. The list
    // that was open until now is saved in the cache under its own earlier base.
    m.poke(Core::kParamBase, base);
    if (fresh) {
        m.poke(Core::kTaListInit, 0x80000000);
    } else {
        // Continuing works with a written value of 0, so it does not depend on bit 31 as the init
        // does.
        m.poke(Core::kTaListCont, 0);
    }
}

// Records the word lists handed to renders. The hook holds a pointer to this object, so it must
// outlive every render started on that machine.
struct Renders {
    std::vector<std::vector<u32>> got;
    // Relies on the hook running during the STARTRENDER write itself, so the newest entry belongs
    // to this render. The base register keeps the new value afterwards.
    std::vector<u32> render(Rig& m, u32 base) {
        m.core.render_hook = [this](const std::vector<u32>& w) { got.push_back(w); };
        m.poke(Core::kParamBase, base);
        m.poke(Core::kStartRender, 1);
        return got.back();
    }
};

// Renders find their words by base: first in the open list if the base matches, otherwise in the
// cache. An unknown base gives an empty list.
TEST(PvrListCache, RenderPicksTheListOfItsBase) {
    const Stream a = {param(kPolygon | list(0), 0xA1), param(kEndOfList, 0xA2)};
    const Stream a2 = {param(kPolygon | list(2), 0xA3)};
    const Stream b = {param(kSprite | list(2), 0xB1)};
    const u32 A = 0x00100000, B = 0x00200000;
    // Takes its first argument by value, so the original stream stays usable for later
    // comparisons.
    auto cat = [](Stream x, const Stream& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };

    {
        SCOPED_TRACE("render A, start B, render A: A's cached words");
        Rig m;
        Renders r;
        list_at(m, A, true);
        send(m, a, Path::burst);
        EXPECT_EQ(r.render(m, A), flatten(a));
        // Starting B moves A's words into the cache, so the next render of A has to be served from
        // there.
        list_at(m, B, true);
        send(m, b, Path::burst);
        EXPECT_EQ(r.render(m, A), flatten(a));
        EXPECT_EQ(r.render(m, B), flatten(b)) << "the open list";
        EXPECT_EQ(r.render(m, 0x00300000), std::vector<u32>{}) << "an unknown base";
        // The written base is 0xFF900003. With bits 31-23 and 1-0 dropped it becomes 0x00100000
        // again, which is A.
        EXPECT_EQ(r.render(m, A | 0xFF800003), flatten(a)) << "the key keeps bits 22-2";
    }
    {
        SCOPED_TRACE("continue resumes a cached list, a fresh start drops it");
        Rig m;
        Renders r;
        list_at(m, A, true);
        send(m, a, Path::burst);
        list_at(m, B, true);
        send(m, b, Path::burst);
        // Continuing A saves B and brings A's words back into the parser. The list type is not
        // restored, so the next header chooses its own list.
        list_at(m, A, false);
        EXPECT_EQ(m.core.parser.words, flatten(a));
        EXPECT_EQ(m.core.parser.list_type, TaParser::kNoList);
        EXPECT_EQ(m.core.list_cache.count(A), 0u) << "moved out of the cache";
        send(m, a2, Path::burst);
        EXPECT_EQ(r.render(m, A), flatten(cat(a, a2)));
        // This saves the extended A and discards the cached B. B therefore renders empty although
        // it had words before, and A keeps both parts.
        list_at(m, B, true);
        EXPECT_EQ(r.render(m, B), std::vector<u32>{});
        EXPECT_EQ(r.render(m, A), flatten(cat(a, a2)));
    }
    {
        SCOPED_TRACE("the same base: continue keeps the words, fresh empties them");
        Rig m;
        Renders r;
        list_at(m, A, true);
        send(m, a, Path::burst);
        list_at(m, A, false);
        send(m, a2, Path::burst);
        EXPECT_EQ(r.render(m, A), flatten(cat(a, a2)));
        EXPECT_EQ(m.core.parser.counts[2][TaParser::kPolygons], 1u) << "counts restart";
        // A fresh start on the base already open throws its words away instead of saving them, so
        // no cache entry may appear.
        list_at(m, A, true);
        EXPECT_EQ(r.render(m, A), std::vector<u32>{});
        EXPECT_EQ(m.core.list_cache.count(A), 0u);
    }
}

TEST(PvrListCache, SeventeenBasesKeepSixteen) {
    Rig m;
    Renders r;
    auto base = [](u32 i) { return 0x00010000u * i; };  // base(0) is the power-on key
    // Each start saves the list before it, so after 17 starts bases 0 to 15 are cached and the
    // cache is exactly full.
    for (u32 i = 0; i <= 16; ++i) {
        list_at(m, base(i), true);
        send(m, {param(kPolygon | list(0), i)}, Path::burst);
    }
    // Cached: bases 0-15, each saved in turn; 16 is open.
    ASSERT_EQ(m.core.list_cache.size(), 16u);
    // Rendering a cached list counts as use. Without this step base 0 would be the oldest entry
    // and the next eviction would take it instead of base 1.
    EXPECT_EQ(r.render(m, base(0)), flatten({param(kPolygon | list(0), 0)}));  // recently used now

    // Opening base 17 saves base 16 as a seventeenth entry, which forces one eviction.
    list_at(m, base(17), true);
    EXPECT_EQ(m.core.list_cache.size(), 16u);
    EXPECT_EQ(m.core.list_cache.count(base(1)), 0u) << "least recently saved or rendered";
    EXPECT_EQ(m.core.list_cache.count(base(0)), 1u);
    EXPECT_EQ(m.core.list_cache.count(base(16)), 1u);
    EXPECT_EQ(r.render(m, base(1)), std::vector<u32>{});
    EXPECT_EQ(r.render(m, base(2)), flatten({param(kPolygon | list(0), 2)}));
}

// A render completes through a scheduled event, and its interrupts must appear exactly at that
// cycle and not one earlier.
TEST(PvrRender, DoneInterruptsAtTheirCycle) {
    Rig m;
    const Stream s = {param(kPolygon, 1), param(kVertex, 2), param(kVertex, 3), param(kVertex, 4),
                      param(kEndOfList, 5)};
    send(m, s, Path::single);
    m.run_to(1000);
    m.poke(Core::kStartRender, 1);
    // The deadline is cycle 201160: a fixed 200000 after the start plus 160 for this stream of
    // five parameters. An empty list adds nothing, as the later starts show.
    const u64 due = 1000 + 200000 + 4 * 40;
    EXPECT_EQ(m.scheduler.deadlines[m.core.render_event], due);
    EXPECT_EQ(m.scheduler.events[m.core.render_event].name, "pvr-render");
    m.run_to(due - 1);
    EXPECT_EQ(m.core.renders_done, 0u);
    for (unsigned bit : Core::kIrqRenderDone) EXPECT_FALSE(m.holly.pending(bit));
    m.run_to(due);
    EXPECT_EQ(m.core.renders_done, 1u);
    for (unsigned bit : Core::kIrqRenderDone) EXPECT_TRUE(m.holly.pending(bit)) << bit;

    // Two starts 1,000 cycles apart: one completion, at the second deadline.
    for (unsigned bit : Core::kIrqRenderDone) m.holly.clear(bit);
    m.poke(Core::kParamBase, 0x00400000);  // nothing there: still schedules
    m.poke(Core::kStartRender, 1);
    m.run_to(due + 1000);
    // The second start moves the pending event from due + 200000 to due + 201000. It does not
    // queue another one.
    m.poke(Core::kStartRender, 1);
    m.run_to(due + 1000 + 200000 - 1);
    EXPECT_EQ(m.core.renders_done, 1u);
    m.run_to(due + 1000 + 200000);
    EXPECT_EQ(m.core.renders, 3u);
    EXPECT_EQ(m.core.renders_done, 2u);
    // Running far past both deadlines proves that the first of the two starts left no completion
    // behind.
    m.run_to(due + 10000000);
    EXPECT_EQ(m.core.renders_done, 2u);
}

// One macroblock picture's bytes: U, V, then the four luma blocks.
std::array<u8, 384> macroblock(u32 seed) {
    std::array<u8, 384> mb{};
    // The final + 1 keeps the state from starting at zero for seed 0. The same seed gives the same
    // bytes on every run.
    u32 x = seed * 2654435761u + 1;
    for (u8& b : mb) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16-23 because the low bits of such a generator repeat after a few steps.
        b = static_cast<u8>(x >> 16);
    }
    return mb;
}

// Sends a picture of four macroblocks and recomputes each output word from the input samples, so a
// wrong block order, chroma position or byte order shows up at a particular pixel.
TEST(PvrYuv, MacroblocksBecomeYuv422Words) {
    Rig m;
    const u32 base = 0x00123450;  // low three bits dropped by the converter
    m.poke(Core::kTaYuvTexBase, base | 7);
    // Each field holds its count minus one, with the width in the low byte and the height in the
    // next.
    m.poke(Core::kTaYuvTexCtrl, 0x0101);  // 2 x 2 macroblocks
    const u32 w = 2, h = 2;
    std::vector<std::array<u8, 384>> mbs;
    for (u32 k = 0; k < w * h; ++k) {
        mbs.push_back(macroblock(k));
        const auto& mb = mbs.back();
        for (u32 i = 0; i < 384; i += 4) {
            // The bytes are promoted to int, so the last one is made unsigned before it is shifted
            // into the sign bit.
            const u32 v = mb[i] | mb[i + 1] << 8 | mb[i + 2] << 16 | u32{mb[i + 3]} << 24;
            m.memory.write32(0xB0800000u + (i % 32), v);
        }
        // The count of finished macroblocks reads 1, 2, 3 and then 0, as it wraps once the picture
        // is complete.
        EXPECT_EQ(m.peek(Core::kTaYuvTexCnt), (k + 1) % (w * h));
    }
    EXPECT_EQ(m.core.yuv_words, 4u * 96);
    // A block of 384 bytes goes in as 96 words. It comes out as 16 x 16 pixels of two bytes, which
    // is 512 bytes or 128 words.
    EXPECT_EQ(m.core.texture_words, 4u * 128);

    // Every pixel pair of the 32 x 32 picture, from its own samples.
    const u32 stride = 2 * 16 * w;  // bytes per picture row: 2 per pixel
    for (u32 y = 0; y < 16 * h; ++y) {
        for (u32 x = 0; x < 16 * w; x += 2) {
            // Macroblocks fill the picture row by row. Pixel 18,3 belongs to block 1, the right
            // one of the top row.
            const auto& mb = mbs[(y / 16) * w + x / 16];
            const u32 px = x % 16, py = y % 16;
            // One chroma sample serves 2 x 2 pixels, so both the row and the column are halved.
            // Position 2,3 in the block uses sample 9.
            const u32 uv = (py / 2) * 8 + px / 2;
            auto luma = [&](u32 lx) {
                // Luma is stored as four 8 x 8 blocks: top left, top right, bottom left, bottom
                // right. Position 10,9 falls in block 3 and reads byte 128 + 192 + 8 + 2 = 330.
                const u32 block = (py / 8) * 2 + lx / 8;
                return u32{mb[128 + 64 * block + (py % 8) * 8 + lx % 8]};
            };
            // From the lowest byte up, a word holds U, the left pixel's luma, V and the right
            // pixel's luma.
            const u32 want = mb[uv] | luma(px) << 8 | u32{mb[64 + uv]} << 16 | luma(px + 1) << 24;
            const u32 addr = (base & ~7u) + y * stride + x * 2;
            ASSERT_EQ(m.memory.read32(0xA4000000u | addr), want) << x << "," << y;
        }
    }
    EXPECT_TRUE(m.memory.vram_any_dirty);

    // A write of the base or control register restarts the picture.
    m.memory.write32(0xB0800000, 0x01020304);
    // The position counts input bytes, so one stored word makes it 4.
    EXPECT_EQ(m.core.yuv_pos, 4u);
    m.poke(Core::kTaYuvTexCtrl, 0);
    EXPECT_EQ(m.core.yuv_pos, 0u);
    EXPECT_EQ(m.core.yuv_block, 0u);
}

TEST(PvrYuv, BlockPositionWrapsInTheConfiguredPicture) {
    // 3 x 1 macroblocks: the fourth block lands on the first again.
    Rig m;
    m.poke(Core::kTaYuvTexCtrl, 0x0002);
    std::array<u8, 384> mb{};
    mb.fill(0);
    mb[0] = 0x11;  // U of the block's first pixel pair
    for (u32 k = 0; k < 4; ++k) {
        // The luma value numbers the blocks from 1, so the word read back tells which block was
        // written there last.
        mb[128] = static_cast<u8>(k + 1);  // luma of the first pixel
        for (u32 i = 0; i < 384; i += 4) {
            // Every word goes to the same address, since the converter follows the order of the
            // stores and not their offsets.
            m.memory.write32(0xB0800000, mb[i] | mb[i + 1] << 8 | mb[i + 2] << 16 | u32{mb[i + 3]} << 24);
        }
    }
    EXPECT_EQ(m.memory.read32(0xA4000000) & 0xFFFF, 0x0411u);  // block 3 over block 0
    // The second block starts 16 pixels further on, which at two bytes each is offset 0x20.
    EXPECT_EQ(m.memory.read32(0xA4000020) & 0xFFFF, 0x0211u);
    EXPECT_EQ(m.memory.read32(0xA4000040) & 0xFFFF, 0x0311u);
    // Four finished blocks in a picture of three leave a count of 1.
    EXPECT_EQ(m.peek(Core::kTaYuvTexCnt), 1u);
}

TEST(PvrTexturePath, WritesVideoRamThroughTheMap) {
    Rig m;
    m.memory.write32(0xB1000104, 0xDEADBEEF);
    EXPECT_EQ(m.memory.read32(0xA4000104), 0xDEADBEEFu);
    // Offset 0x1FFFFFC reduced to 8 MB is 0x7FFFFC, the last word of video RAM.
    m.memory.write32(0xB1FFFFFC, 0x12345678);  // masked into the 8 MB array
    EXPECT_EQ(m.memory.read32(0xA47FFFFC), 0x12345678u);

    // A store-queue burst becomes eight words at consecutive addresses.
    m.memory.write32(0xFF000038, 0x10);
    for (u32 i = 0; i < 8; ++i) m.memory.sq_write(0xE0000000 + 4 * i, 0x100 + i);
    // Bit 5 is clear here as in the stores above, so this flushes the queue just filled. The flush
    // address decides the destination, not the addresses used for filling.
    m.memory.sq_flush(0xE1000200);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(m.memory.read32(0xA4000200 + 4 * i), 0x100 + i) << i;
    EXPECT_EQ(m.core.texture_words, 10u);

    // The write hash sees these stores like any other.
    m.memory.tracing = true;
    m.memory.update_fast_path();
    m.memory.write32(0xB1000000, 1);
    // Only the store made after tracing was switched on counts. The ten texture words before it do
    // not.
    EXPECT_EQ(m.memory.write_count, 1u);
}

// Going back to a checkpoint and repeating the same input must give the same render and the same
// final state.
TEST(PvrCheckpoint, RoundTripResumesTheSameWay) {
    // Leaves something unfinished in each part of the core: a cached list, an open list halfway
    // through a 64-byte vertex, a staged FIFO word, a partial macroblock and a changed register.
    auto build = [](Rig& m) {
        list_at(m, 0x00100000, true);
        send(m, {param(kPolygon | list(0), 1), param(kEndOfList, 2)}, Path::burst);
        list_at(m, 0x00200000, true);
        send(m, {param(kPolygon | list(2) | kTextured | colour(1), 3), param(kVertex, 4)}, Path::burst);
        m.memory.write32(0xB0000000, 0x77);        // a staged word
        m.memory.write32(0xB0800000, 0x01020304);  // a partial macroblock
        m.poke(0x080, 0x55);
    };
    // The first block is the second half of the open vertex, so its word 0 may be anything. If a
    // restore lost that state, 0x12345678 would be read as an end of list.
    const Stream more = {param(0x12345678, 5), param(kEndOfList, 6)};

    Rig m;
    build(m);
    const auto cp = m.core.checkpoint();
    EXPECT_EQ(cp->identity, m.core.identity);
    EXPECT_EQ(cp->words.size(), 16u);
    // One entry is the list at 0x00100000. The other is the empty list under the power-on base,
    // saved when the first list started.
    EXPECT_EQ(cp->list_cache.size(), 2u);

    // Carry on, then go back and do the same again.
    Renders first;
    send(m, more, Path::single);
    const std::vector<u32> ahead = first.render(m, 0x00200000);
    const auto after = m.core.checkpoint();

    // Restoring takes two steps: prepare may refuse but leaves the device alone, and commit
    // applies the staged state and takes ownership of it.
    auto staged = m.core.prepare_restore(cp);
    ASSERT_TRUE(staged);
    EXPECT_EQ(*m.core.checkpoint(), *after) << "prepare changes nothing";
    const u64 renders = m.core.renders;
    m.core.commit_restore(std::move(staged));
    EXPECT_FALSE(staged);
    EXPECT_EQ(*m.core.checkpoint(), *cp);
    EXPECT_EQ(m.core.renders, renders) << "counters stay";

    Renders second;
    send(m, more, Path::single);
    EXPECT_EQ(second.render(m, 0x00200000), ahead);
    // The checkpoints match although this machine has started one more render in total, so the
    // running counters are not part of them.
    EXPECT_EQ(*m.core.checkpoint(), *after);

    // The list-end hook survives the restore.
    m.holly.clear(7);
    // Interrupt 7 may still be pending from the setup, hence the clear above. No list is open at
    // this point, so the end goes by its own type, 0.
    send(m, {param(kEndOfList | list(0), 7)}, Path::burst);
    EXPECT_TRUE(m.holly.pending(7));
}

// A refused checkpoint must throw the exact message and leave the device as it was.
TEST(PvrCheckpoint, RefusalsChangeNothing) {
    Rig m;
    list_at(m, 0x00100000, true);
    send(m, {param(kPolygon | list(0), 1)}, Path::burst);
    const auto good = m.core.checkpoint();
    Rig other;

    using Edit = void (*)(Core::CheckpointData&);
    struct Case {
        const char* text;
        Edit edit;
    };
    // Most edits pass a limit by the smallest step: 8 where 7 is the maximum, nine words where
    // whole blocks of eight are required, and position 384 where a block has 384 bytes.
    const Case cases[] = {
        {"TA checkpoint parser mismatch", [](Core::CheckpointData& c) { c.list_type = 8; }},
        {"TA checkpoint parser mismatch", [](Core::CheckpointData& c) { c.pending = 8; }},
        {"TA checkpoint parser mismatch", [](Core::CheckpointData& c) { c.words.push_back(0); }},
        {"PVR checkpoint FIFO/context mismatch", [](Core::CheckpointData& c) { c.yuv_pos = 384; }},
        {"PVR checkpoint FIFO/context mismatch",
         [](Core::CheckpointData& c) {
             for (u32 k = 1; k <= 17; ++k) c.list_cache[k << 8] = {};
         }},
        {"PVR checkpoint belongs to a different device",
         [](Core::CheckpointData& c) { c.identity = std::make_shared<const int>(0); }},
    };
    const auto live = m.core.checkpoint();
    for (const Case& c : cases) {
        // Each case edits its own copy, so the valid checkpoint stays intact for the next one.
        auto edited = std::make_shared<Core::CheckpointData>(*good);
        c.edit(*edited);
        EXPECT_EQ(thrown_message<std::invalid_argument>([&] { (void)m.core.prepare_restore(edited); }), c.text);
        EXPECT_EQ(*m.core.checkpoint(), *live);
    }
    // A null checkpoint is refused with the same message as one from another device.
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { (void)m.core.prepare_restore(nullptr); }),
              "PVR checkpoint belongs to a different device");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { (void)other.core.prepare_restore(good); }),
              "PVR checkpoint belongs to a different device");

    // Limits that still fit.
    auto edge = std::make_shared<Core::CheckpointData>(*good);
    edge->list_type = 7;
    edge->pending = 7;
    edge->yuv_pos = 383;
    // The valid checkpoint already has a cached list, so without this clear the 16 new keys would
    // exceed the limit.
    edge->list_cache.clear();
    for (u32 k = 1; k <= 16; ++k) edge->list_cache[k << 8] = {};
    EXPECT_NO_THROW((void)m.core.prepare_restore(edge));
}

// Neither taking nor preparing a restore is allowed while the scheduler runs an event. The
// checkpoint used inside the callback was taken beforehand, so only the moment of the call can be
// the reason for the refusal.
TEST(PvrCheckpoint, RefusedInsideDeviceDispatch) {
    Rig m;
    const auto cp = m.core.checkpoint();
    std::string taken, restored;
    const int ev = m.scheduler.add_event("probe", [&](u64, u64) {
        taken = thrown_message<std::logic_error>([&] { (void)m.core.checkpoint(); });
        restored = thrown_message<std::logic_error>([&] { (void)m.core.prepare_restore(cp); });
    });
    m.scheduler.schedule(ev, 10);
    m.run_to(10);
    EXPECT_EQ(taken, "PVR checkpoint inside device dispatch");
    EXPECT_EQ(restored, "PVR restore inside device dispatch");
}

TEST(PvrCheckpoint, SizeChargesWordsAndLists) {
    EXPECT_EQ(Core::checkpoint_size(nullptr), 0u);
    Rig m;
    const auto empty = m.core.checkpoint();
    const u64 base = Core::checkpoint_size(empty);
    EXPECT_GE(base, sizeof(Core::CheckpointData));

    send(m, {param(kPolygon, 1), param(kVertex, 2)}, Path::burst);
    // Two parameters are 16 words of four bytes, so the size grows by 64.
    EXPECT_EQ(Core::checkpoint_size(m.core.checkpoint()), base + 64);

    list_at(m, 0x00100000, true);  // the 16 words move into the cache
    const auto cached = m.core.checkpoint();
    // The cached list costs its map entry and its 64 bytes of words, and each bucket costs a
    // pointer. The bucket count is read from the checkpoint because it depends on the standard
    // library.
    EXPECT_EQ(Core::checkpoint_size(cached), sizeof(Core::CheckpointData) +
                                                 sizeof(void*) * cached->list_cache.bucket_count() +
                                                 sizeof(Core::ListCache::value_type) + 64);
}

}  // namespace
}  // namespace quarl::pvr::test
