// QUARL_PVR_WATCH is read once per process; ctest runs this file with and
// without it set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/pvr/pvr_rig.h"

namespace quarl::pvr::test {
namespace {

// The table fixes how one number hands over to the next: a single character after a number is
// skipped, whatever it is, and the next one must start another number. So "44,,50" stops at the
// second comma with only 0x44, while "0x44" reads 0, skips the x and then reads 44. Null and empty
// text both give an empty list.
TEST(PvrWatch, ParsesHexOffsetsUpToTheFirstNonNumber) {
    struct Case {
        const char* text;
        std::vector<u32> offsets;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"44,50,144", {0x44, 0x50, 0x144}},
        {"44 50;1fc", {0x44, 0x50, 0x1FC}},
        {"aB", {0xAB}},
        {"44,", {0x44}},
        {"44,,50", {0x44}},  // one separator only
        {"44,x,50", {0x44}},
        {",44", {}},
        {"0x44", {0x0, 0x44}},  // "x" is just a separator
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_watch_offsets(c.text), c.offsets) << (c.text ? c.text : "(null)");
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(PvrWatch, TracesWatchedRegisterWrites) {
    const char* env = std::getenv("QUARL_PVR_WATCH");
    const bool on = env != nullptr && std::string(env) == "44,50,144";
    // The expected lines depend on the exact watch list, so any other setting skips the test
    // instead of failing it.
    if (env != nullptr && !on) GTEST_SKIP() << "expects QUARL_PVR_WATCH=44,50,144 or unset";

    Rig m;
    testing::internal::CaptureStderr();
    m.poke(Core::kFbRCtrl, 0x00800000);
    m.memory.write16(0xA05F8050, 0xABCD);
    m.poke(Core::kParamBase, 0x1000);  // not watched
    // This register is not in the list and prints nothing, but it raises the render count that the
    // last expected line shows as 1.
    m.poke(Core::kStartRender, 1);
    m.poke(Core::kTaListInit, 0x80000000);
    m.memory.write32(0xB0000000, 0x44);  // FIFO words are not registers
    const std::vector<std::string> got = lines_of(testing::internal::GetCapturedStderr());
    if (!on) {
        EXPECT_TRUE(got.empty());
        return;
    }
    const std::vector<std::string> want = {
        "pvr watch: +044 <- 00800000 (size 4, renders 0)",
        "pvr watch: +050 <- 0000ABCD (size 2, renders 0)",
        "pvr watch: +144 <- 80000000 (size 4, renders 1)",
    };
    EXPECT_EQ(got, want);

    // At most 2000 lines per process.
    testing::internal::CaptureStderr();
    // The limit also counts the three lines printed above, so only 1997 of these 2100 writes still
    // produce output.
    for (int i = 0; i < 2100; ++i) m.poke(Core::kFbRSof1, static_cast<u32>(i));
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()).size(), 2000u - want.size());
}

}  // namespace
}  // namespace quarl::pvr::test
