// Plays the guest's 44.1 kHz stereo samples through the default playback
// device. Samples are gathered into blocks of 512 frames; once per block the
// device queue is measured, the playback ratio is nudged (at most +-0.5 %)
// towards a target depth, and whole blocks are dropped when the queue runs
// far ahead, since a windowed run is paced by the display, not the sound card.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/audio/sdl_audio.h"
#include "platform/env/switches.h"
#include "platform/error.h"
#include "runtime/types.h"

namespace quarl::host {

// Set (any value) to print a line on standard error at every dropped block.
inline constexpr const char* kAudioTraceEnv = env::info(env::Switch::audio_trace).name;

struct AudioOutput {
    static constexpr std::size_t kBlockFrames = 512;

    AudioOutput() = default;
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // The default playback device's stream at rate Hz.
    Expected<void> open(int rate);
    void push(s16 left, s16 right);
    void flush();
    void clear();
    u32 queued_frames() const;
    // "audio: N samples played in ..." (the end-of-run line).
    std::string summary() const;

    u32 max_queued = 8192;
    u32 target_queued = 3072;
    float gain = 0.005f;
    bool rate_control = true;
    u64 frames = 0;
    u64 dropped = 0;
    u64 blocks = 0;
    u64 underruns = 0;
    float ratio = 1.0f;
    std::unique_ptr<SdlAudioStream> stream;
    std::vector<s16> block;
    s32 rate = 44100;

private:
    void finish_block();
    void close();
    bool audio_initialised_ = false;
};

}  // namespace quarl::host
