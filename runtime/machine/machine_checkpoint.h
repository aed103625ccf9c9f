// A snapshot of the whole guest machine as one immutable record.
//
// A MachineCheckpoint is a cheap, copyable handle on a shared record that is
// complete before it is shared and never written afterwards. capture (see
// checkpoint_context.h) makes an uncompressed one on the game thread;
// compressed() makes an equivalent whose six memory images are zlib streams
// and may run on any thread, as may time(), is_compressed() and
// memory_bytes(): they only read the record and the immutable device records
// it shares.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/aica/aica.h"
#include "runtime/hle/bios.h"
#include "runtime/maple/bus.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/pvr/core.h"
#include "runtime/system/system.h"
#include "runtime/types.h"

namespace quarl {

// The memory images of a core checkpoint, in their fixed order: main RAM,
// video RAM, sound RAM, boot ROM, flash, operand-cache RAM. A compressed
// image inflates to exactly its size here.
inline constexpr std::size_t kCheckpointImages = 6;
inline constexpr std::array<u32, kCheckpointImages> checkpoint_image_sizes = {
    mem::VlMemory::main_ram_size, mem::VlMemory::video_ram_size, mem::VlMemory::sound_ram_size,
    mem::VlMemory::boot_rom_size, mem::VlMemory::flash_size,     mem::VlMemory::oc_ram_size,
};
static_assert(checkpoint_image_sizes[0] == 0x1000000 && checkpoint_image_sizes[1] == 0x800000 &&
              checkpoint_image_sizes[2] == 0x200000 && checkpoint_image_sizes[3] == 0x200000 &&
              checkpoint_image_sizes[4] == 0x20000 && checkpoint_image_sizes[5] == 0x2000);

// Image i of a memory record, in table order.
std::vector<u8>& checkpoint_image(mem::MemoryCheckpoint& memory, std::size_t i);
const std::vector<u8>& checkpoint_image(const mem::MemoryCheckpoint& memory, std::size_t i);

// One plain register page: its base address and a copy of its words.
struct RegisterPageCheckpoint {
    u32 base = 0;
    std::vector<u32> words;

    bool operator==(const RegisterPageCheckpoint&) const = default;
};

class MachineCheckpoint {
public:
    struct Data {
        struct CopyWithoutMemory {};
        static constexpr CopyWithoutMemory copy_without_memory{};

        Data() = default;
        // Everything but the six raw images of core.memory (left empty);
        // compressed_memory is left empty and compressed false. The device
        // records are shared with src, not copied.
        Data(CopyWithoutMemory, const Data& src);

        std::shared_ptr<int> identity;  // the capturing context's token
        CoreCheckpoint core;
        std::shared_ptr<const pvr::Core::CheckpointData> pvr;
        aica::AudioCheckpoint audio;
        u32 rtc_seconds = 0;
        u32 rtc_write_enable = 0;
        std::shared_ptr<const hle::Bios::CheckpointData> bios;
        std::shared_ptr<const maple::Bus::CheckpointData> maple;
        // Channels 0-3 SAR, DAR, DMATCR, CHCR in turn, then DMAOR.
        std::array<u32, 17> dmac{};
        std::array<u32, 64> sys_block{};  // 0x005F6800-0x005F68FF
        std::array<u32, 64> g2dma{};      // 0x005F7800-0x005F78FF
        std::vector<RegisterPageCheckpoint> pages;
        // One zlib stream per image in a compressed record, all empty otherwise.
        std::array<std::vector<u8>, kCheckpointImages> compressed_memory;
        bool compressed = false;
    };

    // Empty.
    MachineCheckpoint() = default;
    explicit MachineCheckpoint(std::shared_ptr<const Data> data) : record(std::move(data)) {}

    bool empty() const { return record == nullptr; }
    const std::shared_ptr<const Data>& data() const { return record; }

    // Guest cycles at capture; 0 when empty.
    u64 time() const { return record ? record->core.cpu.cycles : 0; }
    bool is_compressed() const { return record && record->compressed; }
    // Bytes the checkpoint keeps allocated, by reserved capacities (the
    // rewind ring's budget is counted in these); 0 when empty.
    u64 memory_bytes() const;

    // An equivalent whose images are deflated at level 1-9, each by itself;
    // an already compressed checkpoint is returned as it is. This one does
    // not change. std::invalid_argument "invalid checkpoint compression
    // request" (empty, or a level outside 1-9) or "invalid checkpoint memory
    // size"; std::runtime_error "checkpoint compression failed".
    MachineCheckpoint compressed(int level) const;

private:
    std::shared_ptr<const Data> record;
};

// A copy of a compressed record's core part with its images inflated into
// it; std::runtime_error "checkpoint decompression failed" unless every
// stream inflates to exactly its table size.
CoreCheckpoint inflate_core(const MachineCheckpoint::Data& data);

}  // namespace quarl
