// The console flash: partitions, the 64-byte block format, synthesis of a
// formatted image, and the 131,072-byte image files the front end loads and
// dumps.
//
// Every routine works on a caller's image of kFlashSize bytes in place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "runtime/types.h"

namespace quarl::hle {

inline constexpr u32 kFlashSize = 131072;
inline constexpr u32 kFlashBlockBytes = 64;
inline constexpr u32 kFlashPayloadBytes = 60;
// The system record: 16 bytes at kSystemRecordOffset and a copy at
// kSystemRecordCopyOffset; bytes 5-15 carry the brand.
inline constexpr u32 kSystemRecordOffset = 0x1A000;
inline constexpr u32 kSystemRecordCopyOffset = 0x1A0A0;
inline constexpr char kSystemRecordTemplate[] = "00000Veloranth  ";
inline constexpr char kFlashBrand[] = "Veloranth  ";
inline constexpr char kPartitionMagic[] = "TOLVEN_FLASH____";

// CRC-16 with polynomial 0x1021, initial value 0xFFFF, MSB first, no final
// XOR. A block stores its complement.
u16 flash_crc16(const u8* data, std::size_t length);

// Offset and size of partition 0-4; false (outputs untouched) otherwise.
bool flash_partition_info(int partition, u32& offset, u32& size);
// Fills the partition with 0xFF; an invalid number does nothing.
void flash_erase_partition(u8* image, int partition);
// The last used data block (index from the partition start) with this id,
// scanning from block 1 up to the first free one; 0 when none.
int flash_find_block(u8* image, u32 offset, u32 size, u16 id);
// Rewrites the block with this id, or takes the first free data block for
// it. False for an invalid or unformatted partition or when it is full.
bool flash_write_block(u8* image, int partition, u16 id, const u8 payload[kFlashPayloadBytes]);
// A fresh formatted image: erased, the system record twice with the three
// digits, headers on partitions 2-4 and the settings block (id 5) in 2.
void flash_synthesize(u8* image, u8 record_byte3, u8 region, u8 record_byte4, const char record[16]);
// "Japan" 0, "Europe" 2, anything else 1 (exact, case-sensitive).
u8 region_code(std::string_view name);

// Reads a --flash file into image. The size is checked before anything is
// read into the image: a file that is not exactly kFlashSize bytes (or that
// yields more or fewer) is refused and the image is left alone. A refusal
// says "--flash <path>: expected 131072 bytes, got <n>" (n = the bytes
// available, 0 for a missing file; a file that yields more than an image
// reports kFlashSize + 1), or "--flash <path>: not a regular file" for a
// folder, FIFO or device, for the caller to print with a newline.
Expected<void> load_flash_file(const std::string& path, u8* image);
// Writes the image as a --dump-flash file; refused with "cannot write <path>".
Expected<void> save_flash_file(const std::string& path, const u8* image);

}  // namespace quarl::hle
