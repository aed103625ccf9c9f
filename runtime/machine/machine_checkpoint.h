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

#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/vl_memory.h"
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

class MachineCheckpoint {
public:
    struct Data {
        struct CopyWithoutMemory {};
        static constexpr CopyWithoutMemory copy_without_memory{};

        Data() = default;
        // Everything but the six raw images of core.memory (left empty);
        // compressed_memory is left empty and compressed false. The parts'
        // records are shared with src, not copied.
        Data(CopyWithoutMemory, const Data& src);

        std::shared_ptr<int> identity;  // the capturing context's token
        CoreCheckpoint core;
        // One record for each part of the capturing context, in its order.
        std::vector<mem::PartRecord> parts;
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
