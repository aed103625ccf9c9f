// The windowed run for real: a private Xvfb server, lavapipe with the
// validation layer, a machine's memory map and video core, display lists
// fed to Live::render and frames presented with Live::present. Every test
// fails on any validation message.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/live/live.h"
#include "host/live/live_rules.h"
#include "render/vk/context.h"
#include "runtime/pvr/core.h"
#include "runtime/system/system.h"
#include "tests/render/vk/window_test_support.h"

namespace quarl::host {

// The windowed run's private parts, for the checks below and the faults
// they bring about.
struct LiveTestAccess {
    static render::vk::Target& target(Live& l) { return l.target_; }
    static render::vk::Target& blend_target(Live& l) { return l.blend_target_; }
    static auto& render(Live& l) { return l.render_; }
    static auto& present(Live& l) { return l.present_; }
    static auto& size(Live& l) { return l.size_; }
    static auto& keys(Live& l) { return l.keys_; }
};

namespace {

using T = LiveTestAccess;

// The window tests' private Xvfb server and lavapipe, without a pipeline
// cache file, and one X connection for the whole process: every window's
// set-up only adds to SDL's count. Xvfb refuses some connections made in
// quick succession (EAGAIN), which a reconnect per test would run into.
class LiveXvfbEnvironment : public render::vk::test::XvfbEnvironment {
public:
    LiveXvfbEnvironment() : XvfbEnvironment("quarl-live-") {}
    void SetUp() override {
        XvfbEnvironment::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        setenv("QUARL_NO_PIPELINE_CACHE", "1", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }
};

[[maybe_unused]] const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new LiveXvfbEnvironment);

constexpr u32 kRendered = 0x200000;
constexpr u32 kCpuPicture = 0x400000;
constexpr u32 kRed = 0xFFE03020;

u32 f(float v) {
    u32 u;
    std::memcpy(&u, &v, 4);
    return u;
}

// One opaque flat triangle (packed colour, untextured, depth always).
std::vector<u32> triangle_words(float x0 = 320, float y0 = 60, float x1 = 540, float y1 = 420, float x2 = 100,
                                float y2 = 420) {
    std::vector<u32> w = {0x80000000u, 0xE0000000u, 0x80000000u, 0, 0, 0, 0, 0};
    const float xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int i = 0; i < 3; ++i) {
        const u32 v[8] = {i == 2 ? 0xF0000000u : 0xE0000000u, f(xs[i]), f(ys[i]), f(1.0f), 0, 0, kRed, 0};
        w.insert(w.end(), v, v + 8);
    }
    w.insert(w.end(), 8, 0u);
    return w;
}

class LiveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        messages_ = render::vk::debug_message_count();
        core_ = std::make_unique<pvr::Core>(system_.scheduler, system_.holly_intc, system_.spg, system_.memory);
        live_ = std::make_unique<Live>(system_.memory, *core_);
        out_ = open_memstream(&out_buf_, &out_size_);
        err_ = open_memstream(&err_buf_, &err_size_);
        settings_ = LiveSettings{};
        settings_.validation = true;
        settings_.title = "Live test";
        settings_.out = out_;
        settings_.err = err_;
        reg(0x050) = kRendered;                         // FB_R_SOF1
        reg(0x05C) = (1u << 20) | (479u << 10) | 319u;  // FB_R_SIZE: 640 x 480
        reg(0x044) = 1u | (1u << 2) | (1u << 23);       // FB_R_CTRL: on, RGB565
        reg(kRegFbWSof1) = kRendered;
        reg(0x048) = 1;  // FB_W_CTRL: RGB565
    }
    void TearDown() override {
        live_.reset();
        std::fclose(out_);
        std::fclose(err_);
        std::free(out_buf_);
        std::free(err_buf_);
        EXPECT_EQ(render::vk::debug_message_count(), messages_) << "validation messages";
    }
    u32& reg(u32 offset) { return core_->regs[offset >> 2]; }
    bool open(u32 scale = 1) {
        settings_.scale = scale;
        const auto opened = live_->open(settings_);
        EXPECT_TRUE(opened) << opened.error().message;
        return opened.has_value();
    }
    std::string out() {
        std::fflush(out_);
        return std::string(out_buf_, out_size_);
    }
    std::string err() {
        std::fflush(err_);
        return std::string(err_buf_, err_size_);
    }
    bool present() {
        ++frame_;
        return live_->present(frame_, frame_ * 3336670);
    }
    // The presented window image's pixel at a fraction of its size.
    std::array<u8, 3> shown_at(double fx, double fy) {
        std::vector<u8> rgb;
        u32 w = 0, h = 0;
        EXPECT_TRUE(live_->window().swapchain().read_back_presented(&rgb, &w, &h));
        if (rgb.empty()) return {};
        const u32 x = static_cast<u32>(w * fx), y = static_cast<u32>(h * fy);
        const u8* p = &rgb[(std::size_t{y} * w + x) * 3];
        return {p[0], p[1], p[2]};
    }
    static bool near(std::array<u8, 3> got, u32 rgba) {
        for (int i = 0; i < 3; ++i)
            if (std::abs(int(got[i]) - int((rgba >> (8 * i)) & 0xFF)) > 2) return false;
        return true;
    }

    System system_;
    std::unique_ptr<pvr::Core> core_;
    std::unique_ptr<Live> live_;
    LiveSettings settings_;
    u64 frame_ = 0;
    u64 messages_ = 0;
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    char* out_buf_ = nullptr;
    char* err_buf_ = nullptr;
    std::size_t out_size_ = 0, err_size_ = 0;
};

