// The probe log. Its settings are read once per process, so each setting runs
// in its own process (see the environment variants in mixer.cmake).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/runtime/aica/mixer_rig.h"

namespace quarl::aica::test {
namespace {

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // Moving on by one character rather than by the needle's length also counts overlapping
    // matches.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(MixerProbe, LogsItsWindow) {
    const char* env = std::getenv("QUARL_AICA_PROBE");
    if (!env || !*env) GTEST_SKIP() << "runs with QUARL_AICA_PROBE set";

    MixerRig rig;
    rig.neutral(0, 0x1000, 0, true, 0, 100);
    rig.key_on(0);
    // Samples count from 0, so these are 0 to 999 and the next mix is sample 1000, where the
    // expected window opens.
    for (int i = 0; i < 1000; ++i) rig.mix();
    if (!std::strchr(env, ',')) {
        EXPECT_FALSE(Mixer::probe().on);  // the first number alone
        return;
    }
    ASSERT_TRUE(Mixer::probe().on);

    rig.write_ch(0, 0x24, 0x0F05);
    rig.mix();  // 1000
    rig.write_ch(0, 0x18, 0x0001);
    rig.mix();  // 1001
    rig.mix();  // 1002
    rig.write_ch(0, 0x20, 0x0003);
    rig.mix();  // 1003: outside
    // The log is still open in this process; without the flush the reader below could miss lines
    // held in the buffer.
    std::fflush(Mixer::probe().file);

    // The file name is what follows the second comma of the setting; without one the log has a
    // default name.
    const char* comma = std::strchr(std::strchr(env, ',') + 1, ',');
    const std::string name = comma ? comma + 1 : "aica_probe.txt";
    std::ifstream in(name);
    ASSERT_TRUE(in.good()) << name;
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string log = buf.str();

    EXPECT_NE(log.find("    write ch00 +24 size 2 -> 0F05 (before sample 1000)\n"), std::string::npos);
    EXPECT_NE(log.find("    write ch00 +18 size 2 -> 0001 (before sample 1001)\n"), std::string::npos);
    // The write to +20 comes after the window's last sample, 1002, so it must not show up.
    EXPECT_EQ(count_of(log, "write ch"), 2);
    // Only the second sample sees a change, one changed byte.
    EXPECT_EQ(count_of(log, "    changed ch"), 1);
    // Writing 0x0001 over 0 alters only the low byte, hence one line, placed between samples 1000
    // and 1001.
    const size_t changed = log.find("    changed ch00 +18: 00 -> 01\n");
    EXPECT_NE(changed, std::string::npos);
    EXPECT_GT(changed, log.find("sample 1000 dry"));
    EXPECT_LT(changed, log.find("sample 1001 dry"));
    EXPECT_EQ(count_of(log, "  ch00 fmt0 lp1 CA "), 3);
    EXPECT_NE(log.find("sample 1002 dry"), std::string::npos);
    EXPECT_EQ(log.find("sample 1003"), std::string::npos);
    EXPECT_EQ(log.find("sample 999 "), std::string::npos);
}

}  // namespace
}  // namespace quarl::aica::test
