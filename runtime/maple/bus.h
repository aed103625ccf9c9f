// The Maple peripheral bus.
//
// The title lists DMA descriptors in main RAM, one bus frame each, and starts
// the transfer through the registers here (mapped at 0x005F6C00-0x005F6CFF).
// The bus walks the list at once, lets the addressed devices answer, and after
// the time those bits would take on the wire writes the answers to their
// receive addresses and raises Holly interrupt 12. The front end calls
// vblank_trigger once per video frame for the hardware-started transfer.
// Game thread only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "runtime/holly/intc.h"
#include "runtime/maple/device.h"
#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/mmio.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"
#include "runtime/types.h"

namespace quarl::maple {

class Bus : public mem::MmioHandler {
public:
    static constexpr u32 kBase = 0x005F6C00;
    static constexpr u32 kEnd = 0x005F6D00;  // exclusive
    static constexpr u32 kMdstar = 0x005F6C04;
    static constexpr u32 kMdtsel = 0x005F6C10;
    static constexpr u32 kMden = 0x005F6C14;
    static constexpr u32 kMdst = 0x005F6C18;
    static constexpr u32 kMsys = 0x005F6C80;
    static constexpr u32 kVblankClear = 0x005F6C88;
    static constexpr u32 kMdapro = 0x005F6C8C;
    static constexpr u32 kMmsel = 0x005F6CE8;

    // Bits 31-16 a SB_MDAPRO write must carry to be accepted.
    static constexpr u32 kMdaproCode = 0x6155;

    static constexpr unsigned kPorts = 4;
    static constexpr unsigned kUnits = 5;
    static constexpr unsigned kSlots = 1 + kUnits;  // main device, then sub-units
    static constexpr unsigned kDoneInterrupt = 12;
    static constexpr std::size_t kMaxDescriptors = 1024;
    static constexpr u32 kNoDevice = 0xFFFFFFFF;

    struct Response {
        u32 receive_address = 0;
        std::vector<u32> words;
        bool operator==(const Response&) const = default;
    };

    // What a checkpoint keeps of one slot; 0 where the slot has no such device.
    struct SlotState {
        u64 card_generation = 0;
        u32 vibration_condition = 0;
        u32 vibration_auto_stop = 0;
        bool operator==(const SlotState&) const = default;
    };

    struct CheckpointData {
        std::shared_ptr<const int> identity;
        u64 topology_generation = 0;
        std::array<std::array<SlotState, kSlots>, kPorts> slots{};
        // SB_MDSTAR, SB_MDTSEL, SB_MDEN, SB_MDST, SB_MSYS, the 0x005F6C88
        // word, SB_MDAPRO, SB_MMSEL.
        std::array<u32, 8> registers{};
        u8 vblank_latch = 0;
        std::vector<Response> pending;

        bool operator==(const CheckpointData&) const = default;
    };

    Bus(sched::Scheduler& scheduler, holly::Intc& intc, mem::VlMemory& memory);
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    // The new device replaces (and destroys) the one in that slot.
    void attach(unsigned port, std::unique_ptr<Device> device);
    // Units 5 and above do not exist: the device is dropped.
    void attach_unit(unsigned port, unsigned unit, std::unique_ptr<Device> device);

    void vblank_trigger();

    // Sum of the write generations of every attached memory card.
    u64 card_generation() const;

    // Refused inside device dispatch and for devices it cannot save.
    std::shared_ptr<const CheckpointData> checkpoint() const;
    // Checks a record against this bus and returns a private copy to commit;
    // changes nothing.
    std::unique_ptr<CheckpointData> prepare_restore(const std::shared_ptr<const CheckpointData>& record) const;
    // Installs a copy made by prepare_restore.
    void commit_restore(std::unique_ptr<CheckpointData>&& staged);
    // Bytes charged for a record; 0 for none.
    static u64 checkpoint_size(const std::shared_ptr<const CheckpointData>& record);
    static u64 checkpoint_size(const CheckpointData& record);

    // The refusals of checkpoint and prepare_restore.
    void check_capture() const;
    void check_restore(const CheckpointData* record) const;
    // Every field a checkpoint keeps; the counters and the attached devices
    // themselves are not among them.
    template <class Self, class Record, class Io>
    static void state(Self& bus, Record& r, Io& io) {
        io.key("identity", bus.identity, r.identity);
        io.key("topology generation", bus.topology_generation, r.topology_generation);
        io.mark("slots", r.slots);
        if constexpr (Io::saves) bus.save_slots(r);
        if constexpr (Io::loads) bus.load_slots(r);
        io("SB_MDSTAR", bus.SB_MDSTAR, r.registers[0]);
        io("SB_MDTSEL", bus.SB_MDTSEL, r.registers[1]);
        io("SB_MDEN", bus.SB_MDEN, r.registers[2]);
        io("SB_MDST", bus.SB_MDST, r.registers[3]);
        io("SB_MSYS", bus.SB_MSYS, r.registers[4]);
        io("0x005F6C88", bus.vblank_clear_word, r.registers[5]);
        io("SB_MDAPRO", bus.SB_MDAPRO, r.registers[6]);
        io("SB_MMSEL", bus.SB_MMSEL, r.registers[7]);
        io("vertical blank latch", bus.vblank_latch, r.vblank_latch);
        io("pending answers", bus.pending, r.pending);
    }

    // The device a slot holds (slot 0 the main device, 1-5 sub-units 0-4).
    Device* slot(unsigned port, unsigned index) const;

    // The end-of-run report's lines: each memory card's, the frames by
    // recipient and by command, then the bus's counts with the condition
    // requests the controllers answered.
    std::string report() const;

    u32 SB_MDSTAR = 0;
    u32 SB_MDTSEL = 0;
    u32 SB_MDEN = 0;
    u32 SB_MDST = 0;
    u32 SB_MSYS = 0x3A980000;
    u32 vblank_clear_word = 0;  // answered at 0x005F6C88
    u32 SB_MDAPRO = 0x00007F00;
    u32 SB_MMSEL = 1;

    u64 transfers = 0;
    u64 frames = 0;
    u64 empty_port_frames = 0;

    std::shared_ptr<const int> identity;
    u64 topology_generation = 0;

    sched::Scheduler& scheduler;
    holly::Intc& intc;
    mem::VlMemory& memory;

    std::array<std::unique_ptr<Device>, kPorts> devices;
    std::array<std::array<std::unique_ptr<Device>, kUnits>, kPorts> units;

    std::array<u64, 256> frames_by_recipient{};
    std::array<u64, 256> frames_by_command{};

    std::vector<Response> pending;
    int dma_event = -1;
    u8 vblank_latch = 0;

private:
    // The memory cards' generations and the vibration packs' conditions.
    void save_slots(CheckpointData& record) const;
    void load_slots(const CheckpointData& record);
    void run_transfer();
    void complete();
    u32 guest_read32(u32 addr);
    void guest_write32(u32 addr, u32 value);
};

}  // namespace quarl::maple
