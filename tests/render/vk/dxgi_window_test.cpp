// The DXGI path for real: a window on a private Xvfb server presents through
// the presentation layer (its own Vulkan device on lavapipe, memory shared
// with the window's device, frames put into the X window by the presenting
// thread), checked through the read-back and, independently, through the X
// server's copy of the window. Every test fails on any validation message.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "render/vk/dxgi_presenter.h"
#include "render/vk/window.h"
#include "tests/render/vk/window_test_support.h"

namespace quarl::render::vk {
namespace {

// One private X server for the whole process; the presenter's switches
// start unset, whatever the caller's environment holds.
class DxgiXvfbEnvironment : public test::XvfbEnvironment {
public:
    DxgiXvfbEnvironment() : XvfbEnvironment("quarl-dxgi-") {}
    void SetUp() override {
        // The two variables are cleared after the base set-up and before the first test, so a test
        // that needs one sets it around its own open() call.
        XvfbEnvironment::SetUp();
        unsetenv("QUARL_DXGI_MIN_DEPTH");
        unsetenv("QUARL_DXGI_LATEST");
    }
};

// GoogleTest takes ownership of the environment. The pointer exists so that registration runs as a
// static initialiser, ahead of the tests.
[[maybe_unused]] const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new DxgiXvfbEnvironment);

class DxgiWindowTest : public test::WindowFixture {
protected:
    // Anything printed to stderr while the window opens fails the test, which is how a silent
    // switch to the ordinary swapchain is noticed. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value. The reference stays good until the next open()
    // replaces win_.
    Window& open(PresentMode present_mode = PresentMode::vsync) {
        win_ = std::make_unique<Window>();
        testing::internal::CaptureStderr();
        const auto made = win_->open(test::test_window("quarl dxgi test", PresentPath::dxgi, present_mode));
        const std::string lines = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(made) << made.error().message;
        EXPECT_EQ(lines, "") << "no fall-back to the swapchain";
        return *win_;
    }
    static bool frame(Window& w, float r, float g, float b) {
        u32 index = 0;
        const bool presented = test::clear_frame(w, r, g, b, &index);
        EXPECT_LT(index, 2u);
        return presented;
    }
    // What the X server holds for the window: every pixel of the w x h area
    // has the colour, within two seconds (the presenting thread shows frames
    // at its refresh).
    static void expect_window_shows(Window& w, u8 r, u8 g, u8 b) {
        SDL_SysWMinfo info;
        // SDL_GetWindowWMInfo needs the caller's SDL version in the structure before the call and
        // fails without it.
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(w.sdl_window(), &info));
        // A connection of its own, to the server named by DISPLAY, keeps this check apart from the
        // connection that SDL uses.
        Display* dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        // The colour is packed as 0xRRGGBB: 51, 102, 153 becomes 0x336699. The mask on the read
        // pixels drops whatever the server keeps above these 24 bits.
        const unsigned long want = (static_cast<unsigned long>(r) << 16) | (g << 8) | b;
        size_t wrong = 0;
        unsigned long first = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The body runs at least once, and the count restarts with each image, so one fully
        // correct image is enough and an older mismatch does not linger. The extent is read again
        // each round to follow the swap chain's size.
        do {
            const VkExtent2D e = w.swapchain().extent();
            XImage* image = XGetImage(dpy, info.info.x11.window, 0, 0, e.width, e.height, AllPlanes, ZPixmap);
            ASSERT_NE(image, nullptr);
            wrong = 0;
            for (u32 y = 0; y < e.height; ++y) {
                for (u32 x = 0; x < e.width; ++x) wrong += (XGetPixel(image, x, y) & 0xFFFFFF) != want;
            }
            first = XGetPixel(image, 0, 0) & 0xFFFFFF;
            XDestroyImage(image);
            if (wrong == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        XCloseDisplay(dpy);
        EXPECT_EQ(wrong, 0u) << std::hex << "first pixel 0x" << first;
    }
    // The report printed when the window lets go of the presenter.
    std::string destroy_and_report() {
        // The presenter prints its report to stdout during close(), so the capture has to surround
        // that call. Counters in the presenter's state must be read before this, since the window
        // gives the presenter up here.
        testing::internal::CaptureStdout();
        win_->close();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(DxgiWindowTest, PresentsIntoTheWindowReadsBackAndResizes) {
    Window& w = open();
    ASSERT_NE(w.swapchain().dxgi(), nullptr);
    EXPECT_FALSE(w.swapchain().has_swapchain());
    EXPECT_TRUE(std::regex_match(w.swapchain().present_path_name(),
                                 std::regex(R"(DXGI flip model \(D3D11 on llvmpipe.*, tearing allowed\))")))
        << w.swapchain().present_path_name();
    EXPECT_EQ(w.swapchain().format(), VK_FORMAT_B8G8R8A8_UNORM);
    ASSERT_EQ(w.swapchain().images().size(), 2u);
    EXPECT_EQ(w.swapchain().images(), w.swapchain().dxgi()->images);
    EXPECT_EQ(w.swapchain().framebuffer_count(), 2u);
    EXPECT_EQ(DxgiPresenter::queue_depth(w.swapchain().dxgi()), 1);
    // A keyed mutex can be acquired only with the key it was last released with. This record takes
    // 0 and leaves 1, and the read-back's record leaves 0 again, so an image that has been read
    // back can be acquired for drawing.
    for (u32 i = 0; i < 2; ++i) {
        const KeyedMutexRecord* rec = w.swapchain().dxgi()->keyed_mutex_info(i);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->acquire_key, 0u);
        EXPECT_EQ(rec->release_key, 1u);
        EXPECT_EQ(rec->timeout_ms, 1000u);
        EXPECT_NE(rec->keyed_mutex, nullptr);
        EXPECT_EQ(w.swapchain().dxgi()->readback_mutex_info(i)->release_key, 0u);
    }

    // Counts the frames for which frame() returned true, to be compared with the report at the end
    // of the test.
    int presented = 0;
    for (int i = 0; i < 4; ++i, ++presented) ASSERT_TRUE(frame(w, 0.2f, 0.4f, 0.6f)) << "frame " << i;
    test::expect_presented(w, 51, 102, 153);
    expect_window_shows(w, 51, 102, 153);

    SDL_SetWindowSize(w.sdl_window(), 400, 300);
    setenv("QUARL_SWAPCHAIN_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    bool drawn = false;
    // The resize reaches the window through X events, so frames go on at the old size until it
    // arrives. Those count as presented too, and the loop ends with the first successful frame at
    // width 400.
    for (int i = 0; i < 200 && !drawn; ++i) {
        w.pump_events(5);
        w.poll();
        const bool ok = frame(w, 1.0f, 0.0f, 0.0f);
        presented += ok;
        drawn = ok && w.swapchain().extent().width == 400;
    }
    const std::string trace = testing::internal::GetCapturedStderr();
    unsetenv("QUARL_SWAPCHAIN_TRACE");
    ASSERT_TRUE(drawn);
    // The exact match demands a single rebuild: a second one, even at the same size, would add
    // another line.
    EXPECT_EQ(trace, "swapchain: DXGI 400x300\n");
    EXPECT_EQ(w.swapchain().extent().height, 300u);
    ASSERT_TRUE(frame(w, 1.0f, 0.0f, 0.0f));
    ++presented;
    test::expect_presented(w, 255, 0, 0);
    expect_window_shows(w, 255, 0, 0);
    // A rebuild without a size change must also leave a working path. Blue follows red here, so a
    // picture left over from before cannot pass.
    ASSERT_TRUE(w.swapchain().rebuild());
    ASSERT_TRUE(frame(w, 0.0f, 0.0f, 1.0f));
    ++presented;
    test::expect_presented(w, 0, 0, 255);
    expect_window_shows(w, 0, 0, 255);

    const u64 skipped = w.swapchain().dxgi()->state->skipped;
    const std::string report = destroy_and_report();
    // The expression has to match the whole output, so nothing else may be printed on closing. Its
    // two groups capture the presents and the skips.
    const std::regex line(
        R"(dxgi: (\d+) presents, (\d+) skipped \(queue too long\), queue deepened \d+ times \(to [1-3] at most\), )"
        R"(\d+ s deeper than 1, ending at [1-3]; game thread in AcquireSync mean [0-9.]+ max [0-9.]+ ms )"
        R"(copy mean [0-9.]+ max [0-9.]+ ms Present mean [0-9.]+ max [0-9.]+ ms; )"
        R"(pending at present 0:\d+ 1:\d+ 2:\d+ 3\+:\d+ unknown:\d+\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report, m, line)) << report;
    // A skipped frame still returns true from frame(), so presents and skips together must give
    // the number counted above.
    EXPECT_EQ(std::stoull(m[1]) + std::stoull(m[2]), static_cast<u64>(presented));
    EXPECT_EQ(std::stoull(m[2]), skipped);
}

// Frames drawn as fast as lavapipe can against the 60 Hz presenting thread:
// the adaptive mode queues at most `depth` frames ahead and skips the rest;
// the immediate mode never skips. One window per case (and process).
class DxgiPresentModeTest : public DxgiWindowTest, public ::testing::WithParamInterface<u32> {};

TEST_P(DxgiPresentModeTest, FramesFasterThanTheDisplay) {
    const u32 present_mode = GetParam();
    Window& w = open(static_cast<PresentMode>(present_mode));
    constexpr int kFrames = 90;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(frame(w, 0.0f, 1.0f, 0.0f)) << "frame " << i;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double rate = kFrames / took.count();
    const DxgiPresenter::State& s = *w.swapchain().dxgi()->state;
    // Each frame is either skipped or timed in Present, so the two add up to 90. The five pending
    // counters (0, 1, 2, 3 or more, unknown) also add up to 90, which means skipped frames are
    // counted there as well.
    EXPECT_EQ(s.skipped + s.present_ms.count, static_cast<u64>(kFrames));
    const u64* pending = s.pending_counts;
    EXPECT_EQ(pending[0] + pending[1] + pending[2] + pending[3] + pending[4], static_cast<u64>(kFrames));
    if (present_mode == 0) {
        // Skips are demanded only above 120 frames/s, that is when the 90 frames took less than
        // 0.75 s. A slow machine may never fill the queue, and then no skip is due.
        if (rate > 120) {
            EXPECT_GT(s.skipped, 0u) << rate << " frames/s";
        }
    } else {
        EXPECT_EQ(s.skipped, 0u);
        EXPECT_EQ(s.depth, 1) << "only skips move the depth";
    }
    // All frames have the same colour, so the result does not depend on which of them were
    // skipped.
    expect_window_shows(w, 0, 255, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, DxgiPresentModeTest, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<u32>& info) {
                             return info.param == 0 ? std::string("Adaptive") : std::string("Immediate");
                         });

// A request of 7 is cut to 3, the largest depth. The variable is gone again before the checks, so
// the value must have been taken while the window opened.
TEST_F(DxgiWindowTest, MinimumDepthComesFromTheEnvironment) {
    setenv("QUARL_DXGI_MIN_DEPTH", "7", 1);
    Window& w = open();
    unsetenv("QUARL_DXGI_MIN_DEPTH");
    EXPECT_EQ(DxgiPresenter::queue_depth(w.swapchain().dxgi()), 3);
    EXPECT_EQ(w.swapchain().dxgi()->state->min_depth, 3);
    ASSERT_TRUE(frame(w, 1.0f, 1.0f, 1.0f));
    test::expect_presented(w, 255, 255, 255);
}

// Each round creates a fresh context. Without the wish the extension stays off, and creating a
// presenter fails with the message about it, even though the native window passed in is empty too.
TEST_F(DxgiWindowTest, TheSharingExtensionIsEnabledOnlyWhenThePathIsWanted) {
    for (const bool wanted : {false, true}) {
        Context context;
        context.dxgi_wanted = wanted;
        const auto made = context.create({}, true);
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(context.dxgi_interop, wanted);
        if (!wanted) {
            const auto presenter = DxgiPresenter::create(context, present::NativeWindow{});
            ASSERT_FALSE(presenter);
            EXPECT_EQ(presenter.error().message, "the Vulkan device lacks VK_KHR_external_memory_fd");
        }
    }
}

}  // namespace
}  // namespace quarl::render::vk
