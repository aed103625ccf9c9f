/*
 * Tests three unrelated helpers. The SHA-1 digest is compared with fixed vectors and with the
 * sha1sum program, so that program must be installed. Serial output is written through the memory
 * map, as a guest would do it, and read back as text. Host conversions are checked at and beyond
 * their limits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "host/title/extension.h"
#include "host/run/sha1.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sh4/serial_capture.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

std::string sha1(const std::string& s) {
    return quarl::host::sha1_hex(reinterpret_cast<const quarl::u8*>(s.data()), s.size());
}

TEST(Sha1, KnownVectorsAndSha1sum) {
    EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // Lengths around the padding boundaries, against coreutils.
    std::mt19937 rng(7);
    const quarl::test_support::TempDir scratch;
    const auto file = scratch / "sha1.bin";
    // SHA-1 adds one marker byte and an 8-byte length and fills up to 64-byte blocks. 55 bytes
    // just fit one block (55 + 1 + 8 = 64) and 56 need a second; 119 and 120 straddle the next
    // boundary.
    for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 4097u}) {
        std::string data(len, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        // The stream is a temporary that closes at the end of the statement, so the data is in the
        // file before sha1sum reads it.
        std::ofstream(file, std::ios::binary) << data;
        const std::string theirs = quarl::test_support::run_program({"sha1sum", file.string()}).out;
        ASSERT_GE(theirs.size(), 40u);
        EXPECT_EQ(sha1(data), theirs.substr(0, 40)) << len;
    }
}

TEST(SerialCapture, ThroughTheMemoryMap) {
    quarl::mem::VlMemory mem;
    quarl::sh4::SerialCapture serial;
    mem.map_p4(quarl::sh4::SerialCapture::kBase, quarl::sh4::SerialCapture::kEnd, &serial);
    for (char c : std::string("OK\r\n")) mem.write8(0xFFE8000C, static_cast<quarl::u8>(c));
    mem.write32(0xFFE8000C, 0x12345621);  // only the low byte
    // A write to this neighbouring register must not add to the captured text.
    mem.write8(0xFFE80008, 'X');
    EXPECT_EQ(serial.text, "OK\r\n!");
    EXPECT_EQ(mem.read16(0xFFE80010), 0x60u);
    EXPECT_EQ(mem.read32(0xFFE80010), 0x60u);
    EXPECT_EQ(mem.read16(0xFFE80014), 0u);
    EXPECT_EQ(mem.read8(0xFFE80000), 0u);
}

TEST(HostServices, Conversions) {
    // Volume is clamped to 0 to 100 percent, and the scale below to 1 to 8.
    EXPECT_EQ(quarl::host::volume_percent(0.504f), 50);
    EXPECT_EQ(quarl::host::volume_percent(2.0f), 100);
    EXPECT_EQ(quarl::host::volume_percent(-1.0f), 0);
    EXPECT_EQ(quarl::host::render_scale(0), 1u);
    EXPECT_EQ(quarl::host::render_scale(5), 5u);
    EXPECT_EQ(quarl::host::render_scale(100), 8u);
    // Empty until the windowed run fills them.
    EXPECT_FALSE(quarl::host::services().window_aspect);
    EXPECT_FALSE(quarl::host::services().quit);
}

}  // namespace