// 0xFFE03020 as stored is R 0x20, G 0x30, B 0xE0 in RGBA order.
constexpr u32 kRedRgba = 0xFF2030E0;
constexpr u32 kBlack = 0xFF000000;

TEST_F(LiveWindow, OpensAndPresentsARenderDirectlyAndThroughTheCpu) {
    for (bool readback : {false, true}) {
        SCOPED_TRACE(readback ? "read back" : "direct");
        live_ = std::make_unique<Live>(system_.memory, *core_);
        settings_.read_back = readback;
        ASSERT_TRUE(open());
        live_->render(triangle_words());
        ASSERT_TRUE(present());
        EXPECT_EQ(live_->counters().renders, 1u);
        EXPECT_EQ(live_->counters().presented, 1u);
        EXPECT_TRUE(T::present(*live_).showing_render);
        EXPECT_TRUE(near(shown_at(0.5, 0.625), kRedRgba));
        EXPECT_TRUE(near(shown_at(0.02, 0.02), kBlack));
    }
    EXPECT_NE(out().find(", drawing at 640x480\nwindow: presenting through Vulkan swapchain\n"), std::string::npos)
        << out();
}

// The pads' read polls once a frame and the present after it takes that
// poll; the next present polls again, so the bindings screen and pause holds,
// which only present, see the keys and a closed window.
TEST_F(LiveWindow, ThePadsPollServesOnePresentOnly) {
    ASSERT_TRUE(open());
    live_->render(triangle_words());
    live_->poll_for_present();       // as the pads' read leaves it
    live_->window().input().quit();  // the window is gone since that poll
    EXPECT_TRUE(present());
    EXPECT_FALSE(live_->poll_pending());
    EXPECT_FALSE(present());
    EXPECT_FALSE(live_->window_alive());
}

TEST_F(LiveWindow, CpuDrawnFramebufferIsDecodedFromVideoMemory) {
    ASSERT_TRUE(open());
    reg(0x050) = kCpuPicture;
    u8* vram = system_.memory.video_ram.get();
    for (u32 i = 0; i < 640 * 480; ++i) {
        const u16 p = (i % 640) < 320 ? 0xF800 : 0x07E0;  // red left half, green right half
        vram[kCpuPicture + 2 * i] = static_cast<u8>(p);
        vram[kCpuPicture + 2 * i + 1] = static_cast<u8>(p >> 8);
    }
    ASSERT_TRUE(present());
    EXPECT_EQ(live_->counters().vram_frames, 1u);
    EXPECT_FALSE(T::present(*live_).showing_render);
    // Five and six bits widened by a shift: 31 is 248, 63 is 252.
    EXPECT_TRUE(near(shown_at(0.25, 0.5), 0xFF0000F8));
    EXPECT_TRUE(near(shown_at(0.75, 0.5), 0xFF00FC00));
    // A display that is off shows nothing new.
    reg(0x044) = 0;
    ASSERT_TRUE(present());
    EXPECT_EQ(live_->counters().presented, 1u);
}

