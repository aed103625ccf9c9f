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
#include <vector>

#include "runtime/holly/intc.h"
#include "runtime/maple/device.h"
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

    // The device a slot holds (slot 0 the main device, 1-5 sub-units 0-4).
    Device* slot(unsigned port, unsigned index) const;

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
    void run_transfer();
    void complete();
    u32 guest_read32(u32 addr);
    void guest_write32(u32 addr, u32 value);
};

}  // namespace quarl::maple
