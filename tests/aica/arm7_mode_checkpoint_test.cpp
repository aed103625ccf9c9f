// A driver that executes garbage can switch the core to a mode number that
// has no bank, which stops it. Such a core must still checkpoint, validate
// and restore exactly, so that rewinding past the crash keeps working.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/aica/arm7_test_bus.h"

namespace quarl::aica {
namespace {

using test::FakeArmBus;

void expect_same(const ArmCheckpoint& a, const ArmCheckpoint& b) {
    for (u32 i = 0; i < arm_reg::kCount; ++i) EXPECT_EQ(a.regs[i], b.regs[i]) << "position " << i;
    EXPECT_EQ(a.flag_n, b.flag_n);
    EXPECT_EQ(a.flag_z, b.flag_z);
    EXPECT_EQ(a.flag_c, b.flag_c);
    EXPECT_EQ(a.flag_v, b.flag_v);
    EXPECT_EQ(a.irq_enabled, b.irq_enabled);
    EXPECT_EQ(a.fiq_enabled, b.fiq_enabled);
    EXPECT_EQ(a.running, b.running);
    EXPECT_EQ(a.interrupt_line, b.interrupt_line);
    EXPECT_EQ(a.interrupt_latched, b.interrupt_latched);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.cycle_balance, b.cycle_balance);
    EXPECT_EQ(a.interrupt_level, b.interrupt_level);
    EXPECT_EQ(a.latched_level, b.latched_level);
    EXPECT_EQ(a.ack_word, b.ack_word);
}

std::string refusal(const ArmCheckpoint& record) {
    try {
        Arm7::validate_checkpoint(record);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

// What the machine does after the point a rewind returns to: slices while
// stopped, an interrupt and its acknowledge, then a hold and a release
// through ARMRST, which restarts the driver from reset.
ArmCheckpoint run_on(Arm7& cpu) {
    cpu.run(512);
    cpu.set_interrupt(1, 4);
    cpu.run(512);
    cpu.acknowledge_interrupt();
    cpu.set_interrupt(0, 0);
    cpu.set_running(false);
    cpu.set_running(true);
    for (int i = 0; i < 3; ++i) cpu.run(512);
    return cpu.checkpoint();
}

// Runs `program` from a release until the core stops, then checks that the
// state it stopped in checkpoints, restores bit-exactly (into a fresh core
// and in place, as a rewind does) and runs on as it would have without.
void expect_rewind_works(const std::vector<u32>& program,
                         const std::vector<std::pair<u32, u32>>& data, u32 stop_mode) {
    FakeArmBus bus;
    for (size_t i = 0; i < program.size(); ++i) bus.put32(static_cast<u32>(4 * i), program[i]);
    for (const auto& [address, value] : data) bus.put32(address, value);
    bus.put32(0x1000, 0xEAFFFFFE);  // b .: where a good return lands
    Arm7 cpu(&bus);
    cpu.reset();
    cpu.set_running(true);
    cpu.run(512);
    ASSERT_EQ(cpu.running, 0) << "the program must stop the core";
    ASSERT_EQ(cpu.mode, stop_mode);

    const ArmCheckpoint saved = cpu.checkpoint();
    EXPECT_EQ(refusal(saved), "accepted");
    const std::vector<u8> saved_ram = bus.ram;

    // A fresh core that was running something else takes the state whole.
    FakeArmBus other_bus;
    other_bus.ram = saved_ram;
    Arm7 other(&other_bus);
    other.reset();
    other.set_running(true);
    other.run(512);
    other.restore(saved);
    expect_same(other.checkpoint(), saved);

    const ArmCheckpoint straight = run_on(cpu);
    const std::vector<u8> straight_ram = bus.ram;
    EXPECT_EQ(straight.mode, stop_mode) << "the restarted driver stops again";

    bus.ram = saved_ram;
    cpu.restore(saved);
    expect_same(cpu.checkpoint(), saved);
    expect_same(run_on(cpu), straight);
    EXPECT_EQ(bus.ram, straight_ram);
    expect_same(run_on(other), straight);
}

struct Path {
    const char* name;
    std::vector<u32> program;
    std::vector<std::pair<u32, u32>> data;
    u32 stop_mode;
};

TEST(Arm7ModeCheckpoint, EveryPathToAnInvalidModeLeavesARestorableState) {
    const Path paths[] = {
        {"exception return right after reset: SVC's SPSR is still 0",
         {0xE3A0EA01,    // mov lr, #0x1000
          0xE1B0F00E},   // movs pc, lr
         {}, 0x00},
        {"subs pc, lr, #4 through an SPSR of 0xA0000005",
         {0xE3A0120A,    // mov r1, #0xA0000000
          0xE3811005,    // orr r1, r1, #5
          0xE169F001,    // msr spsr_fc, r1
          0xE3A0EA01,    // mov lr, #0x1000
          0xE25EF004},   // subs pc, lr, #4
         {}, 0x05},
        {"block load of pc with ^ through an SPSR naming 0x0A",
         {0xE361F00A,    // msr spsr_c, #0x0A
          0xE8FD8001},   // ldmia sp!, {r0, pc}^
         {{0x7F00, 0x12345678}, {0x7F04, 0x1000}}, 0x0A},
        {"move to CPSR from SVC",
         {0xE321F014},   // msr cpsr_c, #0x14
         {}, 0x14},
        {"move to CPSR with flags and both masks set",
         {0xE3A02206,    // mov r2, #0x60000000
          0xE38220DD,    // orr r2, r2, #0xDD
          0xE129F002},   // msr cpsr_fc, r2
         {}, 0x1D},
        {"move to CPSR from IRQ",
         {0xE321F012,    // msr cpsr_c, #0x12
          0xE3A0DC13,    // mov sp, #0x1300
          0xE321F01E},   // msr cpsr_c, #0x1E
         {}, 0x1E},
        {"teq with rd 15 in USR, whose spare SPSR holds 0",
         {0xE321F010,    // msr cpsr_c, #0x10
          0xE3A0DC13,    // mov sp, #0x1300
          0xE130F000},   // teq r0, r0 with rd 15
         {}, 0x00},
        {"exception return from FIQ with its bank of R8 to R12 live",
         {0xE3A08008, 0xE3A09009, 0xE3A0A00A, 0xE3A0B00B, 0xE3A0C00C,  // r8..r12 = 8..12
          0xE321F0D1,    // msr cpsr_c, #0xD1
          0xE3A0C0CC,    // mov r12, #0xCC (FIQ's own)
          0xE361F007,    // msr spsr_c, #0x07
          0xE3A0EA01,    // mov lr, #0x1000
          0xE1B0F00E},   // movs pc, lr
         {}, 0x07},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        expect_rewind_works(p.program, p.data, p.stop_mode);
    }
}

// An exception return can name any of the 32 five-bit mode numbers; every
// one of them leaves a state that validates and restores.
TEST(Arm7ModeCheckpoint, ReturnToEachModeNumberRestores) {
    FakeArmBus bus;
    bus.put32(4, 0xE161F001);   // msr spsr_c, r1
    bus.put32(8, 0xE3A0EA01);   // mov lr, #0x1000
    bus.put32(12, 0xE1B0F00E);  // movs pc, lr
    bus.put32(0x1000, 0xEAFFFFFE);
    for (u32 m = 0; m < 32; ++m) {
        SCOPED_TRACE(m);
        bus.put32(0, 0xE3A01000 | m);  // mov r1, #m
        Arm7 cpu(&bus);
        cpu.reset();
        cpu.set_running(true);
        cpu.run(512);
        EXPECT_EQ(cpu.mode, m);
        EXPECT_EQ(cpu.running, arm_mode::valid(m) ? 1 : 0);
        const ArmCheckpoint saved = cpu.checkpoint();
        EXPECT_EQ(refusal(saved), "accepted");

        const ArmCheckpoint straight = run_on(cpu);
        cpu.restore(saved);
        expect_same(cpu.checkpoint(), saved);
        expect_same(run_on(cpu), straight);
    }
}

// Records no core can produce are still refused, with the exact text.
TEST(Arm7ModeCheckpoint, RecordsNoCoreCanLeaveAreRefused) {
    FakeArmBus bus;
    bus.put32(0, 0xE1B0F00E);  // movs pc, lr: back to mode 0
    Arm7 cpu(&bus);
    cpu.reset();
    cpu.set_running(true);
    cpu.run(512);
    ASSERT_EQ(cpu.mode, 0u);
    const ArmCheckpoint stopped = cpu.checkpoint();
    ASSERT_EQ(refusal(stopped), "accepted");
    cpu.reset();
    const ArmCheckpoint held = cpu.checkpoint();  // SVC, CPSR 0x53

    struct Case {
        const char* name;
        ArmCheckpoint record;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, ArmCheckpoint r, auto edit) {
        edit(r);
        cases.push_back({name, r});
    };
    add("six mode bits, low five matching the CPSR", stopped, [](ArmCheckpoint& r) { r.mode = 0x20; });
    add("mode in the high byte", stopped, [](ArmCheckpoint& r) { r.mode = 0x13000000; });
    add("all ones", stopped, [](ArmCheckpoint& r) { r.mode = 0xFFFFFFFF; });
    add("still running in mode 0", stopped, [](ArmCheckpoint& r) { r.running = 1; });
    add("running byte out of range", stopped, [](ArmCheckpoint& r) { r.running = 2; });
    add("CPSR names SVC, mode is 0", stopped, [](ArmCheckpoint& r) { r.regs[arm_reg::kCpsr] = 0x53; });
    add("held SVC core edited to 0x14", held, [](ArmCheckpoint& r) { r.mode = 0x14; });
    add("held SVC core edited to 0", held, [](ArmCheckpoint& r) { r.mode = 0; });
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.record), "ARM checkpoint processor mode mismatch") << c.name;
    }
}

}  // namespace
}  // namespace quarl::aica
