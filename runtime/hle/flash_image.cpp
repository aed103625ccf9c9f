/*
 * Creates, edits, loads and saves the image of the console's flash memory. A formatted partition
 * is an array of 64-byte blocks: block 0 is the header, data blocks are handed out upward from
 * block 1, and a free bitmap fills the last blocks. flash_write_block needs a header in place,
 * which flash_synthesize supplies for partitions 2 to 4. Erased bytes are 0xFF and a set bitmap
 * bit means free, so taking a block only clears a bit.
 */
#include "runtime/hle/flash_image.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/regular_file.h"

namespace quarl::hle {

namespace {

struct Partition {
    u32 offset;
    u32 size;
};

// Indexed by partition number, not by address. Together the five cover 0 to 0x20000 with no gap or
// overlap, which the erase service relies on to find a single partition from an offset.
constexpr Partition kPartitions[5] = {
    {0x1A000, 0x2000}, {0x18000, 0x2000}, {0x1C000, 0x4000}, {0x10000, 0x8000}, {0x00000, 0x10000},
};

struct Layout {
    u32 blocks;         // N
    u32 bitmap_blocks;  // B
};

// One bitmap block has 512 bits, so the count is rounded up: 0x4000 bytes give 256 blocks with 1
// for the bitmap, 0x10000 bytes give 1024 with 2.
Layout layout_of(u32 size) {
    const u32 n = size / kFlashBlockBytes;
    return {n, (n + 511) / 512};
}

u8* block_at(u8* image, u32 offset, u32 index) { return image + offset + index * kFlashBlockBytes; }

// Data block i (from 1): its bit in the free bitmap at the partition's end.
u8& bitmap_byte(u8* image, u32 offset, const Layout& l, u32 i, u8& mask) {
    // Bits run from the top of each byte. Block 10 is bit 9, which is mask 0x40 in byte 1; block
    // 513 is bit 512, the first bit of the second bitmap block.
    const u32 bit = i - 1;
    mask = static_cast<u8>(0x80u >> (bit % 8));
    u8* bitmap = block_at(image, offset, l.blocks - l.bitmap_blocks + bit / 512);
    return bitmap[(bit / 8) % kFlashBlockBytes];
}

bool block_free(u8* image, u32 offset, const Layout& l, u32 i) {
    u8 mask = 0;
    return (bitmap_byte(image, offset, l, i, mask) & mask) != 0;
}

// With 256 blocks and 1 bitmap block this is 255, so data blocks are 1 to 254.
u32 data_block_end(const Layout& l) { return l.blocks - l.bitmap_blocks; }  // one past the last data block

// unique_ptr does not call its deleter on null, so a failed fopen needs no special case.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string size_refusal(const std::string& path, unsigned long long got) {
    return "--flash " + path + ": expected " + std::to_string(kFlashSize) + " bytes, got " + std::to_string(got);
}

}  // namespace