TEST_F(LiveWindow, PartialRendersAreLoggedEightTimesAndNeverPreserveARebuiltTarget) {
    ASSERT_TRUE(open());
    reg(kRegFbXClip) = 0x013F0000;  // 320 wide
    reg(kRegFbYClip) = 0x01DF0000;
    // Each render finishes before the next, so a loaded machine's slow
    // rasteriser never makes the next one drop its frame.
    const auto render = [&] {
        live_->render(triangle_words());
        vkDeviceWaitIdle(live_->context().device);
    };
    render();  // nothing to keep yet
    render();
    live_->request_scale(2);
    live_->rebuild_render_target();
    render();  // the rebuilt target holds nothing
    for (int i = 0; i < 10; ++i) render();
    const std::string text = out();
    EXPECT_NE(text.find("partial framebuffer: frame 0 target 200000 clip 0,0 320x480 preserve no\n"
                        "partial framebuffer: frame 0 target 200000 clip 0,0 320x480 preserve yes\n"
                        "window: render target now 1280x960 (aspect 0.000)\n"
                        "partial framebuffer: frame 0 target 200000 clip 0,0 320x480 preserve no\n"
                        "partial framebuffer: frame 0 target 200000 clip 0,0 320x480 preserve yes\n"),
              std::string::npos)
        << text;
    std::size_t lines = 0;
    for (std::size_t at = text.find("partial framebuffer"); at != std::string::npos;
         at = text.find("partial framebuffer", at + 1))
        ++lines;
    EXPECT_EQ(lines, 8u);
    EXPECT_EQ(live_->counters().partial_renders, 13u);
    EXPECT_EQ(live_->counters().renders, 13u);
}

TEST_F(LiveWindow, RequestsThatChangeNothingDoNothing) {
    // A fixed --resolution: a new aspect or scale keeps the size.
    settings_.width = 800;
    settings_.height = 600;
    ASSERT_TRUE(live_->open(settings_));
    live_->request_aspect(1.5f);
    live_->request_scale(2);
    live_->rebuild_render_target();
    EXPECT_FLOAT_EQ(T::size(*live_).aspect, 1.5f);  // taken over, nothing rebuilt
    EXPECT_EQ(T::size(*live_).scale, 2u);
    live_->request_aspect(1.504f);  // less than 0.005 away
    live_->request_scale(0);
    live_->rebuild_render_target();
    EXPECT_FLOAT_EQ(T::size(*live_).aspect, 1.5f);
    EXPECT_EQ(T::target(*live_).width, 800u);
    EXPECT_FALSE(T::render(*live_).target_rebuilt);
    EXPECT_EQ(out().find("render target now"), std::string::npos) << out();
}

TEST_F(LiveWindow, AspectRequestRebuildsTheTarget) {
    ASSERT_TRUE(open());
    live_->render(triangle_words());
    live_->request_aspect(16.0f / 9.0f);
    ASSERT_TRUE(present());  // rebuilds first; the new target holds nothing yet
    EXPECT_EQ(T::target(*live_).width, 853u);
    EXPECT_NE(out().find("window: render target now 853x480 (aspect 1.778)\n"), std::string::npos) << out();
    EXPECT_FALSE(T::present(*live_).showing_render);  // the framebuffer in video memory instead
    EXPECT_EQ(live_->counters().vram_frames, 1u);
    live_->render(triangle_words());
    ASSERT_TRUE(present());
    EXPECT_TRUE(T::present(*live_).showing_render);
    EXPECT_EQ(T::present(*live_).shown.width, 853u);
}

