/*
 * Checks the Maple devices on their own, without a bus, a scheduler or guest memory. Each request
 * goes through ask, which hands a command and payload to the device's handle function and returns
 * the answer code with the raw answer bytes. The tests compare those bytes with fixed records, and
 * follow state the devices keep between commands, such as the pad, the poll count and the
 * vibration pack's auto-stop time.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "runtime/maple/controller.h"
#include "runtime/maple/memory_card.h"
#include "runtime/maple/vibration_pack.h"

using namespace quarl;
using namespace quarl::maple;

namespace {

// Builds the value byte by byte, so the result doesn't depend on the host's byte order. There is
// no bounds check: tests assert the size of the data before they read from it.
u32 le32(const std::vector<u8>& d, std::size_t at) {
    return u32{d[at]} | u32{d[at + 1]} << 8 | u32{d[at + 2]} << 16 | u32{d[at + 3]} << 24;
}
u16 le16(const std::vector<u8>& d, std::size_t at) { return static_cast<u16>(d[at] | d[at + 1] << 8); }
std::string text(const std::vector<u8>& d, std::size_t at, std::size_t n) {
    return std::string(d.begin() + at, d.begin() + at + n);
}

// The code is what handle returns, and data holds the payload bytes only. The header word seen in
// the bus tests is added by the bus.
struct Answer {
    u8 code;
    std::vector<u8> data;
};

// The command is passed as the whole header, so recipient, sender and length are all 0. The device
// gets the payload size as a separate argument.
Answer ask(Device& dev, u8 command, std::vector<u32> payload = {}) {
    Answer a{};
    a.code = dev.handle(command, payload.data(), payload.size(), a.data);
    return a;
}

struct InfoCase {
    // Names the failing device in the test output through SCOPED_TRACE.
    const char* name;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing. Each case builds its device only when its turn comes.
    std::unique_ptr<Device> (*make)();
    u32 functions;
    u32 words[3];
    std::string product;  // as stored, blanks included
    u16 values[2];
    // First 25 characters of the text that only the extended record has. Together with 11
    // characters in the middle and the 44 of tail it fills the last 80 bytes of the 192.
    std::string head;
    std::string tail;
};

}  // namespace

TEST(DeviceInfo, EveryRecordByteForByte) {
    const std::string licence = "Produced By or Under License From VIRN ENTERPRISES,LTD.     ";  // 60
    ASSERT_EQ(licence.size(), 60u);
    const InfoCase cases[] = {
        {"controller",
         [] { return std::unique_ptr<Device>(make_controller()); },
         0x01000000,
         {0xFE060F00, 0, 0},
         "Veloranth Controller          ",
         {0x01AE, 0x01F4},
         "Version 1.010,1998/09/28,",
         "   ,Analog Module : The 4th Edition.5/8  +DF"},
        {"memory card",
         [] { return std::unique_ptr<Device>(make_memory_card()); },
         0x0E000000,
         {0x403F7E7E, 0x00100500, 0x00410F00},
         "Quorvantimble                 ",
         {0x007C, 0x0082},
         "Version 1.005,1999/04/15,",
         ",VIRN Quorvantimble System BIOS Produced by "},
        {"vibration pack",
         [] { return std::unique_ptr<Device>(new VibrationPack); },
         0x00010000,
         {0x00000101, 0, 0},
         "Vomblerix Pack                ",
         {0x00C8, 0x0640},
         "Version 1.000,1998/11/10,",
         "   ,Vibration Motor:1,Fm:4 - 30Hz,Pow:7     "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The blanks at the end of these strings are part of the record. Checking the lengths
        // first makes a miscounted blank in the table fail here and not as a confusing mismatch
        // below.
        ASSERT_EQ(c.product.size(), 30u);
        ASSERT_EQ(c.head.size(), 25u);
        ASSERT_EQ(c.tail.size(), 44u);
        auto dev = c.make();
        EXPECT_EQ(dev->functions(), c.functions);

        const Answer info = ask(*dev, 1);
        EXPECT_EQ(info.code, 5);
        // The fields add up to the full record: 4 bytes of functions, 12 of words, 2 single bytes,
        // 30 of product name, 60 of licence text and 4 for the two values.
        ASSERT_EQ(info.data.size(), 112u);
        EXPECT_EQ(le32(info.data, 0), c.functions);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(le32(info.data, 4 + 4 * i), c.words[i]);
        EXPECT_EQ(info.data[16], 0xFF);
        EXPECT_EQ(info.data[17], 0);
        EXPECT_EQ(text(info.data, 18, 30), c.product);
        EXPECT_EQ(text(info.data, 48, 60), licence);
        EXPECT_EQ(le16(info.data, 108), c.values[0]);
        EXPECT_EQ(le16(info.data, 110), c.values[1]);

        const Answer ext = ask(*dev, 2);
        EXPECT_EQ(ext.code, 6);
        ASSERT_EQ(ext.data.size(), 192u);
        // The extended record repeats the plain one in front, so a change to one must show up in
        // both.
        EXPECT_EQ(std::vector<u8>(ext.data.begin(), ext.data.begin() + 112), info.data);
        EXPECT_EQ(text(ext.data, 112, 25), c.head);
        // The 11 characters between head and tail are not fixed by the table; they only have to be
        // printable and not blank.
        const std::string part = text(ext.data, 137, 11);
        for (char ch : part) EXPECT_TRUE(ch > ' ' && ch < 0x7F) << part;
        EXPECT_EQ(text(ext.data, 148, 44), c.tail);
    }
}

TEST(Controller, ConditionCarriesThePad) {
    auto pad = make_controller();
    EXPECT_EQ(pad->pad.buttons, 0xFFFF);
    EXPECT_EQ(pad->pad.stick_x, 0x80);
    // Buttons are active low: clearing bits 2 and 10 gives 0xFBFB, which shows up as the two FB
    // bytes after the function word.
    pad->pad = PadState{static_cast<u16>(~0x0004u & ~0x0400u), 0xC0, 0x11, 0x00, 0xFF, 0x7F, 0x81};
    const Answer a = ask(*pad, 9, {0x01000000});
    EXPECT_EQ(a.code, 8);
    // Buttons absent on this pad (0, 8, 11-15) read released even when cleared.
    const std::vector<u8> want = {0x00, 0x00, 0x00, 0x01, 0xFB, 0xFB, 0xC0, 0x11, 0x00, 0xFF, 0x7F, 0x81};
    EXPECT_EQ(a.data, want);
    pad->pad.buttons = 0;
    // With every button cleared, only the absent ones still read 1: bits 0, 8 and 11-15 make
    // 0xF901.
    EXPECT_EQ(le16(ask(*pad, 9, {0x01000000}).data, 4), 0xF901);
    EXPECT_EQ(pad->polls, 2u);
}

TEST(Controller, OtherCommandsAndBadConditionRequests) {
    auto pad = make_controller();
    const std::tuple<u8, std::vector<u32>, u8> cases[] = {
        {9, {}, 0xFE},                        // no function word
        {9, {0x02000000}, 0xFE},              // someone else's function
        {9, {0x00000001, 0x01000000}, 0xFE},  // the function word is word 0
        {3, {}, 7},
        {4, {}, 7},
        {10, {0x01000000}, 0xFD},
        {0, {}, 0xFD},
    };
    for (const auto& [cmd, payload, code] : cases) {
        // The cast makes the trace show a number, since a u8 would be printed as a character.
        SCOPED_TRACE(int{cmd});
        const Answer a = ask(*pad, cmd, payload);
        EXPECT_EQ(a.code, code);
        EXPECT_TRUE(a.data.empty());
    }
    // A refused condition request must not count as a poll.
    EXPECT_EQ(pad->polls, 0u);
}

TEST(Conversions, SticksAndTriggers) {
    // Each entry is the pull toward 0, the pull toward 255 and the byte expected. Rest is 128 and
    // inputs above 1 are clamped. The two halves differ in length: 128 - 64 = 64 one way, but 128
    // + 63.5 is stored as 191 the other way.
    const std::tuple<float, float, int> sticks[] = {
        {0, 0, 128}, {1, 0, 0}, {0, 1, 255}, {0, 2, 255}, {3, 0, 0}, {0.5f, 0, 64}, {0, 0.5f, 191},
    };
    for (const auto& [neg, pos, want] : sticks) EXPECT_EQ(stick_to_byte(neg, pos), want) << neg << " " << pos;
    // Half a pull is 127.5 and reads as 128; values outside 0 to 1 are clamped to the ends.
    const std::pair<float, int> triggers[] = {{0.5f, 128}, {0, 0}, {1, 255}, {-1, 0}, {7, 255}};
    for (const auto& [v, want] : triggers) EXPECT_EQ(trigger_to_byte(v), want) << v;
}

namespace {
// One call of the vibration pack's hook, as recorded by the tests.
struct Rumble {
    float intensity;
    unsigned ms;
};
}  // namespace

// Intensity is (p1 + p2) / 7. Without stepping, the time is one period, 1000 / f ms, cut to the
// auto-stop if that is shorter: 10 Hz gives 100 ms, or 50 with an auto-stop of 50. Without a
// frequency, or with bit 0 set, the auto-stop time itself is used. A step with n above 0 takes n *
// p1 * 1000 / f and ignores bit 0. Division rounds down, so 255 Hz gives 3 ms.
TEST(VibrationPack, SetConditionIntensityAndDuration) {
    struct Case {
        const char* name;
        u32 condition;
        u32 auto_stop;
        float intensity;
        unsigned ms;
    };
    // condition: n << 24 | f << 16 | bit 15 (step down) | p2 << 12 | bit 11 (step up) | p1 << 8 | bit 0
    const Case cases[] = {
        {"full power, no frequency", 0x00000700, 5000, 1.0f, 5000},
        {"full power, 10 Hz", 0x000A4300, 5000, 1.0f, 100},
        {"auto-stop shorter than the period", 0x000A4300, 50, 1.0f, 50},
        {"bit 0 keeps the auto-stop", 0x000A4301, 5000, 1.0f, 5000},
        {"step up", 0x02141B00, 5000, 4.0f / 7.0f, 300},    // n 2, f 20, p1 3, p2 1: 2*3*1000/20
        {"step down", 0x03149100, 5000, 2.0f / 7.0f, 150},  // n 3, f 20, p1 1, p2 1: 3*1*1000/20
        {"step with bit 0", 0x02140B01, 5000, 3.0f / 7.0f, 300},
        {"step flag with n 0", 0x00140B00, 5000, 3.0f / 7.0f, 50},  // step 0: the plain period rule
        {"motor off", 0x000A0000, 5000, 0.0f, 0},
        {"255 Hz", 0x00FF0100, 5000, 1.0f / 7.0f, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VibrationPack pack;
        pack.auto_stop_ms = c.auto_stop;
        std::vector<Rumble> got;
        // The hook is called while ask is still running, so got is complete once the answer is
        // back.
        pack.hook = [&](float i, unsigned ms) { got.push_back({i, ms}); };
        const Answer a = ask(pack, 14, {0x00010000, c.condition});
        EXPECT_EQ(a.code, 7);
        EXPECT_TRUE(a.data.empty());
        // One command must give exactly one hook call; the checks below also rely on got[0] being
        // there.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FLOAT_EQ(got[0].intensity, c.intensity);
        EXPECT_EQ(got[0].ms, c.ms);
        EXPECT_EQ(pack.condition, c.condition);
        EXPECT_EQ(pack.rumble_commands, 1u);
    }
}

TEST(VibrationPack, OtherCommands) {
    VibrationPack pack;
    std::vector<Rumble> got;
    pack.hook = [&](float i, unsigned ms) { got.push_back({i, ms}); };

    // Too short a set-condition does nothing but acknowledge.
    EXPECT_EQ(ask(pack, 14, {0x00010000}).code, 7);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(pack.rumble_commands, 0u);

    ask(pack, 14, {0x00010000, 0x00000700});
    Answer a = ask(pack, 9, {0x00010000});
    EXPECT_EQ(a.code, 8);
    // The function word comes first, then the last condition, both low byte first: 0x00000700
    // reads as 00 07 00 00.
    EXPECT_EQ(a.data, (std::vector<u8>{0, 0, 1, 0, 0x00, 0x07, 0, 0}));

    a = ask(pack, 10);
    EXPECT_EQ(a.code, 8);
    EXPECT_EQ(a.data, (std::vector<u8>{0, 0, 1, 0, 0x10, 0xE0, 0x07, 0x3B}));

    // Auto-stop set through payload byte 10 and read back through command 11.
    EXPECT_EQ(ask(pack, 12, {0x00010000, 0, 0x00070000}).code, 7);
    // The byte counts quarter seconds from one upward: 7 means (7 + 1) x 250 = 2000 ms.
    EXPECT_EQ(pack.auto_stop_ms, 8u * 250);
    a = ask(pack, 11);
    EXPECT_EQ(a.code, 8);
    // The stored 7 comes back at byte 10, the same offset it was written to.
    EXPECT_EQ(a.data, (std::vector<u8>{0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 7, 0}));
    EXPECT_EQ(ask(pack, 12, {0x00010000, 0}).code, 7);  // too short: unchanged
    EXPECT_EQ(pack.auto_stop_ms, 2000u);

    // The successful set-condition above also called the hook, so its entry has to go before the
    // stops are counted.
    got.clear();
    EXPECT_EQ(ask(pack, 3).code, 7);
    EXPECT_EQ(ask(pack, 4).code, 7);
    // Commands 3 and 4 both stop the motor, each through a hook call with intensity 0 and time 0.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].intensity, 0.0f);
    EXPECT_EQ(got[0].ms, 0u);
    EXPECT_EQ(ask(pack, 13).code, 0xFD);

    // Calling an empty std::function would throw, so the pack has to check for a hook on both
    // paths, set-condition and stop.
    VibrationPack silent;  // no hook installed: still answers
    EXPECT_EQ(ask(silent, 14, {0x00010000, 0x00000700}).code, 7);
    EXPECT_EQ(ask(silent, 3).code, 7);
}
