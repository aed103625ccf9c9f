// QUARL_ARM7_WATCH: trace lines at arrivals at the watched fetch address.
// ctest runs this with the variable unset, "0x1c,2" and "0x1c".
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/runtime/aica/arm7_test_bus.h"

namespace quarl::aica {
namespace {

TEST(Arm7Watch, TracesArrivalsAtTheWatchedAddress) {
    const char* env = std::getenv("QUARL_ARM7_WATCH");
    const std::string setting = env ? env : "";
    size_t expected = 0;
    if (setting == "0x1c,2")
        expected = 2;
    else if (setting == "0x1c")
        expected = 8;
    else if (!setting.empty())
        GTEST_SKIP() << "no expectation for " << setting;

    test::FakeArmBus bus;
    Arm7 cpu(&bus);
    cpu.reset();
    bus.put32(0x00, 0xE321F013);  // msr cpsr_c, #0x13: FIQ enabled
    bus.put32(0x04, 0xEAFFFFFE);  // b .
    bus.put32(0x1C, 0xE25EF004);  // subs pc, lr, #4: the latch stays, so FIQ comes back
    cpu.set_running(true);
    cpu.set_interrupt(1, 3);
    cpu.regs[5] = 0;

    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) cpu.run(24);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_GE(cpu.fiq_count, 10u);

    std::istringstream lines(text);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("arm7 @0000001c: r0=00000000 r1=00000000", 0), 0u) << line;
        EXPECT_NE(line.find(" r14=00000008"), std::string::npos) << line;
        EXPECT_EQ(line.find(" r15="), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 8), " mode=11") << line;
    }
    EXPECT_EQ(count, expected) << text;
}

}  // namespace
}  // namespace quarl::aica
