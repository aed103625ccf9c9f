// The windowed run's pure rules: render size, clip and register values,
// rebuild requests, file names, the PPM writer and the capture text.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cfenv>
#include <csignal>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/live/live_float_mode.h"
#include "host/live/live_rules.h"

namespace quarl::host {
namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails the comparison.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(LiveRules, RenderSize) {
    struct Case {
        u32 scale, supersample;
        float aspect;
        u32 rw, rh;
        RenderSize want;
    };
    // The height is 480 times the scale, and a positive aspect sets the width: 480 * 16 / 9 is
    // 853.33, cut to 853. Supersampling multiplies last, also for a given resolution, so 1000x700
    // at 2 becomes 2000x1400.
    const Case cases[] = {
        {1, 1, 0.0f, 0, 0, {640, 480}},
        {1, 1, 16.0f / 9.0f, 0, 0, {853, 480}},
        {2, 1, 0.0f, 0, 0, {1280, 960}},
        {1, 2, 16.0f / 9.0f, 0, 0, {1706, 960}},  // widened per scale step, then doubled
        {3, 1, -1.0f, 0, 0, {1920, 1440}},        // no aspect below 0
        {4, 2, 0.0f, 1000, 700, {2000, 1400}},    // --resolution wins over the scale
        {1, 1, 0.0f, 1000, 0, {640, 480}},        // a half-given resolution does not count
        {1, 1, 4.0f / 3.0f, 0, 0, {640, 480}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render_size(c.scale, c.supersample, c.aspect, c.rw, c.rh), c.want)
            << c.scale << " " << c.supersample << " " << c.aspect << " " << c.rw << "x" << c.rh;
}

TEST(LiveRules, ClipFromRegisters) {
    struct Case {
        u32 x_clip, y_clip;
        ClipRect want;
        bool partial;
    };
    // Each register holds the start in its low half and the last pixel included in its high half:
    // 0x013F0000 is 0 to 319, a width of 320. Both registers zero mean the whole picture, but a
    // single zero is taken literally, as pixel 0 to 0, which gives a height of 1.
    const Case cases[] = {
        {0, 0, {0, 0, 640, 480}, false},
        {0x027F0000, 0x01DF0000, {0, 0, 640, 480}, false},
        {0x027F0280, 0x01DF0000, {640, 0, 0, 480}, true},  // start at the right edge: no width
        {0x013F0000, 0x00EF0000, {0, 0, 320, 240}, true},
        {0x07FF0010, 0x03FF0020, {16, 32, 624, 448}, true},  // ends clamp to the picture
        {0x00100020, 0x01DF0000, {32, 0, 0, 480}, true},     // end before start
        {0x027F0000, 0, {0, 0, 640, 1}, true},               // only one register zero
    };
    for (const Case& c : cases) {
        const ClipRect r = clip_from_registers(c.x_clip, c.y_clip);
        EXPECT_EQ(r, c.want) << std::hex << c.x_clip << " " << c.y_clip;
        // A clip is partial when it does not cover the full 640x480, and an empty one counts as
        // partial too.
        EXPECT_EQ(r.partial(), c.partial) << std::hex << c.x_clip << " " << c.y_clip;
    }
}

TEST(LiveRules, RenderValuesFromRegisters) {
    std::vector<u32> regs(2048, 0);
    // Register offsets are in bytes while the array holds 32-bit words, hence the shift by 2.
    auto set = [&](u32 offset, u32 value) { regs[offset >> 2] = value; };
    set(kRegPtAlphaRef, 0x1FF);    // only the low byte counts
    set(kRegFpuShadScale, 0x180);  // 0x80 / 256
    set(kRegIspFeedCfg, 1);        // presort mode
    RegisterRenderValues v = render_values_from_registers(regs.data());
    // 0x1FF keeps 0xFF, and 255 / 255 is 1.0.
    EXPECT_FLOAT_EQ(v.alpha_ref, 1.0f);
    EXPECT_FLOAT_EQ(v.shadow_scale, 0.5f);
    EXPECT_FALSE(v.sort_translucent);
    set(kRegFpuParamCfg, 1u << 21);  // region header type 2 sorts anyway
    EXPECT_TRUE(render_values_from_registers(regs.data()).sort_translucent);
    set(kRegFpuParamCfg, 0);
    set(kRegIspFeedCfg, 0);
    // With both registers back at zero the sort is on, so it takes the presort bit to turn it off.
    EXPECT_TRUE(render_values_from_registers(regs.data()).sort_translucent);
    // The stride is the low five bits times 32. 0x13F also has bits 5 and 8 set, which must not
    // count: 31 * 32 is 992.
    EXPECT_EQ(texture_stride(0x0000013F), 31u * 32);
}

TEST(LiveRules, RebuildRequest) {
    struct Case {
        float requested_aspect, aspect;
        u32 requested_scale, scale;
        bool aspect_change, scale_change;
    };
    // A requested value of 0, or a negative aspect, asks for nothing. Otherwise a change needs a
    // scale that differs or an aspect at least 0.005 away, so 1.7777 against 1.7760 does not cause
    // a rebuild.
    const Case cases[] = {
        {0.0f, 1.3333f, 0, 1, false, false},   {1.7777f, 1.7760f, 0, 1, false, false},  // less than 0.005 apart
        {1.7777f, 1.3333f, 0, 1, true, false}, {-1.0f, 1.3333f, 0, 1, false, false},   {0.0f, 0.0f, 2, 1, false, true},
        {0.0f, 0.0f, 1, 1, false, false},      {1.8f, 1.3333f, 3, 1, true, true},
    };
    for (const Case& c : cases) {
        const RebuildRequest r = rebuild_request(c.requested_aspect, c.aspect, c.requested_scale, c.scale);
        EXPECT_EQ(r.aspect_change, c.aspect_change) << c.requested_aspect << " vs " << c.aspect;
        EXPECT_EQ(r.scale_change, c.scale_change) << c.requested_scale << " vs " << c.scale;
    }
}

TEST(LiveRules, NumberedNames) {
    EXPECT_EQ(numbered_name("screenshot-%03u.ppm", 0), "screenshot-000.ppm");
    // Three digits are a minimum width, so number 1000 grows the name instead of being cut.
    EXPECT_EQ(numbered_name("screenshot-%03u.ppm", 1000), "screenshot-1000.ppm");
    EXPECT_EQ(numbered_name("screenshot-%03u-interp.ppm", 7), "screenshot-007-interp.ppm");
    EXPECT_EQ(numbered_name("capture-%03u", 42), "capture-042");
}

// Gives each test an empty folder named after the process and removes it with its contents
// afterwards.
class LivePpm : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("live_ppm_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(LivePpm, RgbaPixelsLoseTheirAlpha) {
    // Red is the lowest byte, then green, then blue, and the top byte is alpha: 0x12563412 is
    // written as 12 34 56. The differing alphas must leave no trace in the file.
    const u32 pixels[6] = {0xFF0000FF, 0x8000FF00, 0x00FF0000, 0xFFFFFFFF, 0x00000000, 0x12563412};
    const auto path = (dir / "a.ppm").string();
    ASSERT_TRUE(write_rgba_ppm(path, pixels, 6, 3, 2));
    // The length 18 is given because the pixel bytes contain zeros, at which a plain C string
    // would end.
    const std::string want =
        std::string("P6\n3 2\n255\n") +
        std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF\x00\x00\x00\x12\x34\x56", 18);
    EXPECT_EQ(read_all(path), want);
}

TEST_F(LivePpm, TooFewPixelsWriteNothing) {
    const u32 pixels[4] = {};
    const auto path = (dir / "short.ppm").string();
    // A 3x2 picture needs 6 pixels, or 18 bytes when packed, so 4 pixels and 17 bytes are both
    // refused before a file is made.
    EXPECT_FALSE(write_rgba_ppm(path, pixels, 4, 3, 2));
    EXPECT_FALSE(write_rgba_ppm(path, nullptr, 100, 3, 2));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(write_rgb_ppm(path, std::vector<u8>(17), 3, 2));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Four pixels are enough for 2x2, so here it is the missing folder that makes the write fail.
    EXPECT_FALSE(write_rgba_ppm((dir / "no" / "such.ppm").string(), pixels, 4, 2, 2));
}

// A picture that cannot be written whole says why on err and leaves no
// file cut short behind; a device is left as it is.
TEST_F(LivePpm, PicturesThatCannotBeWrittenSayWhy) {
    // Written out, this is 64 * 64 * 3 = 12288 bytes plus the header, well over the 4096 that the
    // limited case allows.
    const std::vector<u32> pixels(64 * 64, 0xFF102030);
    // The device opens normally but fails each write for lack of space, which tests an error after
    // opening. The link must survive the clean-up of partial files.
    std::filesystem::create_symlink("/dev/full", dir / "full.ppm");
    struct Case {
        const char* name;
        std::string path;
        long room;  // bytes a file may hold; 0: no limit
        std::string said;
        bool stays;
    } cases[] = {
        {"full device", (dir / "full.ppm").string(), 0,
         "cannot write " + (dir / "full.ppm").string() + ": No space left on device\n", true},
        {"no folder", (dir / "no" / "such.ppm").string(), 0,
         "cannot write " + (dir / "no" / "such.ppm").string() + ": No such file or directory\n", false},
        {"cut short", (dir / "cut.ppm").string(), 4096,
         "cannot write " + (dir / "cut.ppm").string() + ": File too large; the partial file was removed\n", false},
        {"no picture", (dir / "none.ppm").string(), 0,
         "cannot write " + (dir / "none.ppm").string() + ": there is no picture to write yet\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child, so that the size limit binds nothing else.
        FILE* err = std::tmpfile();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.room) {
                // Passing the size limit raises SIGXFSZ, which kills the process by default. When
                // it is ignored, the write fails with an error that can be reported.
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{static_cast<rlim_t>(c.room), static_cast<rlim_t>(c.room)};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            // Ten pixels for a 64x64 picture stand for a frame that does not exist yet.
            const bool wrote = std::string(c.name) == "no picture"
                                   ? write_rgba_ppm(c.path, pixels.data(), 10, 64, 64, err)
                                   : write_rgba_ppm(c.path, pixels.data(), pixels.size(), 64, 64, err);
            // _exit does not flush stdio, so the message would be lost without this. It also skips
            // the exit handlers that the child inherited from the test program.
            std::fflush(err);
            ::_exit(wrote ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child exits with 0 when the write failed, which is the expected result here. A crash
        // or a signal fails this check as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The file position is shared with the child and stands after its message.
        std::rewind(err);
        std::string said;
        for (int ch; (ch = std::fgetc(err)) != EOF;) said.push_back(static_cast<char>(ch));
        std::fclose(err);
        EXPECT_EQ(said, c.said);
        // symlink_status looks at the link itself. Following it would test the device, which
        // exists whether or not the link was removed.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(c.path)), c.stays);
    }
}

// Packed bytes go out unchanged after the header, with no reordering as for 32-bit pixels.
TEST_F(LivePpm, PackedRgbAsReceived) {
    std::vector<u8> rgb = {1, 2, 3, 4, 5, 6};
    const auto path = (dir / "rgb.ppm").string();
    ASSERT_TRUE(write_rgb_ppm(path, rgb, 2, 1));
    EXPECT_EQ(read_all(path), std::string("P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06"));
}

TEST(LiveRules, CaptureSummaryLines) {
    CaptureSummary s;
    s.guest_frame = 301;
    s.presented = 290;
    s.renders = 280;
    s.backgrounds = 3;
    s.written_back = 0;
    s.textures_created = 12;
    s.textures_failed = 1;
    s.textures_invalidated = 4;
    s.display = "640x480 RGB565 at 0x200000, stride +0 (display on)";
    s.parameter_words = 0;
    EXPECT_EQ(capture_summary_text(s),
              "guest frame 301, presented frame 290\n"
              "renders 280, backgrounds 3, written back 0\n"
              "textures: 12 decoded, 1 failed, 4 overwritten\n"
              "display: 640x480 RGB565 at 0x200000, stride +0 (display on)\n"
              "source: video memory\n"
              "parameter words: 0\n");
    // This flag alone switches the source line from video memory to the renderer.
    s.from_renderer = true;
    s.parameter_words = 4096;
    const std::string text = capture_summary_text(s);
    EXPECT_NE(text.find("source: the renderer\nparameter words: 4096\n"), std::string::npos);
}

// The guest's reset mode (toward zero, flush-to-zero on) must not reach the
// windowed run's own arithmetic and texts, and comes back afterwards.
TEST(LiveRules, HostFloatModeInsideAndTheGuestsAfter) {
    const auto text = [](float v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", v);
        return std::string(buf);
    };
    // Volatile keeps the compiler from doing the division in advance, so it runs under the
    // rounding mode set below.
    volatile float sixteen = 16.0f, nine = 9.0f;
    std::fesetround(FE_TOWARDZERO);
    // Bit 15 of the SSE control register flushes tiny results to zero, and bit 6 treats tiny
    // inputs as zero.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    // 16 / 9 is 1.7777..., which toward zero prints as 1.777 and to nearest as 1.778. This first
    // shows that the mode really affects the text.
    EXPECT_EQ(text(sixteen / nine), "1.777");
    {
        // The object's lifetime is the scope of the host's mode: the constructor sets it and the
        // destructor at the brace brings the guest's back.
        const HostFloatMode host;
        EXPECT_EQ(std::fegetround(), FE_TONEAREST);
        EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
        EXPECT_EQ(text(sixteen / nine), "1.778");
        EXPECT_EQ(render_size(1, 1, sixteen / nine, 0, 0), (RenderSize{853, 480}));
    }
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    // Both modes belong to the thread and would otherwise carry over into the tests that run after
    // this one.
    std::fesetround(FE_TONEAREST);
    _mm_setcsr(_mm_getcsr() & ~0x8040u);
}

}  // namespace
}  // namespace quarl::host