// After a rewind's restore nothing from before it may reach a picture: the
// targets are new, and the shown render, the last present, the kept words,
// the lists and the in-between frame's work are all reset.
TEST_F(LiveWindow, RewindRebuildStartsTheTargetsAndListsAfresh) {
    settings_.interpolate = true;
    ASSERT_TRUE(open());
    live_->render(triangle_words());
    live_->render(triangle_words());  // the second has a previous list to blend with
    ASSERT_TRUE(present());
    ASSERT_TRUE(T::present(*live_).showing_render);
    ASSERT_FALSE(T::render(*live_).last_words.empty());
    ASSERT_NE(T::present(*live_).last_present, 0);
    ASSERT_FALSE(T::render(*live_).interpolator.previous.vertices.empty());
    live_->pacing().last_frame_cycles = 1234;
    live_->pacing().phase_aim = 5678;
    const u64 generation = live_->pacing().restore_generation;
    const u32 width = T::target(*live_).width, height = T::target(*live_).height;

    live_->rebuild_targets_after_rewind();
    EXPECT_EQ(T::target(*live_).width, width);
    EXPECT_EQ(T::target(*live_).height, height);
    EXPECT_FALSE(T::target(*live_).has_picture);
    EXPECT_EQ(T::blend_target(*live_).width, width);
    EXPECT_TRUE(T::render(*live_).target_rebuilt);
    EXPECT_TRUE(T::render(*live_).awaiting_full_display);
    EXPECT_FALSE(T::present(*live_).showing_render);
    EXPECT_EQ(T::present(*live_).last_present, 0);
    EXPECT_TRUE(T::render(*live_).last_words.empty());
    EXPECT_TRUE(T::render(*live_).list.vertices.empty());
    EXPECT_TRUE(T::render(*live_).interpolator.previous.vertices.empty());
    EXPECT_TRUE(T::render(*live_).blended_list.vertices.empty());
    EXPECT_TRUE(T::render(*live_).strip_pairs.empty());
    EXPECT_FALSE(T::render(*live_).have_previous);
    EXPECT_EQ(live_->pacing().last_frame_cycles, 0u);
    EXPECT_EQ(live_->pacing().phase_aim, 0);
    EXPECT_EQ(live_->pacing().restore_generation, generation + 1);
    // The run draws on into the new targets.
    live_->render(triangle_words());
    EXPECT_TRUE(T::target(*live_).has_picture);
}

// A target that cannot be made again stops the run (the exception ends the
// guest thread as a fault) rather than drawing into destroyed images. A
// size of 0 is what makes creation fail here.
TEST_F(LiveWindow, RewindRebuildFailuresStopTheRun) {
    struct Case {
        const char* what;
        void (*break_it)(Live&);
        const char* thrown;
        const char* printed;
    };
    const Case cases[] = {
        {"main target", [](Live& l) { T::target(l).width = 0; }, "rewind: cannot rebuild render targets",
         "rewind: render target: an offscreen target needs a non-empty size\n"},
        {"interpolation target", [](Live& l) { T::blend_target(l).height = 0; },
         "rewind: cannot rebuild interpolation target",
         "rewind: interpolation target: an offscreen target needs a non-empty size\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        settings_.interpolate = true;
        ASSERT_TRUE(open());
        live_->render(triangle_words());
        c.break_it(*live_);
        try {
            live_->rebuild_targets_after_rewind();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.thrown);
        }
        EXPECT_NE(err().find(c.printed), std::string::npos) << err();
    }
}

TEST_F(LiveWindow, RenderFailuresAreReportedOnce) {
    ASSERT_TRUE(open());
    T::target(*live_).destroy();  // every render now fails to find its target
    live_->render(triangle_words());
    live_->render(triangle_words());
    live_->render(triangle_words());
    EXPECT_EQ(live_->counters().renders, 0u);
    const std::string text = err();
    EXPECT_EQ(text.rfind("render target: ", 0), 0u) << text;
    EXPECT_EQ(text.find("render target: ", 1), std::string::npos) << text;
}

// The in-between frame is drawn into its own target and sampled by the
// presenter; the validation layer checks its layout. With the frame-rate
// text up it is drawn but never presented.
TEST_F(LiveWindow, InBetweenFramesArePresentedBeforeTheRealOne) {
    settings_.interpolate = true;
    settings_.read_back = false;  // direct present, as the entry sets it
    ASSERT_TRUE(open());
    EXPECT_FALSE(T::blend_target(*live_).readback);
    live_->render(triangle_words());
    live_->render(triangle_words(330, 60, 550, 420, 110, 420));
    EXPECT_EQ(live_->counters().blended_drawn, 1u);
    ASSERT_TRUE(present());
    EXPECT_EQ(live_->counters().blended_presented, 1u);
    EXPECT_EQ(live_->counters().presented, 1u);

    T::keys(*live_).fps_shown = true;
    live_->render(triangle_words(340, 60, 560, 420, 120, 420));
    EXPECT_EQ(live_->counters().blended_drawn, 2u);
    ASSERT_TRUE(present());
    EXPECT_EQ(live_->counters().blended_presented, 1u);
    EXPECT_EQ(live_->counters().presented, 2u);
    // The frame-rate box darkens the top left corner of the frame.
    const auto corner = shown_at(0.01, 0.015);
    EXPECT_TRUE(corner[0] < 0x40 && corner[1] < 0x40 && corner[2] < 0x40);
}

