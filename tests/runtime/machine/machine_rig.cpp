#include "tests/runtime/machine/machine_rig.h"

#include <cstring>

#include "translated/sh4_helpers.h"

namespace quarl::machine_test {

using sh4::Context;

std::function<void(Context&, Memory&)> handler_action;

namespace {

constexpr u32 kIntevt = 0xFF000028;
constexpr u32 kTcnt0 = 0xFFD8000C;
constexpr u32 kTcr0 = 0xFFD80010;
constexpr u32 kIstnrm = 0xA05F6900;
constexpr u32 kIsterr = 0xA05F6908;
constexpr u32 kMdstar = 0xA05F6C04;
constexpr u32 kMden = 0xA05F6C14;
constexpr u32 kMdst = 0xA05F6C18;
constexpr u32 kG2Ch0 = 0xA05F7800;
constexpr u32 kDmac = 0xFFA00000;
constexpr u32 kAica = 0xA0700000;

// ---- interrupt handler at VBR + 0x600:
//  MOV.L @(INTEVT),R0; acknowledge the timer or the Holly status words;
//  count the interrupt; RTE; NOP ----
const u32 irq_labels[] = {kIrqHandler};
void irq_body(Context& c, Memory& m, u32 rp) {
    if (sh4::wants_entry_check(rp)) sh4::entry_check(c, m, kIrqHandler, rp);
    if (rp != 0 && rp != kIrqHandler) {
        sh4::resume_elsewhere(c, m, rp);
        return;
    }
    c.r[0] = sh4::read32(m, kIntevt);
    if (c.r[0] == 0x400) {
        sh4::write16(m, kTcr0, sh4::Tmu::kTcrUnie);  // UNF cleared
    } else {
        c.r[1] = sh4::read32(m, kIstnrm);
        sh4::write32(m, kIstnrm, c.r[1] & 0x3FFFFFFF);
        c.r[2] = sh4::read32(m, kIsterr);
        sh4::write32(m, kIsterr, c.r[2]);
    }
    c.r[3] = kCounts + ((c.r[0] >> 5) & 63) * 4;
    sh4::write32(m, c.r[3], sh4::read32(m, c.r[3]) + 1);
    if (handler_action) handler_action(c, m);
    c.cycles += 24;
    sh4::exit_rte(c, m, kIrqHandler + 0x40);
}

// ---- the title's main loop at kMain, 100 cycles a turn until R1 reaches R2.
// R4 points at the data words. Every turn: count, copy TCNT0, a register
// page word; every 16th a TA parameter; every 32nd a channel pitch; every
// 64th a Maple frame; every 128th (+64) a channel-2 DMA into the TA, every
// 256th (+128) an auto-request DMA; every 200th a 4 KB G2 DMA into sound RAM.
const u32 main_labels[] = {kMain, kMain + 0x80};
void main_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (sh4::wants_entry_check(rp)) sh4::entry_check(c, m, kMain, rp);
    switch (rp) {
    case 0:
    case kMain: goto L0;
    case kMain + 0x80: goto L80;
    default: sh4::resume_elsewhere(c, m, rp); return;
    }
L0:
    c.r[1] += 1;
    sh4::write32(m, c.r[4], c.r[1]);
    c.r[3] = sh4::read32(m, kTcnt0);
    sh4::write32(m, c.r[4] + 4, c.r[3]);
    sh4::write32(m, 0xA05F7C00 + ((c.r[1] & 15) << 2), c.r[1] ^ c.r[3]);
    if ((c.r[1] & 15) == 0) {
        // Polygon header, a vertex that ends its strip, or the end of the list.
        static const u32 kinds[3] = {0x80840000, 0xF0000000, 0x00000000};
        const u32 pcw = kinds[(c.r[1] >> 4) % 3];
        for (u32 w = 0; w < 8; ++w) sh4::write32(m, 0x10000000 + 4 * w, w == 0 ? pcw : c.r[1] + w);
    }
    if ((c.r[1] & 31) == 0) sh4::write16(m, kAica + 0x18, static_cast<u16>(c.r[1] & 0x3FF));
    if ((c.r[1] & 63) == 0 && sh4::read32(m, kMdst) == 0) {
        sh4::write32(m, kMdstar, kMapleList);
        sh4::write32(m, kMden, 1);
        sh4::write32(m, kMdst, 1);
    }
    if ((c.r[1] & 127) == 64) {
        sh4::write32(m, kDmac + 0x40, 0x8201);      // DMAOR
        sh4::write32(m, kDmac + 0x20, kDmaSource);  // SAR2
        sh4::write32(m, kDmac + 0x28, 2);           // DMATCR2
        sh4::write32(m, 0xA05F6800, 0x10000000);    // SB_C2DSTAT
        sh4::write32(m, 0xA05F6804, 64);            // SB_C2DLEN
        sh4::write32(m, 0xA05F6808, 1);             // SB_C2DST
    }
    if ((c.r[1] & 255) == 128) {
        sh4::write32(m, kDmac + 0x10, kDmaSource + (c.r[1] & 0x700));  // SAR1
        sh4::write32(m, kDmac + 0x14, kDmaDest);                       // DAR1
        sh4::write32(m, kDmac + 0x18, 16);                             // DMATCR1
        sh4::write32(m, kDmac + 0x1C, 0x5431);                         // CHCR1: inc/inc, auto request, 4 bytes, DE
    }
    if (c.r[1] % 200 == 0 && sh4::read32(m, kG2Ch0 + 0x18) == 0) {
        sh4::write32(m, kG2Ch0 + 0x00, 0x00804000 + ((c.r[1] / 200) & 7) * 0x1000);  // STAG
        sh4::write32(m, kG2Ch0 + 0x04, kG2Source);                                   // STAR
        sh4::write32(m, kG2Ch0 + 0x08, 4096);                                        // LEN
        sh4::write32(m, kG2Ch0 + 0x0C, 0);                                           // DIR
        sh4::write32(m, kG2Ch0 + 0x14, 1);                                           // EN
        sh4::write32(m, kG2Ch0 + 0x18, 1);                                           // ST
    }
    c.t = c.r[1] >= c.r[2] ? 1 : 0;
    c.cycles += 100;
    if (c.t == 0) {
        sh4::backward_check(c, m, kMain);
        goto L0;
    }
L80 : {
    const u32 ret = c.pr;
    c.cycles += 2;
    sh4::exit_rts(c, m, ret, rp, entry_pr);
    return;
}
}

const sh4::TranslatedFunction table[] = {
    {kIrqHandler, 0, sh4::entry_stub<irq_body>, nullptr, 0, kIrqHandler + 0x42, irq_body, 0, 0, irq_labels, 1, 0},
    {kMain, 0, sh4::entry_stub<main_body>, nullptr, 0, kMain + 0x84, main_body, 0, 0, main_labels, 2, 0},
};
const bool registered = (sh4::register_translated(table, std::size(table)), true);

// The ARM7's program at sound RAM 0: count at 0x1000 forever.
//   mov r0,#0x1000; L: ldr r1,[r0]; add r1,r1,#1; str r1,[r0]; b L
constexpr u32 kArmProgram[] = {0xE3A00A01, 0xE5901000, 0xE2811001, 0xE5801000, 0xEAFFFFFB};

void put32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Built as the front end builds it, with the G1 page mapped and a clock that
// ticks every kRtcPeriod cycles.
std::unique_ptr<Machine> assemble(gdrom::Disc& disc) {
    auto m = std::make_unique<Machine>(&disc);
    m->system().install();
    m->map_devices(true);
    m->map_sound();
    m->map_clock(1000000000, kRtcPeriod);
    return m;
}

}  // namespace

