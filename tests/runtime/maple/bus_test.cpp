/*
 * Drives the Maple bus the way a guest does, through its registers and main RAM, with a real
 * scheduler and interrupt controller around it. A test builds a descriptor list, start copies it
 * to RAM and writes the registers, and the bus works out its answers at once but holds them in
 * bus.pending. They reach the receive buffers, and interrupt 12 is raised, when the scheduler
 * reaches the completion event. A test therefore has to run the scheduler to the deadline before
 * it looks at an answer. The later tests cover the vertical-blank start, hot-plugging, and
 * checkpoints with the device state they carry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/holly/intc.h"
#include "runtime/maple/bus.h"
#include "runtime/maple/controller.h"
#include "runtime/maple/memory_card.h"
#include "runtime/maple/vibration_pack.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sh4/intc.h"

using namespace quarl;
using namespace quarl::maple;

namespace {

// Guest addresses the way a title writes them: the register block through
// P2, the list and the receive buffers in main RAM.
constexpr u32 kReg = 0xA0000000;
// The list and the receive area lie 64 KiB apart. The longest list here, 1100 frames of three
// words, takes 13,200 bytes and so can't run into the buffers.
constexpr u32 kList = 0x0C010000;
constexpr u32 kRecv = 0x0C020000;
// Marks RAM that nothing has written. It differs from the all-ones word of an empty port, so "no
// answer yet" and "nobody there" can't be confused.
constexpr u32 kSentinel = 0xCCCCCCCC;

// Packs a frame header with the command in the low byte: frame_header(1, 0x20, 0) is 0x00002001.
// Answers use the same layout. The tests leave length at 0 even for frames with a payload, since
// the count in the descriptor's first word is what the bus goes by.
u32 frame_header(u8 command, u8 recipient, u8 sender, u8 length = 0) {
    return u32{command} | u32{recipient} << 8 | u32{sender} << 16 | u32{length} << 24;
}

// Builds a descriptor list word by word.
struct List {
    std::vector<u32> words;
    // A frame takes three words plus its payload. The first has the end-of-list flag in bit 31,
    // the port in bits 16-17 and the payload's word count at the bottom, so 34 payload words on
    // port 0 give 0x00000022. The receive address and the header follow.
    List& frame(unsigned port, u32 receive, u32 header, std::vector<u32> payload = {}, bool last = false) {
        words.push_back((last ? 0x80000000u : 0) | (port & 3) << 16 | static_cast<u32>(payload.size()));
        words.push_back(receive);
        words.push_back(header);
        words.insert(words.end(), payload.begin(), payload.end());
        return *this;
    }
    // A pattern descriptor is a single word with the pattern in bits 8-10, so pattern(7) is
    // 0x00000700. No receive address or header follows it, and the next descriptor starts at the
    // very next word.
    List& pattern(u32 pattern_bits, bool last = false) {
        words.push_back((last ? 0x80000000u : 0) | (pattern_bits & 7) << 8);
        return *this;
    }
};

// Asks a device directly, past the bus, for the payload it would give. The answer code is dropped
// and no header word is included, so a caller that compares with RAM has to put the header in
// front itself.
std::vector<u32> answer_words(Device& dev, u32 header, std::vector<u32> payload = {}) {
    std::vector<u8> data;
    dev.handle(header, payload.data(), payload.size(), data);
    std::vector<u32> words(data.size() / 4);
    std::memcpy(words.data(), data.data(), 4 * words.size());
    return words;
}

// Each test gets a fresh rig, so register values, counters and RAM never carry over from one test
// to the next.
class BusRig : public ::testing::Test {
protected:
    // The register block has to be mapped before reg() can reach the bus. The loop marks 0x4000
    // words, 64 KiB from kRecv on, so a store outside an expected answer shows up as a lost
    // sentinel.
    BusRig() : holly(sh4_intc), bus(sched, holly, mem) {
        mem.map_physical(Bus::kBase, Bus::kEnd, &bus);
        for (u32 i = 0; i < 0x4000; ++i) poke(kRecv + 4 * i, kSentinel);
    }

    // Goes straight to the RAM array, so it neither passes through the memory system's store path
    // nor adds to its write count. The mask keeps the low 24 bits: 0x0C010000 becomes offset
    // 0x010000.
    void poke(u32 addr, u32 v) { std::memcpy(&mem.main_ram[addr & 0xFFFFFF], &v, 4); }
    u32 peek(u32 addr) const {
        u32 v;
        std::memcpy(&v, &mem.main_ram[addr & 0xFFFFFF], 4);
        return v;
    }
    std::vector<u32> peek_n(u32 addr, std::size_t n) const {
        std::vector<u32> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(peek(addr + 4 * static_cast<u32>(i)));
        return out;
    }
    // Register constants are physical addresses; the OR moves them into P2, so 0x005F6C00 is
    // accessed at 0xA05F6C00 and takes the device route through the memory system.
    void reg(u32 addr, u32 value) { mem.write32(kReg | addr, value); }
    u32 reg(u32 addr) { return mem.read32(kReg | addr); }

    void place(const List& list, u32 at = kList) {
        for (std::size_t i = 0; i < list.words.size(); ++i) poke(at + 4 * static_cast<u32>(i), list.words[i]);
    }
    // What a title does: list address, enable, start.
    void start(const List& list) {
        // The order matters. The bus reads the list as soon as kMdst is written, so the words must
        // be in RAM and kMdstar set by then, and a start written before kMden is 1 is dropped.
        place(list);
        reg(Bus::kMdstar, kList);
        reg(Bus::kMden, 1);
        reg(Bus::kMdst, 1);
    }
    // Absolute scheduler time of the completion, or Scheduler::kIdle when none is queued.
    u64 deadline() const { return sched.deadlines[bus.dma_event]; }
    // Runs the machine up to the completion and checks it lands exactly there.
    void finish(u64 expected_delay) {
        // The delay counts from the scheduler's present time, so finish must follow the start with
        // no run_until in between.
        const u64 due = sched.now + expected_delay;
        ASSERT_EQ(deadline(), due);
        // Stopping one tick early proves that the busy flag holds to the very end. Interrupt 12
        // must not be pending yet, so a second finish within one test needs holly.clear(12) first.
        sched.run_until(due - 1);
        EXPECT_EQ(bus.SB_MDST, 1u);
        EXPECT_FALSE(holly.pending(12));
        sched.run_until(due);
        EXPECT_EQ(bus.SB_MDST, 0u);
    }

    // Members are built in this order: holly needs sh4_intc, and bus needs the scheduler, holly
    // and the memory. Moving bus up would hand its constructor objects that don't exist yet.
    sh4::Intc sh4_intc;
    holly::Intc holly;
    sched::Scheduler sched;
    mem::VlMemory mem;
    Bus bus;
};

// Checks both the text and the kind of exception. std::invalid_argument derives from
// std::logic_error, so one catch sees both and the cast tells them apart: logic true demands a
// logic_error that is not an invalid_argument, false demands an invalid_argument.
void expect_throw_text(const std::function<void()>& f, const std::string& text, bool logic) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::logic_error& e) {
        EXPECT_EQ(e.what(), text);
        const bool is_invalid = dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
        EXPECT_EQ(is_invalid, !logic) << text;
    }
}

}  // namespace

// A frame without payload is 32 header bits plus 24 bits of framing, and 56 bits at 100 cycles
// each make 5600. An empty port adds no time for an answer and leaves a single word of ones.
TEST_F(BusRig, EmptyPortAnswersAllOnesAfterItsFrameTime) {
    sched.run_until(1000);  // delays count from the scheduler's time
    start(List().frame(0, kRecv, frame_header(1, 0x20, 0x00), {}, true));
    EXPECT_EQ(reg(Bus::kMdst), 1u);
    EXPECT_EQ(peek(kRecv), kSentinel);  // nothing lands before the completion
    finish(5600);
    EXPECT_EQ(peek(kRecv), 0xFFFFFFFFu);
    EXPECT_EQ(peek(kRecv + 4), kSentinel);
    EXPECT_TRUE(holly.pending(12));
    EXPECT_EQ(bus.transfers, 1u);
    EXPECT_EQ(bus.frames, 1u);
    EXPECT_EQ(bus.empty_port_frames, 1u);
    EXPECT_EQ(sched.events[bus.dma_event].name, "maple-dma");
}

TEST_F(BusRig, ControllerDeviceInformation) {
    bus.attach(0, make_controller());
    start(List().frame(0, kRecv, frame_header(1, 0x20, 0x00), {}, true));
    // The way out costs 56 x 100 = 5600 cycles. The 952 bits back run at 740,000 per second of a
    // 200 MHz clock, which is 257,297 cycles, and the sum is 262,897.
    finish(262'897);  // 56 bits out, 32 x 29 + 24 back
    // The expected payload comes from a second controller, so this test judges only what the bus
    // adds: the header, the place in RAM and the end of the answer. The record's own bytes are
    // checked in the device tests.
    auto reference = make_controller();
    std::vector<u32> want = {0x1C200005};  // 28 words, from 0x20, code 5
    for (u32 w : answer_words(*reference, 1)) want.push_back(w);
    ASSERT_EQ(want.size(), 29u);
    // The sentinel added as the 30th word shows that the bus stops right after the 29 words of the
    // answer.
    EXPECT_EQ(peek_n(kRecv, 30), [&] {
        auto v = want;
        v.push_back(kSentinel);
        return v;
    }());
    EXPECT_EQ(bus.empty_port_frames, 0u);
}

TEST_F(BusRig, ByteSwappedFramesWhenMmselIsZero) {
    auto pad = make_controller();
    pad->pad.stick_x = 0x12;
    bus.attach(0, std::move(pad));
    // The register is 1 after reset, which means no swapping. With 0 the frame header and payload
    // are swapped both ways, while the descriptor word and the receive address stay in normal
    // order.
    reg(Bus::kMmsel, 0);
    List list;
    // Header stored as the bytes 00 00 20 01; the payload word swapped too.
    list.frame(0, kRecv, 0x01200000, {});
    list.frame(0, kRecv + 0x400, __builtin_bswap32(frame_header(9, 0x20, 0x00)), {__builtin_bswap32(0x01000000)}, true);
    start(list);
    sched.run_until(deadline());
    const u32 header = peek(kRecv);
    u8 bytes[4];
    std::memcpy(bytes, &header, 4);
    EXPECT_EQ(bytes[0], 0x1C);  // 0x1C200005 written with its bytes reversed
    EXPECT_EQ(bytes[1], 0x20);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x05);
    EXPECT_EQ(__builtin_bswap32(peek(kRecv + 4)), 0x01000000u);  // functions, swapped
    EXPECT_EQ(bus.frames_by_command[1], 1u);
    EXPECT_EQ(bus.frames_by_recipient[0x20], 2u);

    // The condition request was understood only because its payload was swapped back.
    EXPECT_EQ(__builtin_bswap32(peek(kRecv + 0x400)), 0x03200008u);
    // The answer is the header, the function word, buttons with triggers, then the sticks, so the
    // sticks lie 12 bytes in. stick_x is the lowest byte once the word is swapped back.
    const u32 sticks = __builtin_bswap32(peek(kRecv + 0x400 + 12));
    EXPECT_EQ(sticks & 0xFF, 0x12u);
}

// In the recipient byte 0x20 selects the main device and the bits below it select sub-units. The
// port comes from the descriptor: recipient 0x03 has no port bits, yet port 1 answers it.
TEST_F(BusRig, SubUnitAddressing) {
    bus.attach(1, make_controller());
    bus.attach_unit(1, 0, std::make_unique<VibrationPack>());
    List list;
    list.frame(1, kRecv + 0x000, frame_header(1, 0x60, 0x40));            // main device on port 1
    list.frame(1, kRecv + 0x100, frame_header(1, 0x41, 0x40));            // sub-unit 0
    list.frame(1, kRecv + 0x200, frame_header(1, 0x42, 0x40));            // sub-unit 1: absent
    list.frame(1, kRecv + 0x300, frame_header(1, 0x03, 0x40));            // lowest bit wins: sub-unit 0
    list.frame(1, kRecv + 0x400, frame_header(1, 0x40, 0x40));            // no unit bit at all
    list.frame(2, kRecv + 0x500, frame_header(1, 0xA0, 0x80), {}, true);  // empty port
    start(list);
    sched.run_until(deadline());
    // The main device's sender byte also reports what is plugged into it: 0x60 | 0x01 for sub-unit
    // 0 makes 0x61.
    EXPECT_EQ(peek(kRecv + 0x000), 0x1C614005u);  // 0x60 plus the sub-unit present
    EXPECT_EQ(peek(kRecv + 0x100), 0x1C414005u);
    EXPECT_EQ(peek(kRecv + 0x104), 0x00010000u);  // the pack's functions
    EXPECT_EQ(peek(kRecv + 0x200), 0xFFFFFFFFu);
    EXPECT_EQ(peek(kRecv + 0x300), 0x1C034005u);
    EXPECT_EQ(peek(kRecv + 0x304), 0x00010000u);
    EXPECT_EQ(peek(kRecv + 0x400), 0xFFFFFFFFu);
    EXPECT_EQ(peek(kRecv + 0x500), 0xFFFFFFFFu);
    // An absent sub-unit and a recipient without a unit bit count the same as an empty port: the
    // frames at 0x200, 0x400 and 0x500.
    EXPECT_EQ(bus.empty_port_frames, 3u);
    EXPECT_EQ(bus.frames, 6u);
}

TEST_F(BusRig, MixedListTimingAndStatistics) {
    auto pad = make_controller();
    pad->pad.buttons = 0xFFFB;
    bus.attach(0, std::move(pad));
    List list;
    list.pattern(7);
    list.frame(0, kRecv, frame_header(9, 0x20, 0x00), {0x01000000});
    list.frame(0, 0, frame_header(3, 0x20, 0x00));  // receive address 0: answered, not written
    list.frame(3, kRecv + 0x100, frame_header(1, 0xE0, 0xC0), {}, true);
    list.pattern(1);  // after the last bit: never read
    // Marks the start of RAM, where a store to receive address 0 would land if it were masked the
    // way poke masks. The unwritten answer still costs bus time, as the sum below shows.
    poke(0, kSentinel);
    start(list);
    // Out: 8 + (56 + 32) + 56 + 56 bits; back: 32 x 4 + 24 and 32 x 1 + 24.
    // 208 x 100 + 208 x 200,000,000 / 740,000 = 20,800 + 56,216.
    finish(77'016);
    EXPECT_EQ(peek_n(kRecv, 4), (std::vector<u32>{0x03200008, 0x01000000, 0x0000FFFB, 0x80808080}));
    EXPECT_EQ(peek(0), kSentinel);
    EXPECT_EQ(peek(kRecv + 0x100), 0xFFFFFFFFu);
    EXPECT_EQ(bus.frames, 3u);
    EXPECT_EQ(bus.frames_by_recipient[0x20], 2u);
    EXPECT_EQ(bus.frames_by_recipient[0xE0], 1u);
    EXPECT_EQ(bus.frames_by_command[9], 1u);
    EXPECT_EQ(bus.frames_by_command[3], 1u);
    EXPECT_EQ(bus.frames_by_command[1], 1u);
    // Only the condition request counts as a poll; the command 3 frame to the same pad does not.
    EXPECT_EQ(static_cast<Controller*>(bus.slot(0, 0))->polls, 1u);
}

// The cap keeps a list without an end flag from being followed forever. It counts descriptors of
// both kinds: 1024 frames take 1024 x 5600 cycles, and 1024 patterns of 8 bits take 1024 x 800.
TEST_F(BusRig, ListWithoutLastBitStopsAfter1024Descriptors) {
    List list;
    for (int i = 0; i < 1100; ++i) list.frame(0, kRecv + 32 * static_cast<u32>(i), frame_header(1, 0x20, 0));
    start(list);
    finish(1024 * 5600);
    EXPECT_EQ(bus.frames, 1024u);
    EXPECT_EQ(peek(kRecv + 32 * 1023), 0xFFFFFFFFu);
    EXPECT_EQ(peek(kRecv + 32 * 1024), kSentinel);

    List patterns;
    for (int i = 0; i < 1100; ++i) patterns.pattern(2);
    // The first transfer left interrupt 12 pending, and finish expects it clear until the second
    // one completes.
    holly.clear(12);
    start(patterns);
    finish(1024 * 8 * 100);
}

TEST_F(BusRig, RegisterBlock) {
    EXPECT_EQ(reg(Bus::kMsys), 0x3A980000u);
    EXPECT_EQ(reg(Bus::kMdapro), 0x00007F00u);
    EXPECT_EQ(reg(Bus::kMmsel), 1u);
    // The list address loses its P2 bits and its low five bits, so a list starts on a 32-byte
    // boundary: 0xAC01237F reads back as 0x0C012360.
    reg(Bus::kMdstar, 0xAC01237F);
    EXPECT_EQ(reg(Bus::kMdstar), 0x0C012360u);
    reg(Bus::kMdtsel, 0xFFFFFFFF);
    EXPECT_EQ(reg(Bus::kMdtsel), 1u);
    reg(Bus::kMmsel, 0xFFFFFFFE);
    EXPECT_EQ(reg(Bus::kMmsel), 0u);
    reg(Bus::kMsys, 0x12345678);
    EXPECT_EQ(reg(Bus::kMsys), 0x12345678u);
    reg(Bus::kMdapro, 0x1234407F);  // wrong access code
    EXPECT_EQ(reg(Bus::kMdapro), 0x00007F00u);
    // A write counts only with the access code in the upper half. Bits 7 and 15 of the value are
    // not kept, so 0xC0FF is stored as 0x407F.
    reg(Bus::kMdapro, (Bus::kMdaproCode << 16) | 0xC0FF);
    EXPECT_EQ(reg(Bus::kMdapro), 0x407Fu);
    // Writing here acts on the vertical-blank latch and stores nothing, so it reads back as 0.
    reg(Bus::kVblankClear, 1);
    EXPECT_EQ(reg(Bus::kVblankClear), 0u);
    EXPECT_EQ(reg(0x005F6C00), 0u);
    reg(0x005F6C84, 5);
    EXPECT_EQ(reg(0x005F6C84), 0u);
}

TEST_F(BusRig, EnableGatesStartAndCompletion) {
    place(List().frame(0, kRecv, frame_header(1, 0x20, 0), {}, true));
    reg(Bus::kMdstar, kList);
    reg(Bus::kMdst, 1);  // not enabled: nothing happens
    EXPECT_EQ(reg(Bus::kMdst), 0u);
    EXPECT_EQ(bus.transfers, 0u);
    EXPECT_EQ(deadline(), sched::Scheduler::kIdle);

    reg(Bus::kMden, 1);
    reg(Bus::kMdst, 1);
    reg(Bus::kMdst, 1);  // a second start while one is pending is ignored
    EXPECT_EQ(bus.transfers, 1u);
    reg(Bus::kMden, 0);  // disabling drops the transfer
    EXPECT_EQ(reg(Bus::kMdst), 0u);
    // Running on to whatever deadline is left shows that the dropped transfer can't still write
    // its answer or raise the interrupt later.
    sched.run_until(deadline());
    EXPECT_EQ(peek(kRecv), kSentinel);
    EXPECT_FALSE(holly.pending(12));
    EXPECT_TRUE(bus.pending.empty());
}

TEST_F(BusRig, VerticalBlankTransferAndLatch) {
    place(List().frame(0, kRecv, frame_header(1, 0x20, 0), {}, true));
    reg(Bus::kMdstar, kList);
    bus.vblank_trigger();  // not enabled
    EXPECT_EQ(bus.transfers, 0u);
    reg(Bus::kMden, 1);
    bus.vblank_trigger();  // software-started mode: no transfer
    EXPECT_EQ(bus.transfers, 0u);

    reg(Bus::kMdtsel, 1);
    // Differs from the reset value only in bit 12, which turns the latch on: after one blank has
    // started a transfer, later blanks are ignored until the latch is cleared.
    reg(Bus::kMsys, 0x3A981000);
    bus.vblank_trigger();
    EXPECT_EQ(bus.transfers, 1u);
    EXPECT_EQ(bus.vblank_latch, 1u);
    finish(5600);
    EXPECT_EQ(peek(kRecv), 0xFFFFFFFFu);
    for (int i = 0; i < 3; ++i) bus.vblank_trigger();
    EXPECT_EQ(bus.transfers, 1u);
    reg(Bus::kVblankClear, 0);  // bit 0 clear: latch stays
    bus.vblank_trigger();
    EXPECT_EQ(bus.transfers, 1u);
    reg(Bus::kVblankClear, 1);
    bus.vblank_trigger();
    EXPECT_EQ(bus.transfers, 2u);

    // Back in software mode a blank clears the latch.
    reg(Bus::kMdtsel, 0);
    bus.vblank_trigger();
    EXPECT_EQ(bus.vblank_latch, 0u);
    EXPECT_EQ(bus.transfers, 2u);

    // Without the latch bit every blank restarts, replacing a pending one.
    reg(Bus::kMdtsel, 1);
    reg(Bus::kMsys, 0x3A980000);
    sched.run_until(sched.now + 100);
    // Due time of the transfer started by the last accepted blank, which is still in flight.
    // Deadlines are absolute, so it can be read at any moment before the restart.
    const u64 first_due = deadline();
    sched.run_until(sched.now + 100);
    bus.vblank_trigger();
    EXPECT_EQ(bus.vblank_latch, 0u);
    EXPECT_EQ(bus.transfers, 3u);
    EXPECT_EQ(bus.pending.size(), 1u);
    // The restart comes 200 cycles after the replaced transfer began, in two steps of 100, and the
    // full frame time counts anew, so the deadline moves by exactly 200.
    EXPECT_EQ(deadline(), first_due + 200);
}

TEST_F(BusRig, AnswersAreTracedLikeAnyGuestStore) {
    mem.tracing = true;
    // Setting the flag alone isn't enough: the fast path has to be worked out again, or stores
    // could go on bypassing the trace.
    mem.update_fast_path();
    ASSERT_FALSE(mem.fast_writes);
    bus.attach(0, make_controller());
    start(List().frame(0, kRecv, frame_header(9, 0x20, 0), {0x01000000}, true));
    // Read after start, so the register writes made there stay out of the difference. What remains
    // is the answer: the header and three data words.
    const u64 before = mem.write_count;
    sched.run_until(deadline());
    EXPECT_EQ(mem.write_count - before, 4u);
    EXPECT_EQ(peek(kRecv), 0x03200008u);
}

// The port number wraps at four. Slot 0 of a port is the main device and sub-unit n sits in slot n
// + 1, so sub-unit 4 is found in slot 5 and is the last one. Removing a device counts as a change,
// a dropped attach does not.
TEST_F(BusRig, AttachCountsTopologyChanges) {
    EXPECT_EQ(bus.topology_generation, 0u);
    bus.attach(4, make_controller());  // port 4 is port 0
    EXPECT_NE(bus.slot(0, 0), nullptr);
    bus.attach_unit(0, 4, make_memory_card());
    EXPECT_NE(bus.slot(0, 5), nullptr);
    EXPECT_EQ(bus.topology_generation, 2u);
    bus.attach_unit(0, 5, make_memory_card());  // no such unit: dropped
    EXPECT_EQ(bus.topology_generation, 2u);
    bus.attach(0, nullptr);
    EXPECT_EQ(bus.slot(0, 0), nullptr);
    EXPECT_EQ(bus.topology_generation, 3u);
}

TEST_F(BusRig, CardGenerationSumsEveryCard) {
    auto a = make_memory_card();
    a->write_generation = 5;
    auto b = make_memory_card();
    b->write_generation = 7;
    bus.attach(0, make_controller());
    bus.attach_unit(0, 0, std::move(a));
    // Port 2 has no main device, yet its card is part of the sum: 5 + 7 = 12.
    bus.attach_unit(2, 1, std::move(b));
    EXPECT_EQ(bus.card_generation(), 12u);
}

namespace {
// A device type the checkpoint code has no support for, used to make checkpoint() refuse. It turns
// down every command with 0xFD.
class Stranger : public Device {
public:
    u32 functions() override { return 0; }
    u8 handle(u32, const u32*, std::size_t, std::vector<u8>&) override { return 0xFD; }
};
}  // namespace

TEST_F(BusRig, CheckpointRoundTrip) {
    bus.attach(0, make_controller());
    auto pack_owner = std::make_unique<VibrationPack>();
    VibrationPack* pack = pack_owner.get();
    bus.attach_unit(0, 0, std::move(pack_owner));
    bus.attach_unit(0, 1, make_memory_card());
    pack->condition = 0x11;
    pack->auto_stop_ms = 750;
    reg(Bus::kMdtsel, 1);
    reg(Bus::kMsys, 0x3A981000);
    start(List().frame(0, kRecv, frame_header(1, 0x20, 0), {}, true));
    bus.vblank_trigger();  // sets the latch and leaves answers pending
    ASSERT_FALSE(bus.pending.empty());

    const auto cp = bus.checkpoint();
    // A copy, because the run to the deadline below delivers the answers and empties bus.pending.
    const auto saved_pending = bus.pending;
    // The size grows with the answers in flight: here one response of 29 words, the header and 28
    // words of device information, which adds 116 bytes.
    EXPECT_EQ(bus.checkpoint_size(cp), sizeof(Bus::CheckpointData) + sizeof(Bus::Response) + 4u * 29);
    EXPECT_EQ(bus.checkpoint_size(nullptr), 0u);

    // Change everything the record holds, then go back.
    sched.run_until(deadline());
    reg(Bus::kMmsel, 0);
    reg(Bus::kMdstar, 0x0C0FFFE0);
    reg(Bus::kMden, 0);
    reg(Bus::kVblankClear, 1);
    pack->condition = 0x22;
    pack->auto_stop_ms = 5000;
    const u64 frames_after = bus.frames;

    // Restoring takes two steps. prepare_restore does the checks that can throw and leaves the bus
    // as it is; commit_restore then applies the staged state and takes ownership, which leaves the
    // pointer empty.
    auto staged = bus.prepare_restore(cp);
    EXPECT_EQ(bus.SB_MMSEL, 0u);  // preparing changes nothing
    bus.commit_restore(std::move(staged));
    EXPECT_FALSE(staged);
    EXPECT_EQ(bus.SB_MMSEL, 1u);
    EXPECT_EQ(bus.SB_MDSTAR, kList);
    EXPECT_EQ(bus.SB_MDEN, 1u);
    EXPECT_EQ(bus.SB_MDST, 1u);
    EXPECT_EQ(bus.SB_MDTSEL, 1u);
    EXPECT_EQ(bus.SB_MSYS, 0x3A981000u);
    EXPECT_EQ(bus.vblank_latch, 1u);
    EXPECT_EQ(bus.pending, saved_pending);
    EXPECT_EQ(pack->condition, 0x11u);
    EXPECT_EQ(pack->auto_stop_ms, 750u);
    EXPECT_EQ(bus.frames, frames_after);  // statistics are not rolled back

    // The restored answers land when the completion comes round again.
    for (u32 i = 0; i < 4; ++i) poke(kRecv + 4 * i, kSentinel);
    // The completion event fired earlier in this test, so it is queued again by hand. With SB_MDST
    // and bus.pending restored, it delivers the answer a second time.
    sched.schedule(bus.dma_event, 10);
    sched.run_until(deadline());
    EXPECT_EQ(peek(kRecv), 0x1C230005u);  // sub-units 0 and 1 present
}

TEST_F(BusRig, CheckpointRefusals) {
    bus.attach(0, make_controller());
    auto card_owner = make_memory_card();
    MemoryCard* card = card_owner.get();
    bus.attach_unit(0, 0, std::move(card_owner));
    const auto cp = bus.checkpoint();

    // Inside device dispatch.
    bool ran = false;
    // The probe runs as a scheduler event, and from inside one both calls must refuse with a plain
    // logic_error.
    const int probe = sched.add_event("probe", [&](u64, u64) {
        ran = true;
        expect_throw_text([&] { bus.checkpoint(); }, "Maple checkpoint inside device dispatch", true);
        expect_throw_text([&] { bus.prepare_restore(cp); }, "Maple restore inside device dispatch", true);
    });
    sched.schedule(probe, 0);
    sched.run_until(sched.now);
    // Without this check a probe that never fired would pass unnoticed, along with the
    // expectations inside it.
    EXPECT_TRUE(ran);

    const std::string mismatch = "Maple checkpoint topology/device mismatch";
    expect_throw_text([&] { bus.prepare_restore(nullptr); }, mismatch, false);
    // The same kinds of device on the same ports are not enough: a record fits only the bus and
    // the device objects it was taken from.
    Bus other(sched, holly, mem);
    other.attach(0, make_controller());
    other.attach_unit(0, 0, make_memory_card());
    expect_throw_text([&] { other.prepare_restore(cp); }, mismatch, false);

    // A guest block write moves the card on: older records no longer fit.
    card->save_as(
        (std::filesystem::temp_directory_path() / ("maple-bus-card-" + std::to_string(::getpid()) + ".bin")).string());
    const auto after_save = bus.checkpoint();
    // Command 12 writes to the card in sub-unit 0; the payload is the function word, location 0
    // and one data word. The card changes after after_save was taken, so that record is refused
    // below.
    start(List().frame(0, kRecv, frame_header(12, 0x01, 0), {0x02000000, 0, 0xABCD}, true));
    EXPECT_EQ(peek(kRecv), kSentinel);
    sched.run_until(deadline());
    EXPECT_EQ(peek(kRecv), 0x00010007u);
    std::filesystem::remove(card->path);
    expect_throw_text([&] { bus.prepare_restore(after_save); }, "Maple checkpoint predates a memory-card change",
                      false);
    // A record taken after the write fits again, so the refusal concerned the age of the record
    // and not the card.
    EXPECT_NO_THROW(bus.commit_restore(bus.prepare_restore(bus.checkpoint())));

    bus.attach(0, make_controller());
    // This record is also older than the card write, yet the mismatch is what gets reported:
    // topology is checked before card changes.
    expect_throw_text([&] { bus.prepare_restore(cp); }, mismatch, false);

    bus.attach_unit(3, 2, std::make_unique<Stranger>());
    expect_throw_text([&] { bus.checkpoint(); }, "Maple device has no rewind state adapter", true);
}

TEST_F(BusRig, GuestWritesACardThatSurvivesAReload) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run at the same time from sharing a
    // file.
    const fs::path file = fs::temp_directory_path() / ("maple-guest-card-" + std::to_string(::getpid()) + ".bin");
    auto card = make_memory_card();
    card->format();
    ASSERT_TRUE(card->save_as(file.string()));
    bus.attach(0, make_controller());
    bus.attach_unit(0, 0, std::move(card));

    // Block 17 in four 128-byte phases, then the media information.
    auto location = [](u32 block, u32 phase) { return block << 24 | phase << 8; };
    std::vector<u32> written;
    List list;
    for (u32 phase = 0; phase < 4; ++phase) {
        std::vector<u32> payload = {0x02000000, location(17, phase)};
        // Each data word carries its phase and index, so a swapped phase or a shifted word would
        // show: phase 2, word 5 is 0x5A020005.
        for (u32 i = 0; i < 32; ++i) payload.push_back(0x5A000000 | phase << 16 | i);
        written.insert(written.end(), payload.begin() + 2, payload.end());
        list.frame(0, kRecv + 0x20 * phase, frame_header(12, 0x01, 0x00), payload);
    }
    list.frame(0, kRecv + 0x100, frame_header(10, 0x01, 0x00), {0x02000000}, true);
    start(list);
    sched.run_until(deadline());
    for (u32 phase = 0; phase < 4; ++phase) EXPECT_EQ(peek(kRecv + 0x20 * phase), 0x00010007u);
    EXPECT_EQ(peek(kRecv + 0x100), 0x07010008u);
    // The 8 skips the answer's header and function word, and the 12 goes to the media bytes
    // themselves.
    EXPECT_EQ(peek(kRecv + 0x100 + 8 + 12), 0x0005000Du);  // media bytes 12-15: 13, then 5
    // Every accepted phase counts as one write, so a single block adds four.
    EXPECT_EQ(static_cast<MemoryCard*>(bus.slot(0, 1))->block_writes, 4u);

    // A fresh card from the saved file answers a block read with the same data.
    auto reloaded = make_memory_card();
    // Nothing saves the card after the guest's writes, so the file must already hold them when it
    // is loaded here.
    ASSERT_EQ(reloaded->load(file.string()), 0);
    bus.attach_unit(0, 0, std::move(reloaded));
    start(List().frame(0, kRecv + 0x200, frame_header(11, 0x01, 0x00), {0x02000000, location(17, 0)}, true));
    sched.run_until(deadline());
    // A read returns the block in one answer, although it was written in four phases: the function
    // word, the location and 128 data words make 130, or 0x82.
    EXPECT_EQ(peek(kRecv + 0x200), 0x82010008u);  // 130 words
    EXPECT_EQ(peek(kRecv + 0x204), 0x02000000u);
    EXPECT_EQ(peek(kRecv + 0x208), location(17, 0));
    EXPECT_EQ(peek_n(kRecv + 0x20C, 128), written);
    fs::remove(file);
}
