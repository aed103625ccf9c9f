// The host window for real: an Xvfb server started by the test, lavapipe
// with the validation layer, SDL2's virtual gamepad. Every test fails on any
// validation message.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "render/vk/window.h"
#include "tests/render/vk/window_test_support.h"

namespace quarl::render::vk {
namespace {

// One private X server for the whole process.
[[maybe_unused]] const auto* const kXvfb =
    ::testing::AddGlobalTestEnvironment(new test::XvfbEnvironment("quarl-window-"));

using test::clear_frame;
using test::expect_presented;

// Drives real windows on the private X server and checks the outcome: pixels read back after a
// present, swapchain rebuilds, fullscreen requests and events crossing threads, key and gamepad
// input. The window lives in the fixture's win_, filled by open() or by the test body, and
// TearDown destroys it before the validation messages are counted. Input tests put events or
// virtual pad state into SDL and then call poll(), with pump_events() first in threaded mode,
// because that is how new input reaches the window. The pixel-size override lives outside the
// window, so the fixture clears it after each test.
class WindowTest : public test::WindowFixture {
protected:
    void TearDown() override {
        win_.reset();
        detail::set_pixel_size_override(nullptr);
        WindowFixture::TearDown();
    }
    // A failed open is reported with EXPECT because gtest's ASSERT macros need a function
    // returning void. The test therefore carries on with the returned window even when opening
    // failed.
    Window& open(int w = 320, int h = 240) {
        win_ = std::make_unique<Window>();
        const auto made = win_->open(test::test_window("quarl test", PresentPath::unnamed, PresentMode::vsync, w, h));
        EXPECT_TRUE(made) << made.error().message;
        return *win_;
    }
    static SDL_Event key_event(SDL_Keycode sym, SDL_Scancode scancode, Uint16 mod = 0) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = sym;
        e.key.keysym.scancode = scancode;
        e.key.keysym.mod = mod;
        return e;
    }
};

TEST_F(WindowTest, PresentsFramesReadsThemBackAndRebuildsOnResize) {
    Window& w = open();
    EXPECT_EQ(w.swapchain().present_path_name(), "Vulkan swapchain");
    EXPECT_EQ(w.swapchain().format(), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(w.swapchain().extent().width, 320u);
    EXPECT_EQ(w.swapchain().extent().height, 240u);
    EXPECT_EQ(w.swapchain().framebuffer_count(), w.swapchain().images().size());
    // ASSERT stops at the first failed frame, since reading back a picture that was not presented
    // would only hide the cause.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(clear_frame(w, 0.2f, 0.4f, 0.6f)) << "frame " << i;
    // The format is UNORM, so a channel is stored as value times 255 with no gamma curve: 0.2
    // gives 51, 0.4 gives 102 and 0.6 gives 153.
    expect_presented(w, 51, 102, 153);

    SDL_SetWindowSize(w.sdl_window(), 400, 300);
    setenv("QUARL_SWAPCHAIN_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    bool drawn = false;
    for (int i = 0; i < 200 && !drawn; ++i) {  // the size reaches SDL with the X events
        w.pump_events(5);
        w.poll();
        // The && keeps the loop going both when a frame fails and when it was still drawn at the
        // old 320 width.
        drawn = clear_frame(w, 1.0f, 0.0f, 0.0f) && w.swapchain().extent().width == 400;
    }
    const std::string trace = testing::internal::GetCapturedStderr();
    unsetenv("QUARL_SWAPCHAIN_TRACE");
    ASSERT_TRUE(drawn);
    // Comparing the whole text also proves that the resize caused one rebuild: a second trace
    // line, or other output on stderr during the loop, would fail here.
    EXPECT_EQ(trace, "swapchain: 400x300 (window 400x300)\n");
    EXPECT_EQ(w.swapchain().extent().height, 300u);
    ASSERT_TRUE(clear_frame(w, 1.0f, 0.0f, 0.0f));
    expect_presented(w, 255, 0, 0);
    // A rebuild with no change of size must also leave a swapchain that can draw and be read back.
    ASSERT_TRUE(w.swapchain().rebuild());
    ASSERT_TRUE(clear_frame(w, 0.0f, 0.0f, 1.0f));
    expect_presented(w, 0, 0, 255);
}

TEST_F(WindowTest, WindowWithoutAreaHasNoSwapchainUntilRestored) {
    Window& w = open();
    int size[2] = {0, 0};
    // The lambda holds the array by reference, so writing to size later changes the reported
    // window size without installing a new override.
    detail::set_pixel_size_override([&](int* width, int* height) {
        *width = size[0];
        *height = size[1];
    });
    // Having no area is a normal state, not a failure: rebuild succeeds and leaves no swapchain
    // and no images behind.
    ASSERT_TRUE(w.swapchain().rebuild());
    EXPECT_FALSE(w.swapchain().has_swapchain());
    EXPECT_TRUE(w.swapchain().images().empty());
    EXPECT_FALSE(clear_frame(w, 0, 0, 0));
    // The failed frame above leaves the error text empty, which is how a caller tells "nothing to
    // draw on" from a real failure.
    EXPECT_TRUE(w.swapchain().error().empty());
    size[0] = 320;
    size[1] = 240;
    // No rebuild is called here: drawing a frame is enough to notice the new size and make the
    // swapchain again.
    ASSERT_TRUE(clear_frame(w, 0.0f, 1.0f, 0.0f));
    EXPECT_TRUE(w.swapchain().has_swapchain());
    expect_presented(w, 0, 255, 0);
}

// On X11 the request is honoured: the presentation layer takes the window,
// and no Vulkan swapchain is made (dxgi_window_test.cpp has the whole path).
TEST_F(WindowTest, DxgiRequestPresentsWithoutTheSwapchain) {
    // Opened by hand because open() asks for PresentPath::unnamed, and because stderr has to be
    // captured around the call.
    win_ = std::make_unique<Window>();
    testing::internal::CaptureStderr();
    const auto made = win_->open(test::test_window("quarl test", PresentPath::dxgi));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(win_->swapchain().dxgi(), nullptr);
    EXPECT_FALSE(win_->swapchain().has_swapchain());
    EXPECT_TRUE(clear_frame(*win_, 0, 0, 0));
    testing::internal::CaptureStdout();  // the presenter's report at destruction
    win_.reset();
    // rfind with position 0 is a starts-with test. It pins the count to the single frame drawn
    // above and leaves the rest of the report free.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("dxgi: 1 presents, ", 0), 0u);
}

TEST_F(WindowTest, FullscreenFromTheGameThreadIsHandedToTheMainThread) {
    Window& w = open();
    w.set_threaded(true);
    std::thread game([&] { w.set_fullscreen(true); });
    game.join();
    // After the join the request is already visible through fullscreen(), while SDL's own window
    // flag stays unset until the main thread pumps.
    EXPECT_TRUE(w.fullscreen());
    EXPECT_FALSE(SDL_GetWindowFlags(w.sdl_window()) & SDL_WINDOW_FULLSCREEN);
    w.pump_events(5);
    EXPECT_TRUE(SDL_GetWindowFlags(w.sdl_window()) & SDL_WINDOW_FULLSCREEN);
    // On the main thread the change is direct.
    w.set_threaded(false);
    w.set_fullscreen(false);
    EXPECT_FALSE(w.fullscreen());
    EXPECT_FALSE(SDL_GetWindowFlags(w.sdl_window()) & SDL_WINDOW_FULLSCREEN);
}

TEST_F(WindowTest, EventsCrossThreadsInOrderAndDriveTheWindowKeys) {
    Window& w = open();
    w.set_threaded(true);
    // A registered type cannot clash with SDL's own events, so drain can pick these out from
    // whatever else the window receives.
    const Uint32 user = SDL_RegisterEvents(1);
    constexpr int kCount = 500;
    std::atomic<bool> done{false};
    std::thread game([&] {
        for (int i = 0; i < kCount; ++i) {
            SDL_Event e{};
            e.type = user;
            e.user.code = i;
            SDL_PushEvent(&e);
        }
        done = true;
    });
    std::vector<int> seen;
    auto drain = [&] {
        for (const SDL_Event& e : w.take_events()) {
            if (e.type == user) seen.push_back(e.user.code);
        }
    };
    while (!done || static_cast<int>(seen.size()) < kCount) {
        w.pump_events(5);
        drain();
        // Leaves the loop if the sender has finished and SDL holds no more of its events. A lost
        // event then shows up as a wrong count below instead of a test that never ends.
        if (done && seen.size() < kCount && !SDL_HasEvent(user)) break;
    }
    game.join();
    ASSERT_EQ(seen.size(), size_t{kCount});
    // With the count already checked, seen[i] == i rules out lost, doubled and reordered events.
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);

    // Sends one event along the threaded path: into SDL's queue, over to the window by
    // pump_events, then handled by poll. The result is poll's, where false means the window should
    // close.
    auto deliver = [&](SDL_Event e) {
        SDL_PushEvent(&e);
        w.pump_events(50);
        return w.poll();
    };
    // Escape with escape_closes off; a key consumed by the hook; Alt+Return.
    w.input().set_escape_closes(false);
    EXPECT_TRUE(deliver(key_event(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE)));
    w.input().set_escape_closes(true);
    w.input().set_event_hook([](const SDL_Event*) { return true; });
    EXPECT_TRUE(deliver(key_event(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE)));
    EXPECT_TRUE(deliver(key_event(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT)));
    EXPECT_FALSE(w.fullscreen());
    // With the hook gone, the same Alt+Return that was swallowed above now toggles fullscreen.
    w.input().set_event_hook(nullptr);
    EXPECT_TRUE(deliver(key_event(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT)));
    EXPECT_TRUE(w.fullscreen());  // handed over: the window follows at the next pump
    w.pump_events(5);
    EXPECT_TRUE(SDL_GetWindowFlags(w.sdl_window()) & SDL_WINDOW_FULLSCREEN);
    // Capture takes Escape as "escaped" without closing.
    w.input().start_capture();
    EXPECT_TRUE(deliver(key_event(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE)));
    host::Binding got;
    bool escaped = false;
    ASSERT_TRUE(w.input().take_captured_binding(&got, &escaped));
    EXPECT_TRUE(escaped);
    // Taking a result also clears it, so a second take finds nothing and a new capture has to be
    // started for the next key.
    EXPECT_FALSE(w.input().take_captured_binding(&got, &escaped));
    w.input().start_capture();
    EXPECT_TRUE(deliver(key_event(SDLK_z, SDL_SCANCODE_Z)));
    ASSERT_TRUE(w.input().take_captured_binding(&got, &escaped));
    EXPECT_FALSE(escaped);
    EXPECT_EQ(got.kind, host::BindingKind::key);
    EXPECT_EQ(got.name, "Z");
    // A quit cannot be consumed.
    w.input().set_event_hook([](const SDL_Event*) { return true; });
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    EXPECT_FALSE(deliver(quit));
    EXPECT_FALSE(w.input().alive());
}

// SDL2's virtual gamepad, with its rumble callback recorded.
struct RumbleLog {
    // -1 lies outside the Uint16 range, so a callback that never ran cannot be mistaken for a
    // rumble of 0. The values are static because SDL takes a plain function pointer.
    static inline std::atomic<int> low{-1}, high{-1};
    static int callback(void*, Uint16 l, Uint16 h) {
        low = l;
        high = h;
        return 0;
    }
};

TEST_F(WindowTest, VirtualGamepadHotPlugCaptureControlsAndRumble) {
    Window& w = open();
    SDL_VirtualJoystickDesc desc{};
    // SDL refuses a virtual joystick description whose version does not match.
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = 15;
    desc.name = "virtual pad";
    desc.Rumble = RumbleLog::callback;
    const int device = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(device, 0) << SDL_GetError();
    // The test needs its own open handle, because the calls that set virtual axes and buttons take
    // a joystick, not a device index.
    SDL_Joystick* joy = SDL_JoystickOpen(device);
    ASSERT_NE(joy, nullptr);
    w.poll();
    // The keyboard comes first in the device list but is not a pad, so two names go with a pad
    // count of 1.
    ASSERT_EQ(w.input().device_names(), (std::vector<std::string>{"KEYBOARD", "virtual pad"}));
    ASSERT_EQ(w.input().pad_count(), 1u);

    // Default bindings: stick up is lefty negative, a is button a.
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, -32767);
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_A, 1);
    w.poll();
    // Control 11 reads the negative half of the axis as a positive amount: -32767 becomes 1.0.
    EXPECT_FLOAT_EQ(w.input().control_value(0, 11), 1.0f);
    EXPECT_TRUE(w.input().control_pressed(0, 0));
    EXPECT_FALSE(w.input().control_pressed(1, 0));
    EXPECT_TRUE(w.input().action_held(HostAction::Z));  // south counts for action 4
    // Suppression acts on the readings at once, without a poll, although the stick and button are
    // still held.
    w.input().suppress_controls(true);
    EXPECT_FALSE(w.input().control_pressed(0, 0));
    EXPECT_EQ(w.input().control_value(0, 11), 0.0f);
    w.input().suppress_controls(false);
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, 0);
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_A, 0);
    w.poll();

    // Back opens the bindings screen only while allowed.
    w.input().set_pad_back_opens_bindings(false);
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_BACK, 1);
    w.poll();
    EXPECT_FALSE(w.input().action_held(HostAction::F1));
    w.input().set_pad_back_opens_bindings(true);
    // The button has been down since before the setting changed, so this poll shows that the held
    // state counts and no fresh press is needed.
    w.poll();
    EXPECT_TRUE(w.input().action_held(HostAction::F1));
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_BACK, 0);
    w.poll();

    // An axis nudge of 20000 is not captured, 20001 is; then a button.
    host::Binding got;
    // Starts as true so that the later EXPECT_FALSE proves the take wrote the flag.
    bool escaped = true;
    w.input().start_capture();
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, -20000);
    w.poll();
    EXPECT_FALSE(w.input().take_captured_binding(&got, &escaped));
    EXPECT_EQ(w.input().control_value(0, 11), 0.0f);  // capturing: controls read 0
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, -20001);
    w.poll();
    ASSERT_TRUE(w.input().take_captured_binding(&got, &escaped));
    EXPECT_FALSE(escaped);
    EXPECT_EQ(got.kind, host::BindingKind::axis);
    EXPECT_EQ(got.name, "lefty");
    EXPECT_EQ(got.direction, -1);
    // Centres the stick before the next capture, leaving the button as the only input it can pick
    // up.
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, 0);
    w.poll();
    w.input().start_capture();
    SDL_JoystickSetVirtualButton(joy, SDL_CONTROLLER_BUTTON_A, 1);
    w.poll();
    ASSERT_TRUE(w.input().take_captured_binding(&got, &escaped));
    EXPECT_EQ(got.kind, host::BindingKind::button);
    EXPECT_EQ(got.name, "a");
    // A button reports direction 1, which must replace the -1 left in got by the axis capture.
    EXPECT_EQ(got.direction, 1);

    w.input().rumble(0, 0.5f, 100);
    // 0.5 of 65535 is 32767.5, cut to 32767 for both motors.
    EXPECT_EQ(RumbleLog::low, 32767);
    EXPECT_EQ(RumbleLog::high, 32767);
    // The scale multiplies the strength before the limit applies: 0.5 times 4 is 2.0, held to 1.0.
    w.input().set_rumble_scale(4.0f);
    w.input().rumble(0, 0.5f, 100);
    EXPECT_EQ(RumbleLog::low, 65535);  // clamped to full strength
    w.input().rumble(0, 0.0f, 100);
    EXPECT_EQ(RumbleLog::low, 0);
    w.input().rumble(1, 1.0f, 100);  // no such pad: nothing happens
    EXPECT_EQ(RumbleLog::low, 0);

    // Unplugging reopens the list and clears the ports.
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, -32767);
    w.poll();
    EXPECT_GT(w.input().control_value(0, 11), 0.0f);
    SDL_JoystickClose(joy);
    SDL_JoystickDetachVirtual(device);
    w.poll();
    EXPECT_EQ(w.input().device_names(), (std::vector<std::string>{"KEYBOARD"}));
    EXPECT_EQ(w.input().control_value(0, 11), 0.0f);
}

// Needs no window, only the environment set up for the process. The scratch folder's name holds
// the process id, so just the fixed end of the path is compared.
TEST(WindowPaths, BindingsFileInThePerUserFolder) {
    const std::string path = default_bindings_path();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("/quarlon/quarlon/bindings.txt"), std::string::npos) << path;
    // No compositor here: the presentation layer's clock answers, at 60 Hz
    // since the virtual X server reports no rate.
    u64 a = 0, b = 0;
    EXPECT_TRUE(composition_timing(&a, &b));
    // A sixtieth of a second in nanoseconds is 16,666,666.67, with the fraction dropped.
    EXPECT_EQ(b, 16'666'666u);
}

}  // namespace
}  // namespace quarl::render::vk