TEST_F(LiveWindow, InterpolateAutoStaysOffWithoutAFastDisplay) {
    settings_.interpolate = true;
    settings_.interpolate_auto = true;
    ASSERT_TRUE(open());
    EXPECT_FALSE(live_->interpolating());
    EXPECT_EQ(T::blend_target(*live_).width, 0u);
    const std::string text = out();
    EXPECT_NE(text.find("interpolation: display "), std::string::npos);
    EXPECT_NE(text.find(" Hz, off (60 Hz or unknown)\n"), std::string::npos) << text;
}

TEST_F(LiveWindow, ScreenshotsAndCapturesNameTheirFiles) {
    settings_.screenshot_frames = {1};
    ASSERT_TRUE(open());
    const auto dir = std::filesystem::temp_directory_path() / ("live-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    live_->render(triangle_words());
    ASSERT_TRUE(present());
    T::keys(*live_).screenshot_count = 1000;
    live_->screenshot();
    live_->capture_frame();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(std::filesystem::file_size(dir / "screenshot-000.ppm"), 15u + 640 * 480 * 3);
    EXPECT_EQ(std::filesystem::file_size(dir / "screenshot-1000.ppm"), 15u + 640 * 480 * 3);
    EXPECT_EQ(std::filesystem::file_size(dir / "capture-000.ta"), 40u * 4);
    const std::string text = out();
    EXPECT_NE(text.find("wrote screenshot-000.ppm: presented frame 1, guest frame 1\n"), std::string::npos);
    EXPECT_NE(text.find("wrote screenshot-1000.ppm: presented frame 1, guest frame 1\n"), std::string::npos);
    EXPECT_NE(text.find("captured capture-000.{ppm,ta,vram,vram.regs,txt} at guest frame 1\n"), std::string::npos);
    EXPECT_FALSE(live_->files_failed());
    std::filesystem::remove_all(dir);
}

// A screenshot or capture file that cannot be written says why, the
// confirmation is left out, and the run is told.
TEST_F(LiveWindow, ScreenshotsAndCapturesThatCannotBeWrittenAreNotConfirmed) {
    ASSERT_TRUE(open());
    const auto dir = std::filesystem::temp_directory_path() / ("live-full-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("/dev/full", dir / "screenshot-000.ppm");
    std::filesystem::create_symlink("/dev/full", dir / "capture-000.vram");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    live_->render(triangle_words());
    ASSERT_TRUE(present());
    live_->screenshot();
    live_->capture_frame();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(out().find("wrote screenshot-000.ppm"), std::string::npos) << out();
    EXPECT_EQ(out().find("captured capture-000"), std::string::npos) << out();
    EXPECT_NE(err().find("cannot write screenshot-000.ppm: No space left on device\n"), std::string::npos) << err();
    EXPECT_NE(err().find("cannot write capture-000.vram: No space left on device\n"), std::string::npos) << err();
    EXPECT_TRUE(live_->files_failed());
    // The other files of the capture are whole.
    EXPECT_EQ(std::filesystem::file_size(dir / "capture-000.ppm"), 15u + 640 * 480 * 3);
    std::filesystem::remove_all(dir);
}

TEST_F(LiveWindow, StatisticsBlockAtTheEnd) {
    ASSERT_TRUE(open());
    live_->render(triangle_words());
    ASSERT_TRUE(present());
    live_->print_statistics(out_);
    const std::string text = out();
    EXPECT_NE(text.find("window: 1 frames drawn (0 with a background plane), 1 presented (0 decoded from video "
                        "memory), 0 written back; textures 0 decoded, 0 failed, 0 overwritten by a render, 0 palette "
                        "changes\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("metrics: pipelines total 1 prewarmed 0 creation "), std::string::npos) << text;
    EXPECT_NE(text.find("window: last shown 640x480 RGB565 at 0x200000, stride +0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarl::host
