/*
 * Converts a machine record between its raw and compressed forms and measures what it keeps
 * allocated. compressed() copies all but the six memory images into a new record, then deflates
 * each image into its own stream; inflate_core does the reverse for a restore. Both reach the
 * images through checkpoint_image and take their sizes from checkpoint_image_sizes, so the two
 * must keep the same order. The source record is left untouched throughout.
 */
#include "runtime/machine/machine_checkpoint.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

namespace quarl {

namespace {

// The layouts copy_memory_words and copy_core_without_memory know: a field
// added to either record must be copied there too.
struct KnownMemoryCheckpoint {
    std::vector<u8> images[kCheckpointImages];
    std::array<u32, 16> store_queue;
    std::array<u32, 16> ccn;
    std::array<u32, 2> qacr;
    u32 tra, expevt, intevt;
};
// Compares sizes alone, so swapping a field for another of equal size compiles and the copy
// function has to be checked by hand.
static_assert(sizeof(KnownMemoryCheckpoint) == sizeof(mem::MemoryCheckpoint),
              "MemoryCheckpoint changed: update copy_memory_words");
struct KnownCoreCheckpoint {
    System* owner;
    sh4::Context cpu;
    mem::MemoryCheckpoint memory;
    sched::SchedulerCheckpoint scheduler;
    u16 ipra, iprb, iprc, icr;
    u32 intc_pending;
    sh4::TmuCheckpoint tmu;
    holly::Intc::Registers holly_intc;
    pvr::Spg::CheckpointData spg;
};
static_assert(sizeof(KnownCoreCheckpoint) == sizeof(CoreCheckpoint),
              "CoreCheckpoint changed: update copy_core_without_memory");

// The register words of a memory record, which copy_without_memory keeps.
void copy_memory_words(mem::MemoryCheckpoint& to, const mem::MemoryCheckpoint& from) {
    // Assigning the whole record would also copy the images, a little over 28 MiB, just to throw
    // them away.
    to.store_queue = from.store_queue;
    to.ccn = from.ccn;
    to.qacr = from.qacr;
    to.tra = from.tra;
    to.expevt = from.expevt;
    to.intevt = from.intevt;
}

// The core record without its six images.
void copy_core_without_memory(CoreCheckpoint& to, const CoreCheckpoint& from) {
    to.owner = from.owner;
    to.cpu = from.cpu;
    copy_memory_words(to.memory, from.memory);
    to.scheduler = from.scheduler;
    to.ipra = from.ipra;
    to.iprb = from.iprb;
    to.iprc = from.iprc;
    to.icr = from.icr;
    to.intc_pending = from.intc_pending;
    to.tmu = from.tmu;
    to.holly_intc = from.holly_intc;
    to.spg = from.spg;
}

}  // namespace

// The case order must match checkpoint_image_sizes: index 1 is video RAM here and 0x800000 bytes
// there. If they disagree, compressed() rejects the image for its size.
std::vector<u8>& checkpoint_image(mem::MemoryCheckpoint& memory, std::size_t i) {
    switch (i) {
    case 0: return memory.main_ram;
    case 1: return memory.video_ram;
    case 2: return memory.sound_ram;
    case 3: return memory.boot_rom;
    case 4: return memory.flash;
    case 5: return memory.oc_ram;
    default: throw std::out_of_range("checkpoint image index");
    }
}

// Casting const away is harmless because the other overload just selects a member and writes
// nothing; the return type puts const back.
const std::vector<u8>& checkpoint_image(const mem::MemoryCheckpoint& memory, std::size_t i) {
    return checkpoint_image(const_cast<mem::MemoryCheckpoint&>(memory), i);
}

// Keeping the same identity pointer is what lets CheckpointContext::restore accept the compressed
// copy in the context that captured the original.
MachineCheckpoint::Data::Data(CopyWithoutMemory, const Data& src) : identity(src.identity), parts(src.parts) {
    copy_core_without_memory(core, src.core);
}

u64 MachineCheckpoint::memory_bytes() const {
    if (!record) return 0;
    const Data& d = *record;
    u64 bytes = sizeof(Data) + 64;
    for (std::size_t i = 0; i < kCheckpointImages; ++i) {
        // Both forms can be summed without a test: a raw record has empty streams and a compressed
        // one has empty images.
        bytes += checkpoint_image(d.core.memory, i).capacity() + 32;
        bytes += d.compressed_memory[i].capacity() + 32;
    }
    // Part records are shared between a checkpoint and its compressed twin, yet each of the two
    // counts them in full.
    for (const mem::PartRecord& part : d.parts) bytes += part.bytes();

    const sched::SchedulerCheckpoint& s = d.core.scheduler;
    bytes += s.deadlines.capacity() * sizeof(u64) + 32 * u64{s.names.capacity()} + 64;
    for (const std::string& name : s.names) bytes += 32 + name.capacity();
    return bytes;
}

MachineCheckpoint MachineCheckpoint::compressed(int level) const {
    // Levels -1 and 0, which zlib itself accepts, are refused. The level is checked before the
    // shortcut below, so a bad one throws even for a compressed checkpoint.
    if (!record || level < 1 || level > 9) throw std::invalid_argument("invalid checkpoint compression request");
    if (record->compressed) return *this;

    auto out = std::make_shared<Data>(Data::copy_without_memory, *record);
    // One scratch buffer, large enough for the biggest image's bound.
    const u32 largest = *std::max_element(checkpoint_image_sizes.begin(), checkpoint_image_sizes.end());
    // The bound grows with the input length, so the one for main RAM, the largest image at
    // 0x1000000 bytes, covers the other five.
    std::vector<u8> scratch(compressBound(largest));
    for (std::size_t i = 0; i < kCheckpointImages; ++i) {
        const std::vector<u8>& image = checkpoint_image(record->core.memory, i);
        if (image.size() != checkpoint_image_sizes[i]) throw std::invalid_argument("invalid checkpoint memory size");
        // Goes in as the room available and comes back as the bytes written, so it has to be set
        // again for each image.
        uLongf produced = compressBound(image.size());
        if (compress2(scratch.data(), &produced, image.data(), image.size(), level) != Z_OK) {
            throw std::runtime_error("checkpoint compression failed");
        }
        // Exactly the produced bytes: the ring's budget charges capacity.
        out->compressed_memory[i] = std::vector<u8>(scratch.begin(), scratch.begin() + produced);
    }
    // Set once all six streams exist; a throw before this drops the unfinished record and leaves
    // the source usable.
    out->compressed = true;
    return MachineCheckpoint(std::move(out));
}

// Expects a compressed record; a raw one has empty streams and ends in the exception below.
// CheckpointContext::restore calls this before the System changes, so a damaged stream leaves the
// machine as it was.
CoreCheckpoint inflate_core(const MachineCheckpoint::Data& data) {
    CoreCheckpoint core;
    copy_core_without_memory(core, data.core);
    for (std::size_t i = 0; i < kCheckpointImages; ++i) {
        std::vector<u8>& image = checkpoint_image(core.memory, i);
        const std::vector<u8>& stream = data.compressed_memory[i];
        image.resize(checkpoint_image_sizes[i]);
        uLongf length = image.size();
        const int status = uncompress(image.data(), &length, stream.data(), stream.size());
        // The status catches a corrupt stream or one too long for the image; the length catches a
        // valid stream that ends short of the table size.
        if (status != Z_OK || length != image.size()) throw std::runtime_error("checkpoint decompression failed");
    }
    return core;
}

}  // namespace quarl
