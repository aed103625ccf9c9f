/*
 * Checks audio output by pushing stereo frames one at a time and looking at what reaches the
 * stream behind it. Pushed samples gather into blocks of 512 frames; a full block adjusts the
 * playback ratio from the queue depth, then is queued or dropped, and a flush hands over a partial
 * one. Most tests attach a stream with no device, so the depth changes only when the test pushes,
 * fills or clears. The fixture tests at the end open SDL's disk and dummy drivers through
 * environment variables, which must be set before the output is opened.
 */
#include "host/audio/audio_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

namespace quarl::host {
namespace {

// A stream without a device holding q queued frames, so each finished block
// sees exactly that depth.
void attach_stream(AudioOutput& out, u32 queued) {
    out.stream = std::make_unique<SdlAudioStream>(44100);
    // Two samples make one frame, so the vector is twice the depth; the value 7 only has to be
    // something other than silence.
    std::vector<s16> frames(2 * std::size_t{queued}, 7);
    out.stream->put(frames.data(), queued);
}

// The right channel is the negated left one, so swapped channels or a slip by one sample show up
// in a comparison.
void push_frames(AudioOutput& out, std::size_t n, s16 base = 0) {
    for (std::size_t i = 0; i < n; ++i)
        out.push(static_cast<s16>(base + i), static_cast<s16>(-static_cast<s16>(base + i)));
}

TEST(AudioOutput, RateControlDropAndUnderrunPerBlock) {
    struct Case {
        u32 queued;
        float start_ratio;
        u64 blocks_before;
        float ratio;
        // A dropped block adds its 512 frames to dropped and nothing to blocks, so the two fields
        // use different units.
        u64 blocks, dropped, underruns;
    };
    // The expected ratios follow 1 + 0.005 * (queued - 3072) / 3072, held between 0.995 and 1.005.
    // For 3300 queued that is 1 + 0.005 * 228 / 3072 = 1.000371. The rows with 20000 and 8193 show
    // that the ratio moves even when the block itself is dropped.
    const Case cases[] = {
        {6144, 1.0f, 0, 1.005f, 1, 0, 0},  // twice the target: the largest ratio
        {20000, 1.0f, 0, 1.005f, 0, 512, 0},
        {0, 1.0f, 0, 0.995f, 1, 0, 0},  // empty, but the first block never counts an underrun
        {0, 1.0f, 3, 0.995f, 4, 0, 1},
        {3072, 1.0f, 0, 1.0f, 1, 0, 0},
        {3100, 1.0f, 0, 1.0f, 1, 0, 0},  // r = 1.0000456: too small a move
        {3300, 1.0f, 0, 1.000371f, 1, 0, 0},
        {3072, 1.003f, 0, 1.0f, 1, 0, 0},  // a move back to 1 is applied too
        {8192, 1.0f, 0, 1.005f, 1, 0, 0},  // exactly the limit still plays
        {8193, 1.0f, 0, 1.005f, 0, 512, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.queued << " from " << c.start_ratio);
        AudioOutput out;
        attach_stream(out, c.queued);
        out.ratio = c.start_ratio;
        // The ratio is held both in the output and in its stream, so a case that starts away from
        // 1 has to set both.
        out.stream->set_frequency_ratio(c.start_ratio);
        out.blocks = c.blocks_before;
        push_frames(out, 511);
        EXPECT_EQ(out.blocks, c.blocks_before);  // nothing happens before the 512th frame
        EXPECT_EQ(out.queued_frames(), c.queued);
        push_frames(out, 1);
        EXPECT_NEAR(out.ratio, c.ratio, 1e-6);
        EXPECT_EQ(out.stream->frequency_ratio(), out.ratio);
        EXPECT_EQ(out.blocks, c.blocks);
        EXPECT_EQ(out.dropped, c.dropped);
        EXPECT_EQ(out.underruns, c.underruns);
        EXPECT_EQ(out.frames, 512u);
        EXPECT_TRUE(out.block.empty());
        EXPECT_EQ(out.queued_frames(), c.queued + (c.dropped ? 0 : 512));
    }

    // Rate control off leaves the ratio alone; the drop trace names the depth.
    AudioOutput out;
    // 9000 is above the default limit of 8192, so the next full block is dropped.
    attach_stream(out, 9000);
    out.rate_control = false;
    setenv(kAudioTraceEnv, "1", 1);
    testing::internal::CaptureStderr();
    push_frames(out, 512);
    const std::string trace = testing::internal::GetCapturedStderr();
    unsetenv(kAudioTraceEnv);
    EXPECT_EQ(out.ratio, 1.0f);
    EXPECT_EQ(out.dropped, 512u);
    EXPECT_NE(trace.find("audio: drop at "), std::string::npos) << trace;
    EXPECT_NE(trace.find(" ms, 9000 queued\n"), std::string::npos) << trace;
    // The queue still holds 9000 frames, so this block is dropped too; the empty output shows that
    // the switch is looked up again and not remembered from the first drop.
    testing::internal::CaptureStderr();
    push_frames(out, 512);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no trace without the switch
}

TEST(AudioOutput, SamplesArriveInOrderAcrossBlocksFlushAndClear) {
    AudioOutput out;
    attach_stream(out, 0);
    out.rate_control = false;
    // Starting at 1000 keeps these samples distinct from the later run that starts at 1, so a
    // leftover would be noticed in the playback check.
    push_frames(out, 256, 1000);
    out.clear();  // the half block is forgotten
    EXPECT_EQ(out.frames, 256u);
    EXPECT_EQ(out.queued_frames(), 0u);
    push_frames(out, 1200, 1);
    // 1200 frames make two full blocks, 1024 frames, and leave 176 waiting for the flush.
    EXPECT_EQ(out.blocks, 2u);
    EXPECT_EQ(out.queued_frames(), 1024u);
    out.flush();
    EXPECT_EQ(out.blocks, 3u);
    EXPECT_EQ(out.queued_frames(), 1200u);
    out.flush();  // nothing left to hand over
    EXPECT_EQ(out.blocks, 3u);

    // The buffer asks for 100 frames more than are queued and is prefilled with 99, so the zeros
    // checked at the end must have been written by fill.
    std::vector<s16> played(2 * 1300, 99);
    out.stream->fill(played.data(), 1300);
    for (std::size_t i = 0; i < 1200; ++i) {
        ASSERT_EQ(played[2 * i], static_cast<s16>(1 + i)) << i;
        ASSERT_EQ(played[2 * i + 1], static_cast<s16>(-static_cast<s16>(1 + i))) << i;
    }
    for (std::size_t i = 2400; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << i;  // silence once empty
    EXPECT_EQ(out.queued_frames(), 0u);

    out.ratio = 1.004f;
    out.stream->set_frequency_ratio(1.004f);
    out.clear();
    EXPECT_EQ(out.ratio, 1.0f);
    EXPECT_EQ(out.stream->frequency_ratio(), 1.0f);
}

TEST(AudioOutput, WithoutStreamNothingHappens) {
    AudioOutput out;
    push_frames(out, 2000);
    out.flush();
    out.clear();
    EXPECT_EQ(out.frames, 0u);
    EXPECT_EQ(out.blocks, 0u);
    EXPECT_EQ(out.queued_frames(), 0u);
}

TEST(AudioOutput, SummaryLine) {
    AudioOutput out;
    attach_stream(out, 100);
    out.frames = 44100;
    out.blocks = 86;
    out.dropped = 512;
    out.underruns = 2;
    // The summary rounds to four decimals, so 1.000371 prints as 1.0004.
    out.ratio = 1.000371f;
    EXPECT_EQ(out.summary(),
              "audio: 44100 samples played in 86 blocks, 512 dropped, 2 underruns, 100 still queued, playback ratio "
              "1.0004\n");
}

TEST(SdlAudioStream, ReaderFollowsTheRatio) {
    SdlAudioStream s(44100);
    std::vector<s16> ramp(2 * 10000);
    for (std::size_t i = 0; i < 10000; ++i) {
        ramp[2 * i] = static_cast<s16>(i);
        ramp[2 * i + 1] = static_cast<s16>(-static_cast<int>(i));
    }
    s.put(ramp.data(), 10000);
    s.set_frequency_ratio(1.005f);
    std::vector<s16> out(2 * 1000);
    s.fill(out.data(), 1000);
    // 1,000 output frames consume 1,005 input frames; a ramp interpolates to itself.
    EXPECT_NEAR(s.queued_bytes() / 4, 10000 - 1005, 1);
    for (std::size_t n = 0; n < 1000; ++n) {
        const double want = static_cast<double>(n) * static_cast<double>(1.005f);
        ASSERT_NEAR(out[2 * n], want, 1.0) << n;
        ASSERT_NEAR(out[2 * n + 1], -want, 1.0) << n;
    }
    // Loud samples stay in range while interpolating.
    SdlAudioStream loud(44100);
    // Three frames that swing between the extremes, opposite in each channel. At ratio 0.5 the
    // outputs fall on input positions 0, 0.5, 1 and 1.5, so got[2] is the left midpoint and got[4]
    // the second input frame.
    const s16 edge[] = {32767, -32768, -32768, 32767, 32767, -32768};
    loud.put(edge, 3);
    loud.set_frequency_ratio(0.5f);
    s16 got[8];
    loud.fill(got, 4);
    EXPECT_EQ(got[0], 32767);
    EXPECT_NEAR(got[2], 0, 1);  // half way between the extremes
    EXPECT_EQ(got[4], -32768);
    // An out-of-range ratio is refused, as SDL refuses it.
    loud.set_frequency_ratio(0.0f);
    EXPECT_EQ(loud.frequency_ratio(), 0.5f);
}

TEST(SdlAudioStream, QueueGrowsWithoutLosingFrames) {
    SdlAudioStream s(44100);
    std::vector<s16> in(2 * 50000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<s16>(i * 7);
    s.put(in.data(), 1000);
    std::vector<s16> out(2 * 50000);
    s.fill(out.data(), 600);  // the head moves, then the ring must grow around it
    s.put(in.data() + 2000, 49000);
    // 1000 put less 600 read leaves 400, and 49000 more make 49400 frames of 4 bytes each.
    EXPECT_EQ(s.queued_bytes(), 49400 * 4);
    s.fill(out.data() + 1200, 49400);
    EXPECT_EQ(out, in);
}

class AudioDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from writing to one file.
        file = std::filesystem::temp_directory_path() / ("quarl_audio_" + std::to_string(getpid()) + ".raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        std::filesystem::remove(file);
    }
    std::filesystem::path file;
};

// Through SDL's disk driver the played bytes are exactly the pushed ones.
TEST_F(AudioDevice, DiskDriverPlaysPushedSamplesExactly) {
    constexpr std::size_t kFrames = 9000;  // about 0.2 s
    std::vector<s16> pattern(2 * kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        pattern[2 * i] = static_cast<s16>(1 + (i * 37) % 30000);
        pattern[2 * i + 1] = static_cast<s16>(-1 - static_cast<s16>((i * 91) % 30000));
    }
    {
        auto out = std::make_unique<AudioOutput>();
        const auto opened = out->open(44100);
        ASSERT_TRUE(opened) << opened.error().message;
        ASSERT_TRUE(out->stream);
        out->rate_control = false;
        // The loop pushes far faster than the device plays, and 9000 frames would pass the default
        // limit, so the limit is raised to avoid drops.
        out->max_queued = 1u << 20;
        for (std::size_t i = 0; i < kFrames; ++i) out->push(pattern[2 * i], pattern[2 * i + 1]);
        out->flush();
        EXPECT_EQ(out->frames, kFrames);
        // Rounded up: 17 full blocks hold 8704 frames and the flush sends the other 296 as the
        // 18th.
        EXPECT_EQ(out->blocks, (kFrames + 511) / 512);
        // The deadline turns a device that never drains into a failed check instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out->queued_frames() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(out->queued_frames(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last buffer reaches the file
    }
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<s16> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    // Silence may come before the first block arrives; the pattern has no zero sample.
    std::size_t start = 0;
    while (start < played.size() && played[start] == 0) ++start;
    // More samples than the pattern are allowed, since silence may follow it; fewer must stop
    // here, because std::equal below does not check the end of played.
    ASSERT_GE(played.size() - start, pattern.size());
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), played.begin() + static_cast<std::ptrdiff_t>(start)));
}

TEST_F(AudioDevice, OpenFailureLeavesNoStream) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    AudioOutput out;
    const auto refused = out.open(44100);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(out.stream);
    // Only the prefix is compared, as the rest of the message is SDL's own text.
    EXPECT_EQ(refused.error().message.rfind("SDL_InitSubSystem(audio): ", 0), 0u) << refused.error().message;
    push_frames(out, 600);
    EXPECT_EQ(out.frames, 0u);

    setenv("SDL_AUDIODRIVER", "dummy", 1);
    AudioOutput ok;
    const auto opened = ok.open(44100);
    EXPECT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(ok.stream);
    EXPECT_EQ(ok.rate, 44100);
    // 1024 samples are one whole block of 512 stereo frames.
    EXPECT_GE(ok.block.capacity(), 1024u);
}

}  // namespace
}  // namespace quarl::host