Rig::Rig()
    : machine(assemble(disc)),
      sys(machine->system()),
      rtc_event(machine->clock_event()),
      context(machine->make_checkpoint_context()),
      ctx(*context) {
    EXPECT_TRUE(registered);
    auto made = maple::make_memory_card();
    made->format();
    card = made.get();
    machine->maple().attach_unit(0, 0, std::move(made));
    machine->maple().attach(0, maple::make_controller());
    machine->aica().sample_sink = [this](s16 left, s16 right) {
        sample_hash = (sample_hash ^ (static_cast<u16>(left) | u64{static_cast<u16>(right)} << 16)) * 0x100000001B3ull;
    };
    machine->clock_hook = [this] {
        if (in_rtc_callback) in_rtc_callback();
    };
}

Rig::~Rig() {
    handler_action = nullptr;
    sys.sync_hook = nullptr;
}

void Rig::setup_guest() {
    mem::VlMemory& memory = sys.memory;
    Context& c = sys.cpu;
    sh4::set_sr(c, sh4::SR_MD | sh4::SR_BL | sh4::SR_IMASK);
    c.vbr = kVbr;
    c.r[15] = 0x8C00F000;
    c.pr = kStartPr;
    c.r[1] = 0;
    c.r[2] = 0xFFFFFFFF;  // the sync hook ends the run
    c.r[4] = kData;

    u8* ram = memory.main_ram.get();
    for (u32 i = 0; i < 0x2000; i += 4) put32(ram + (kG2Source & 0xFFFFFF) + i, i * 0x9E3779B1u);
    for (u32 i = 0; i < 0x1000; i += 4) put32(ram + (kDmaSource & 0xFFFFFF) + i, i ^ 0x5A5A0000u);
    // One Maple frame: device information of port A's main device.
    put32(ram + (kMapleList & 0xFFFFFF), 0x80000000u);
    put32(ram + (kMapleList & 0xFFFFFF) + 4, kMapleRecv);
    put32(ram + (kMapleList & 0xFFFFFF) + 8, 0x01u | 0x20u << 8);

    // Timer 0 at priority 5, underflowing every 2,001 ticks of 16 cycles.
    sys.sh4_intc.IPRA = 0x5000;
    memory.write32(0xFFD80008, 2000);
    memory.write32(0xFFD8000C, 2000);
    memory.write16(0xFFD80010, sh4::Tmu::kTcrUnie);
    memory.write8(0xFFD80004, 1);
    // Holly level 6: both vertical blanks, Maple, the G2 ends, channel 2.
    memory.write32(0xA05F6930, 1u << 3 | 1u << 4 | 1u << 12 | 0xFu << 15 | 1u << 19);

    // The ARM7 runs its counter; channel 0 sounds a looped constant.
    memory.write16(0xA0702C00, 1);
    for (u32 i = 0; i < std::size(kArmProgram); ++i) put32(memory.sound_ram.get() + 4 * i, kArmProgram[i]);
    for (u32 i = 0; i < 64; ++i) {
        const s16 v = static_cast<s16>(i * 512 - 16384);
        std::memcpy(memory.sound_ram.get() + 0x10000 + 2 * i, &v, 2);
    }
    const u32 ch = 0xA0700000;
    memory.write16(ch + 0x04, 0x0000);
    memory.write16(ch + 0x08, 0);
    memory.write16(ch + 0x0C, 64);
    memory.write16(ch + 0x10, 0x001F);
    memory.write16(ch + 0x14, 0x3C00);
    memory.write16(ch + 0x18, 0);
    memory.write16(ch + 0x24, 0x0F00);
    memory.write16(ch + 0x28, 0x0060);
    memory.write16(ch + 0x00, 0x0001 | 0x200);
    memory.write16(ch + 0x00, 0x0001 | 0x200 | 0xC000);
    memory.write16(0xA0702800, 0x000F);  // master volume
    memory.write16(0xA0702C00, 0);

    memory.tracing = true;
    memory.update_fast_path();
    sh4::set_sr(c, sh4::SR_MD);  // bank 0, interrupts open
}

