// Host actions and controller sampling over a scripted device view: dead
// zone, trigger ramp, two slots per device, port routing, capture.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "render/vk/input.h"

namespace quarl::render::vk {
namespace {

using host::BindingKind;

class FakeDevices final : public InputDevices {
public:
    std::set<int> keys;
    int pads = 0;
    std::set<std::pair<int, int>> buttons;    // (pad, button)
    std::map<std::pair<int, int>, int> axes;  // (pad, axis) -> reading

    bool key_down(int scancode) const override { return keys.count(scancode) != 0; }
    int pad_count() const override { return pads; }
    bool pad_button(int pad, int button) const override { return buttons.count({pad, button}) != 0; }
    int pad_axis(int pad, int axis) const override {
        auto it = axes.find({pad, axis});
        return it == axes.end() ? 0 : it->second;
    }
};

enum { kKeyboard, kKeyboardSecond, kGamepad, kGamepadSecond };
constexpr int kA = 0, kStickUp = 11, kStickDown = 12, kLeftY = 1, kRightY = 3;

TEST(AxisValue, DeadZoneAndDirection) {
    struct Case {
        int reading, direction, deadzone_percent;
        float expected;
    };
    const Case cases[] = {
        {16383, 1, 20, 0.375f},  // raw 0.49998
        {6553, 1, 20, 0.0f},     // raw 0.19999: inside the dead zone
        {31128, 1, 90, 0.5f},    // raw 0.95
        {-32768, -1, 20, 1.0f},  // beyond full scale, clamped
        {-16383, 1, 0, 0.0f},    // wrong direction contributes nothing
        {32767, 1, 0, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(axis_value(c.reading, c.direction, static_cast<float>(c.deadzone_percent) / 100.0f), c.expected,
                    1e-3f)
            << c.reading << " dir " << c.direction << " dz " << c.deadzone_percent;
    }
}

TEST(PollSeconds, FirstPollAndClamp) {
    EXPECT_EQ(poll_seconds(5'000'000'000ull, 0), 0.0f);
    EXPECT_NEAR(poll_seconds(1'016'666'667ull, 1'000'000'000ull), 1.0f / 60.0f, 1e-6f);
    EXPECT_EQ(poll_seconds(3'000'000'000ull, 1'000'000'000ull), 0.25f);
    EXPECT_EQ(poll_seconds(1'000ull, 2'000ull), 0.0f);  // a clock step back
}

class ControlsTest : public ::testing::Test {
protected:
    FakeDevices dev;
    ResolvedTable table;
    ControlState state;
    void sample(float dt = 0.0f, bool ramp = true, bool capturing = false, float dz = 0.2f) {
        sample_controls(dev, table, dz, ramp, dt, capturing, state);
    }
};

TEST_F(ControlsTest, TriggerRampRisesPerPollAndDropsOnRelease) {
    table[kKeyboard][kTriggerR] = {BindingKind::key, 26, 1};  // W
    dev.keys = {26};
    const float step = (1.0f / 60.0f) / 0.15f;  // about 0.111
    for (int i = 1; i <= 8; ++i) {
        sample(1.0f / 60.0f);
        EXPECT_NEAR(state.values[0][kTriggerR], std::min(step * i, 1.0f), 1e-5f) << "poll " << i;
    }
    sample(1.0f / 60.0f);
    EXPECT_EQ(state.values[0][kTriggerR], 1.0f);
    EXPECT_TRUE(state.down[0][kTriggerR]);
    dev.keys.clear();
    sample(1.0f / 60.0f);
    EXPECT_EQ(state.values[0][kTriggerR], 0.0f);
    EXPECT_FALSE(state.down[0][kTriggerR]);
    // A clamped one-second gap saturates at once; with the ramp off it is 1 at once.
    dev.keys = {26};
    sample(poll_seconds(2'000'000'000ull, 1'000'000'000ull));
    EXPECT_EQ(state.values[0][kTriggerR], 1.0f);
    dev.keys.clear();
    sample(0.0f);
    dev.keys = {26};
    sample(0.0f, /*ramp=*/false);
    EXPECT_EQ(state.values[0][kTriggerR], 1.0f);
    EXPECT_EQ(state.ramp[0][kTriggerR], 0.0f);
}

TEST_F(ControlsTest, SlotsCombineAndKeyboardDrivesPortZeroOnly) {
    table[kKeyboard][kA] = {BindingKind::key, 29, 1};
    table[kKeyboardSecond][kA] = {BindingKind::key, 44, 1};
    table[kGamepad][kStickUp] = {BindingKind::axis, kLeftY, -1};
    table[kGamepadSecond][kStickUp] = {BindingKind::axis, kRightY, -1};
    table[kGamepad][kStickDown] = {BindingKind::axis, kLeftY, 1};
    table[kGamepadSecond][kStickDown] = {BindingKind::button, 12, 1};
    dev.pads = 2;
    dev.keys = {44};                  // second keyboard slot alone
    dev.axes[{0, kLeftY}] = -16383;   // 0.375 up on pad 0
    dev.axes[{0, kRightY}] = -32767;  // 1.0 up on pad 0's second slot
    dev.axes[{1, kLeftY}] = 16383;    // 0.375 down on pad 1
    dev.buttons = {{1, 12}};          // and a digital press of the same control
    sample();
    EXPECT_EQ(state.values[0][kA], 1.0f);
    EXPECT_EQ(state.values[0][kStickUp], 1.0f);  // maximum of the two axes
    EXPECT_EQ(state.values[0][kStickDown], 0.0f);
    EXPECT_EQ(state.values[1][kA], 0.0f);          // keys never reach port 1
    EXPECT_EQ(state.values[1][kStickDown], 1.0f);  // digital wins over 0.375
    for (int p = 2; p < kPorts; ++p) {
        for (int c = 0; c < kControls; ++c) EXPECT_FALSE(state.down[p][c]) << p << "," << c;
    }
    // While capturing every control reads 0.
    sample(0.0f, true, /*capturing=*/true);
    EXPECT_EQ(state.values[0][kA], 0.0f);
    EXPECT_EQ(state.values[1][kStickDown], 0.0f);
}

TEST(HostActions, KeysPadsAndTheBackButton) {
    FakeDevices dev;
    bool held[kHostActionCount] = {}, pressed[kHostActionCount] = {};
    dev.keys = {69};  // F12
    sample_host_actions(dev, true, held, pressed);
    EXPECT_TRUE(held[static_cast<int>(HostAction::F12)]);
    EXPECT_TRUE(pressed[static_cast<int>(HostAction::F12)]);
    sample_host_actions(dev, true, held, pressed);
    EXPECT_TRUE(held[static_cast<int>(HostAction::F12)]);
    EXPECT_FALSE(pressed[static_cast<int>(HostAction::F12)]);  // pressed for one poll only

    dev.keys.clear();
    dev.pads = 2;
    dev.buttons = {{1, 1}, {1, 4}};  // east and back on the second pad
    sample_host_actions(dev, false, held, pressed);
    for (int i = 0; i < kHostActionCount; ++i) {
        const bool expect = i == static_cast<int>(HostAction::X) || i == static_cast<int>(HostAction::Escape);
        EXPECT_EQ(held[i], expect) << "action " << i;
    }
    sample_host_actions(dev, true, held, pressed);
    EXPECT_TRUE(pressed[static_cast<int>(HostAction::F1)]);  // back, now allowed
}

}  // namespace
}  // namespace quarl::render::vk