// CRC-16 with polynomial 0x1021, start value 0xFFFF, high bit first. The single byte 0xFF turns
// 0xFFFF into 0x00FF, and eight shifts without a carry give 0xFF00. Empty input returns 0xFFFF.
u16 flash_crc16(const u8* data, std::size_t length) {
    u16 crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc = static_cast<u16>(crc ^ (static_cast<u16>(data[i]) << 8));
        for (int k = 0; k < 8; ++k) crc = static_cast<u16>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// offset and size are left untouched when the number is out of range.
bool flash_partition_info(int partition, u32& offset, u32& size) {
    if (partition < 0 || partition > 4) return false;
    offset = kPartitions[partition].offset;
    size = kPartitions[partition].size;
    return true;
}

// The header goes too, so flash_write_block refuses the partition until a new one is written.
void flash_erase_partition(u8* image, int partition) {
    u32 offset = 0, size = 0;
    if (!flash_partition_info(partition, offset, size)) return;
    std::memset(image + offset, 0xFF, size);
}

// Blocks are taken in order, so the first free one ends the search. A later match replaces an
// earlier one: ids 5, 7, 5 in blocks 1 to 3 give 3 for id 5. 0 can mean "not found" because block
// 0 is the header.
int flash_find_block(u8* image, u32 offset, u32 size, u16 id) {
    const Layout l = layout_of(size);
    int found = 0;
    for (u32 i = 1; i < data_block_end(l); ++i) {
        if (block_free(image, offset, l, i)) break;
        const u8* b = block_at(image, offset, i);
        if (static_cast<u16>(b[0] | (b[1] << 8)) == id) found = static_cast<int>(i);
    }
    return found;
}

// Rewrites the block in place if the id exists, otherwise takes the first free one. False means a
// bad partition number, a missing or foreign header, or no free block.
bool flash_write_block(u8* image, int partition, u16 id, const u8 payload[kFlashPayloadBytes]) {
    u32 offset = 0, size = 0;
    if (!flash_partition_info(partition, offset, size)) return false;
    const u8* header = image + offset;
    if (std::memcmp(header, kPartitionMagic, 16) != 0 || header[16] != partition) return false;

    const Layout l = layout_of(size);
    u32 index = static_cast<u32>(flash_find_block(image, offset, size, id));
    if (index == 0) {
        for (u32 i = 1; i < data_block_end(l); ++i) {
            if (block_free(image, offset, l, i)) {
                index = i;
                break;
            }
        }
        if (index == 0) return false;
        u8 mask = 0;
        u8& byte = bitmap_byte(image, offset, l, index, mask);
        // Without this, flash_find_block would stop at the new block and never see its id.
        byte = static_cast<u8>(byte & ~mask);
    }
    u8* b = block_at(image, offset, index);
    b[0] = static_cast<u8>(id);
    b[1] = static_cast<u8>(id >> 8);
    std::memcpy(b + 2, payload, kFlashPayloadBytes);
    // The checksum covers the id and payload, so both must be stored first. Its complement is
    // kept, low byte first.
    const u16 check = static_cast<u16>(~flash_crc16(b, 62));
    b[62] = static_cast<u8>(check);
    b[63] = static_cast<u8>(check >> 8);
    return true;
}

void flash_synthesize(u8* image, u8 record_byte3, u8 region, u8 record_byte4, const char record[16]) {
    std::memset(image, 0xFF, kFlashSize);
    for (u32 at : {kSystemRecordOffset, kSystemRecordCopyOffset}) {
        std::memcpy(image + at, record, 16);
        // The settings become single ASCII digits, so only values 0 to 9 give a digit; region 1 is
        // stored as '1'.
        image[at + 2] = static_cast<u8>('0' + region);
        image[at + 3] = static_cast<u8>('0' + record_byte3);
        image[at + 4] = static_cast<u8>('0' + record_byte4);
    }
    for (int p : {2, 3, 4}) {
        flash_erase_partition(image, p);
        u8* header = image + kPartitions[p].offset;
        std::memcpy(header, kPartitionMagic, 16);
        header[16] = static_cast<u8>(p);
        std::memset(header + 17, 0, kFlashBlockBytes - 17);
    }
    u8 payload[kFlashPayloadBytes] = {};
    payload[5] = record_byte3;
    payload[7] = 1;
    // Has to follow the header loop, or the write would be refused. The record lands in block 1 of
    // partition 2, at 0x1C040, with payload[5] at 0x1C047 after the two id bytes.
    flash_write_block(image, 2, 5, payload);
}

// Matching is exact and case-sensitive; any other name, even an empty one, gives 1.
u8 region_code(std::string_view name) {
    if (name == "Japan") return 0;
    if (name == "Europe") return 2;
    return 1;
}

Expected<void> load_flash_file(const std::string& path, u8* image) {
    // A FIFO would block the open, a device might never end.
    if (platform::path_kind(path.c_str()) == platform::PathKind::other)
        return Error{"--flash " + path + ": " + platform::kNotRegularFile};
    FilePtr f(std::fopen(path.c_str(), "rb"));
    // A file that cannot be opened is reported as having 0 bytes.
    if (!f) return Error{size_refusal(path, 0)};
    // The file is judged by its size before it is read; the read stays
    // bounded at one byte more than an image should the file be swapped
    // for something else meanwhile.
    struct stat st {};
    if (fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != static_cast<off_t>(kFlashSize))
        return Error{size_refusal(path, static_cast<unsigned long long>(st.st_size))};
    std::vector<u8> buffer(kFlashSize + 1);
    std::size_t got = 0;
    // fread may deliver less than asked, so it is repeated until it returns 0 or the buffer is
    // full. One byte too many makes got differ from kFlashSize.
    while (got < buffer.size()) {
        const std::size_t n = std::fread(buffer.data() + got, 1, buffer.size() - got, f.get());
        if (n == 0) break;
        got += n;
    }
    if (got != kFlashSize) return Error{size_refusal(path, got)};
    // The caller's image changes only here, after every check has passed.
    std::memcpy(image, buffer.data(), kFlashSize);
    return {};
}

Expected<void> save_flash_file(const std::string& path, const u8* image) {
    FilePtr f(std::fopen(path.c_str(), "wb"));
    bool ok = f && std::fwrite(image, 1, kFlashSize, f.get()) == kFlashSize;
    // Buffered data may fail to reach the disk only at close, so that result counts as well.
    // release keeps the deleter from closing the file twice.
    if (f) ok = (std::fclose(f.release()) == 0) && ok;
    if (!ok) return Error{"cannot write " + path};
    return {};
}

}  // namespace quarl::hle