void Rig::run() {
    try {
        sh4::run_guest(sys.cpu, sys.memory, kMain);
        ADD_FAILURE() << "the guest loop returned";
    } catch (const StopRun&) {}
}

MachineCheckpoint::Data live_state(Rig& m) {
    MachineCheckpoint::Data d;
    d.identity = m.ctx.identity;
    d.core = m.sys.snapshot();
    for (const auto& part : m.ctx.parts()) d.parts.push_back(part->save());
    return d;
}

void expect_same_state(const CheckpointContext& ctx, const MachineCheckpoint::Data& a,
                       const MachineCheckpoint::Data& b) {
    const CoreCheckpoint& x = a.core;
    const CoreCheckpoint& y = b.core;
    // The parts of the core one by one, to say which differs; then the
    // whole record, which holds any field the list here leaves out.
    EXPECT_EQ(x.owner, y.owner);
    EXPECT_TRUE(x.cpu == y.cpu) << "CPU context differs (pc " << std::hex << x.cpu.pc << " / " << y.cpu.pc
                                << ", cycles " << std::dec << x.cpu.cycles << " / " << y.cpu.cycles << ")";
    EXPECT_TRUE(x.memory == y.memory) << "memory differs";
    EXPECT_EQ(x.scheduler.now, y.scheduler.now);
    EXPECT_EQ(x.scheduler.deadlines, y.scheduler.deadlines);
    EXPECT_EQ(x.scheduler.names, y.scheduler.names);
    EXPECT_EQ(x.intc_pending, y.intc_pending);
    EXPECT_TRUE(x.tmu == y.tmu) << "timer unit differs";
    EXPECT_EQ(x.holly_intc, y.holly_intc);
    EXPECT_TRUE(x.spg == y.spg) << "video timing differs";
    EXPECT_TRUE(x == y) << "core record differs";

    const auto& parts = ctx.parts();
    ASSERT_EQ(a.parts.size(), parts.size());
    ASSERT_EQ(b.parts.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
        EXPECT_TRUE(parts[i]->same(a.parts[i], b.parts[i])) << parts[i]->name() << " differs";
}

}  // namespace quarl::machine_test
