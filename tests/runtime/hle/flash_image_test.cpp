// The flash image format against its fixed values, and the image files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/hle/flash_image.h"

namespace quarl::hle {
namespace {

// Checks the flash image code on a 128 KB buffer, and the loading and saving of such images as
// files. Most tests start from the image synthesized here, then write, find or erase 64-byte
// blocks and compare raw bytes at fixed offsets. In a partition with a header, block 0 is the
// header, data blocks follow, and the bitmap of used blocks sits at the very end, where a cleared
// bit means used. The file tests work in a temporary folder that the fixture creates and removes.
std::vector<u8> synthesized(u8 b3 = 1, u8 region = 1, u8 b4 = 0) {
    std::vector<u8> image(kFlashSize);
    flash_synthesize(image.data(), b3, region, b4, kSystemRecordTemplate);
    return image;
}

// Takes the length explicitly, so zero bytes do not cut the text short. The caller must keep
// offset + n within the image.
std::string text_at(const std::vector<u8>& image, u32 offset, u32 n) {
    return std::string(reinterpret_cast<const char*>(image.data() + offset), n);
}

TEST(FlashImage, CrcCheckValue) {
    const char* text = "123456789";
    // 0x29B1 is the standard check value of CRC-16 with polynomial 0x1021, initial value 0xFFFF
    // and no final inversion. The complement stored in blocks is therefore applied outside this
    // function.
    EXPECT_EQ(flash_crc16(reinterpret_cast<const u8*>(text), 9), 0x29B1);
}

TEST(FlashImage, PartitionTable) {
    struct Case {
        int partition;
        bool valid;
        u32 offset, size;
    };
    // Partition numbers do not follow address order: from offset 0 upwards they are 4, 3, 1, 0, 2,
    // and together they cover all 0x20000 bytes. The 7s of the invalid cases are the starting
    // values, which must survive a refusal.
    const Case cases[] = {{0, true, 0x1A000, 0x2000}, {1, true, 0x18000, 0x2000},  {2, true, 0x1C000, 0x4000},
                          {3, true, 0x10000, 0x8000}, {4, true, 0x00000, 0x10000}, {5, false, 7, 7},
                          {-1, false, 7, 7}};
    for (const Case& c : cases) {
        u32 offset = 7, size = 7;
        EXPECT_EQ(flash_partition_info(c.partition, offset, size), c.valid) << c.partition;
        EXPECT_EQ(offset, c.offset) << c.partition;
        EXPECT_EQ(size, c.size) << c.partition;
    }
}

TEST(FlashImage, SynthesizedBytes) {
    const std::vector<u8> image = synthesized();
    EXPECT_EQ(text_at(image, 0x1A000, 16), "00110Veloranth  ");
    // The record is stored twice, 0xA0 bytes apart.
    EXPECT_EQ(text_at(image, 0x1A0A0, 16), "00110Veloranth  ");
    // Headers on 2-4 only; 0 and 1 stay erased apart from the records.
    for (int p : {2, 3, 4}) {
        u32 offset = 0, size = 0;
        flash_partition_info(p, offset, size);
        EXPECT_EQ(text_at(image, offset, 16), "TOLVEN_FLASH____") << p;
        // After the 16-byte mark comes the partition's own number, and zeros fill the rest of the
        // 64-byte header. Writing a block depends on that number being right.
        EXPECT_EQ(image[offset + 16], p);
        for (u32 i = 17; i < 64; ++i) ASSERT_EQ(image[offset + i], 0) << p << " byte " << i;
    }
    EXPECT_EQ(image[0x18000], 0xFF);
    EXPECT_EQ(image[0x1A010], 0xFF);
    // The settings block: id 5, payload bytes 5 and 7, complemented CRC.
    const u8* b = image.data() + 0x1C040;
    EXPECT_EQ(b[0], 0x05);
    EXPECT_EQ(b[1], 0x00);
    for (u32 i = 0; i < 60; ++i) EXPECT_EQ(b[2 + i], i == 5 ? 1 : i == 7 ? 1 : 0) << i;
    // The CRC is stored low byte first, so these two bytes read as 0x1860.
    EXPECT_EQ(b[62], 0x60);
    EXPECT_EQ(b[63], 0x18);
    // Its bitmap bit (the last block of partition 2) is cleared.
    EXPECT_EQ(image[0x1C000 + 0x4000 - 64], 0x7F);
    EXPECT_EQ(image[0x1C000 + 0x4000 - 63], 0xFF);
    // Digits from the other arguments.
    const std::vector<u8> europe = synthesized(1, 2, 1);
    EXPECT_EQ(text_at(europe, 0x1A000, 5), "00211");
    // Payload byte 5 stays 1 although the region changed from 1 to 2.
    EXPECT_EQ(europe[0x1C040 + 2 + 5], 1);
}

TEST(FlashImage, WriteBlockReusesIdAndTakesFreeBlocks) {
    std::vector<u8> image = synthesized();
    u8 payload[60];
    std::memset(payload, 0xAB, sizeof payload);
    // Id 5 already exists in block 1, so it is rewritten in place. The payload byte goes from 0 to
    // 0xAB, so this function can set bits, unlike the guest's flash write service.
    ASSERT_TRUE(flash_write_block(image.data(), 2, 5, payload));
    EXPECT_EQ(image[0x1C040 + 2], 0xAB);
    EXPECT_EQ(flash_find_block(image.data(), 0x1C000, 0x4000, 5), 1);
    EXPECT_EQ(image[0x1C000 + 0x4000 - 64], 0x7F);  // no new block taken
    // The checksum covers the 2 id bytes and 60 payload bytes, and fills the last 2 bytes of the
    // block.
    const u16 check = static_cast<u16>(~flash_crc16(image.data() + 0x1C040, 62));
    EXPECT_EQ(image[0x1C040 + 62] | (image[0x1C040 + 63] << 8), check);

    ASSERT_TRUE(flash_write_block(image.data(), 2, 9, payload));
    EXPECT_EQ(flash_find_block(image.data(), 0x1C000, 0x4000, 9), 2);
    EXPECT_EQ(image[0x1C080], 9);
    // Id 9 is new and takes block 2, at 0x1C000 + 2 * 64. Its bit is the next one down, so 0x7F
    // becomes 0x3F.
    EXPECT_EQ(image[0x1C000 + 0x4000 - 64], 0x3F);
    // 0 can mean "not found" because block 0 is the header and never holds data.
    EXPECT_EQ(flash_find_block(image.data(), 0x1C000, 0x4000, 77), 0);
}

TEST(FlashImage, WriteBlockRefusals) {
    std::vector<u8> image = synthesized();
    u8 payload[60] = {};
    EXPECT_FALSE(flash_write_block(image.data(), 0, 1, payload));  // no header
    EXPECT_FALSE(flash_write_block(image.data(), 1, 1, payload));
    EXPECT_FALSE(flash_write_block(image.data(), 5, 1, payload));
    EXPECT_FALSE(flash_write_block(image.data(), -1, 1, payload));
    // The mark is still intact here, so the refusal rests on the partition number alone.
    image[0x10000 + 16] = 4;  // partition 3 claiming to be 4
    EXPECT_FALSE(flash_write_block(image.data(), 3, 1, payload));
}

TEST(FlashImage, Partition4FillsBothBitmapBlocksThenRefuses) {
    std::vector<u8> image = synthesized();
    u8 payload[60] = {};
    // Partition 4 has 0x10000 / 64 = 1024 blocks. The header takes one and the bitmap two, since
    // one bitmap block covers only 512 bits, which leaves blocks 1 to 1021. Ids are written in
    // order, so each id equals its block number.
    for (u32 id = 1; id <= 1021; ++id)
        ASSERT_TRUE(flash_write_block(image.data(), 4, static_cast<u16>(id), payload)) << id;
    EXPECT_EQ(flash_find_block(image.data(), 0, 0x10000, 513), 513);
    EXPECT_EQ(flash_find_block(image.data(), 0, 0x10000, 1021), 1021);
    // Bit 512 is the first bit of the second bitmap block (block 1023).
    EXPECT_EQ(image[1022 * 64 + 63], 0x00);
    EXPECT_EQ(image[1023 * 64] & 0x80, 0);
    EXPECT_FALSE(flash_write_block(image.data(), 4, 2000, payload));
    // A rewrite of an existing id still works when full.
    EXPECT_TRUE(flash_write_block(image.data(), 4, 700, payload));
}

TEST(FlashImage, FindStopsAtFirstFreeBlockAndTakesLastMatch) {
    std::vector<u8> image = synthesized();
    u8* p3 = image.data() + 0x10000;
    // Blocks 1, 2 and 4 hold id 4 and are marked used; block 3 is free, so
    // the scan never reaches block 4.
    for (u32 i : {1u, 2u, 4u}) {
        p3[i * 64] = 4;
        p3[i * 64 + 1] = 0;
    }
    // 0x2F is 0010 1111: the clear bits 7, 6 and 4 mark blocks 1, 2 and 4 as used, and the set bit
    // 5 marks block 3 as free. The search therefore returns 2, the later of the two matches before
    // the gap.
    p3[0x8000 - 64] = 0x2F;
    EXPECT_EQ(flash_find_block(image.data(), 0x10000, 0x8000, 4), 2);
    flash_erase_partition(image.data(), 3);
    // Erasing takes the header and the bitmap as well, so the partition has no format afterwards.
    for (u32 i = 0; i < 0x8000; ++i) ASSERT_EQ(p3[i], 0xFF) << i;
    EXPECT_EQ(text_at(image, 0x1C000, 16), "TOLVEN_FLASH____");  // neighbours untouched
    EXPECT_EQ(image[0x0FFC0], 0xFF);
    flash_erase_partition(image.data(), 9);  // invalid: nothing
    EXPECT_EQ(text_at(image, 0x1A000, 16), "00110Veloranth  ");
}

TEST(FlashImage, RegionCode) {
    EXPECT_EQ(region_code("Japan"), 0);
    EXPECT_EQ(region_code("Europe"), 2);
    // The match is case-sensitive, and any other text, the empty string included, falls back to 1.
    EXPECT_EQ(region_code("japan"), 1);
    EXPECT_EQ(region_code("USA"), 1);
    EXPECT_EQ(region_code(""), 1);
}

class FlashFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("hle_flash_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left under the same name. The test's name is
        // part of the path, which keeps the tests of this fixture apart.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, std::size_t size) {
        const std::string path = (dir / name).string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the caller uses the path.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }
    std::filesystem::path dir;
};

TEST_F(FlashFile, RoundTrip) {
    std::vector<u8> image = synthesized(1, 0, 0);
    // Puts every byte value into the image, so a save or load that altered some of them would
    // show.
    for (u32 i = 0; i < 256; ++i) image[0x4000 + i] = static_cast<u8>(i);
    const std::string path = (dir / "flash.bin").string();
    const auto saved = save_flash_file(path, image.data());
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(std::filesystem::file_size(path), kFlashSize);
    std::vector<u8> back(kFlashSize, 0);
    const auto loaded = load_flash_file(path, back.data());
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(back, image);
}

TEST_F(FlashFile, Refusals) {
    struct Case {
        std::string path;
        std::string message;
    };
    // A missing file is reported as 0 bytes long, in the same words as an empty one.
    const std::string missing = (dir / "missing.bin").string();
    const std::string small = write("small.bin", 1000);
    const std::string large = write("large.bin", kFlashSize + 1);
    const std::string empty = write("empty.bin", 0);
    const std::string fifo = (dir / "fifo.bin").string();
    // The FIFO has no writer, so the loader must learn the file type before it opens the path.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {missing, "--flash " + missing + ": expected 131072 bytes, got 0"},
        {small, "--flash " + small + ": expected 131072 bytes, got 1000"},
        {large, "--flash " + large + ": expected 131072 bytes, got 131073"},
        {empty, "--flash " + empty + ": expected 131072 bytes, got 0"},
        // Not files: a FIFO without a writer would block the open for ever.
        {dir.string(), "--flash " + dir.string() + ": not a regular file"},
        {"/dev/zero", "--flash /dev/zero: not a regular file"},
        {fifo, "--flash " + fifo + ": not a regular file"},
    };
    for (const Case& c : cases) {
        std::vector<u8> image(kFlashSize, 0x5A);
        const auto loaded = load_flash_file(c.path, image.data());
        ASSERT_FALSE(loaded) << c.path;
        EXPECT_EQ(loaded.error().message, c.message);
        // A refused load leaves the caller's image untouched, even when the file held some bytes
        // that could have been read.
        EXPECT_EQ(image, std::vector<u8>(kFlashSize, 0x5A)) << c.path;
    }
}

TEST_F(FlashFile, UnwritableDump) {
    std::vector<u8> image(kFlashSize, 0);
    // The parent folders do not exist, and saving must report that instead of creating them.
    const std::string path = (dir / "no" / "such" / "dir.bin").string();
    const auto saved = save_flash_file(path, image.data());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "cannot write " + path);
}

}  // namespace
}  // namespace quarl::hle
