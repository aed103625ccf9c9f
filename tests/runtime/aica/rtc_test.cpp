/*
 * Checks that the clock hands out its 32-bit seconds as two 16-bit halves, high at offset 0 and
 * low at offset 4, and that it takes writes only while the latch at offset 8 is open.
 */
#include <gtest/gtest.h>

#include "runtime/aica/rtc.h"

namespace quarl::aica {
namespace {

constexpr u32 kBase = 0x00710000;

TEST(Rtc, HalvesAndLatch) {
    Rtc rtc;
    rtc.seconds = 1 + 631152000;  // a seed of 1
    EXPECT_EQ(rtc.read(kBase + 0x00, 4), 0x259Eu);
    EXPECT_EQ(rtc.read(kBase + 0x04, 2), 0x9D81u);
    EXPECT_EQ(rtc.read(kBase + 0x01, 4), 0u);
    EXPECT_EQ(rtc.read(kBase + 0x0C, 4), 0u);

    rtc.write(kBase + 0x04, 0x1111, 4);  // latch closed
    rtc.write(kBase + 0x00, 0x2222, 4);
    EXPECT_EQ(rtc.seconds, 631152001u);

    rtc.write(kBase + 0x08, 3, 4);
    EXPECT_EQ(rtc.read(kBase + 0x08, 4), 1u);
    rtc.write(kBase + 0x04, 0x5678, 4);
    EXPECT_EQ(rtc.write_enable, 1u);  // the low half keeps it open
    // The high half closes the latch behind it, so the low half has to be written first.
    rtc.write(kBase + 0x00, 0x1234, 4);
    EXPECT_EQ(rtc.seconds, 0x12345678u);
    EXPECT_EQ(rtc.write_enable, 0u);
    rtc.write(kBase + 0x00, 0xFFFF, 4);
    EXPECT_EQ(rtc.seconds, 0x12345678u);
}

}  // namespace
}  // namespace quarl::aica
