// The 128 KB memory card, kept in memory and saved whole to its image file
// after every accepted block write.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "runtime/maple/device.h"

namespace quarl::maple {

class MemoryCard : public Device {
public:
    static constexpr std::size_t kBlockBytes = 512;
    static constexpr std::size_t kBlocks = 256;
    static constexpr std::size_t kImageBytes = kBlockBytes * kBlocks;  // 131,072
    static constexpr u32 kSystemBlock = 0x1FE00;                       // block 255
    static constexpr u32 kAllocationTable = 0x1FC00;                   // block 254
    static constexpr u32 kMediaInfo = 0x1FE40;

    // Results of load().
    static constexpr int kLoaded = 0;
    static constexpr int kMissing = 1;
    static constexpr int kWrongSize = 2;
    static constexpr int kUnreadable = 3;
    static constexpr int kNotRegular = 4;  // a folder, FIFO or device: never opened

    // Results of claim(). unreadable: locked, but the file is no longer a
    // whole card (the lock is let go again).
    enum class Claim { owned, busy, failed, unreadable };

    MemoryCard() = default;
    MemoryCard(const MemoryCard&) = delete;
    MemoryCard& operator=(const MemoryCard&) = delete;
    ~MemoryCard() override;

    u32 functions() override;
    u8 handle(u32 frame_header, const u32* payload, std::size_t words, std::vector<u8>& data) override;

    // Reads a 131,072-byte image. The image in memory changes only on success;
    // the path is kept only on success. A card the user cannot write loads
    // with `read_only` set. A link to nothing is missing: the card is made
    // where it points. Unreadable sets `load_error`.
    int load(const std::string& file);
    // Writes the whole image to `path`: a new file beside it that replaces
    // the old one in one rename, so a crash mid-save keeps the previous card.
    // Refused for a read-only card or one that is no longer a writable
    // regular file; `save_error` then says why.
    bool save();
    bool save_as(const std::string& file);
    // Takes the card file for this program until the card is destroyed (an
    // advisory lock that moves with every save to the file that replaces the
    // card), reads the card again from it, then removes what saves killed
    // midway left beside it. Busy when another program holds the card.
    Claim claim();
    void format();
    bool is_formatted() const;
    // The end-of-run report's "memory card: ..." line.
    std::string report() const;

    u64 block_reads = 0;
    u64 block_writes = 0;  // block writes saved to the file
    u64 media_info_reads = 0;
    u64 screen_writes = 0;
    u64 write_generation = 0;
    std::array<u8, kImageBytes> image{};
    std::string path;  // empty: no file behind the card
    bool read_only = false;
    std::string save_error;  // why the last save failed
    std::string load_error;  // why the last load found the card unreadable
    int lock_fd = -1;        // the claimed card file, -1 when not claimed
};

extern const DeviceInfo kMemoryCardInfo;

std::unique_ptr<MemoryCard> make_memory_card();

}  // namespace quarl::maple
