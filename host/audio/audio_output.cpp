/*
 * Plays 16-bit stereo samples through an SDL stream, collecting them into blocks and steering the
 * playback speed by how much is queued. open() has to succeed first, since push() ignores samples
 * while there is no stream. Each full block goes to finish_block(), which measures the queue,
 * adjusts the ratio and then queues or drops the block. flush() sends a partly filled block, while
 * clear() discards what is waiting.
 */
#include "host/audio/audio_output.h"

#include <cmath>
#include <cstdlib>

namespace quarl::host {

AudioOutput::~AudioOutput() { close(); }

// The stream goes before the subsystem it runs on. The flag pairs each quit with one successful
// init, so a repeated close() does not quit twice.
void AudioOutput::close() {
    stream.reset();
    if (audio_initialised_) {
        sdl_audio_quit();
        audio_initialised_ = false;
    }
}

Expected<void> AudioOutput::open(int sample_rate) {
    close();
    rate = sample_rate;
    if (!sdl_audio_init()) return Error{"SDL_InitSubSystem(audio): " + sdl_error_text()};
    audio_initialised_ = true;
    stream = SdlAudioStream::open_default_device(rate);
    if (!stream) return Error{"SDL_OpenAudioDeviceStream: " + sdl_error_text()};
    if (!stream->resume()) {
        // The error text is copied before the reset, whose own SDL calls could replace it.
        Error failed{"SDL_ResumeAudioStreamDevice: " + sdl_error_text()};
        stream.reset();
        return failed;
    }
    block.reserve(2 * kBlockFrames);
    return {};
}

void AudioOutput::push(s16 left, s16 right) {
    if (!stream) return;
    block.push_back(left);
    block.push_back(right);
    ++frames;
    if (block.size() == 2 * kBlockFrames) finish_block();
}

void AudioOutput::finish_block() {
    const int bytes = stream->queued_bytes();
    // A frame is two 16-bit samples, 4 bytes. A negative count is taken as an empty queue.
    const u32 q = bytes > 0 ? static_cast<u32>(bytes) / 4 : 0;
    // The queue is naturally empty before the first block, so that does not count.
    if (q == 0 && blocks > 0) ++underruns;
    if (rate_control && target_queued > 0) {
        const float target = static_cast<float>(target_queued);
        // With gain 0.005 and target 2000, 3000 queued frames give 0.005 * 1000 / 2000 = 0.0025, a
        // ratio of 1.0025 that drains the queue slightly faster.
        float d = gain * (static_cast<float>(q) - target) / target;
        d = d < -gain ? -gain : d > gain ? gain : d;
        const float r = 1.0f + d;
        // Compares with the last ratio sent, so small changes are skipped but a slow drift still
        // gets through once it adds up.
        if (std::fabs(r - ratio) > 0.0002f) {
            stream->set_frequency_ratio(r);
            ratio = r;
        }
    }
    // Dropping the whole block bounds the delay. A queue of exactly max_queued still accepts one.
    if (q > max_queued) {
        if (env::flag<env::Switch::audio_trace>())
            std::fprintf(stderr, "audio: drop at %llu ms, %u queued\n", static_cast<unsigned long long>(sdl_ticks_ms()),
                         q);
        dropped += kBlockFrames;
    } else {
        stream->put(block.data(), kBlockFrames);
        ++blocks;
    }
    block.clear();
}

void AudioOutput::flush() {
    if (!stream || block.empty()) return;
    // push() adds samples in pairs, so the size is even and half of it is the frame count.
    stream->put(block.data(), block.size() / 2);
    ++blocks;
    block.clear();
}

void AudioOutput::clear() {
    block.clear();
    ratio = 1.0f;
    if (stream) {
        stream->clear();
        stream->set_frequency_ratio(1.0f);
    }
}

u32 AudioOutput::queued_frames() const {
    if (!stream) return 0;
    const int bytes = stream->queued_bytes();
    return bytes > 0 ? static_cast<u32>(bytes) / 4 : 0;
}

std::string AudioOutput::summary() const {
    char line[256];
    std::snprintf(line, sizeof line,
                  "audio: %llu samples played in %llu blocks, %llu dropped, %llu underruns, %u still queued, "
                  "playback ratio %.4f\n",
                  static_cast<unsigned long long>(frames), static_cast<unsigned long long>(blocks),
                  static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(underruns), queued_frames(),
                  static_cast<double>(ratio));
    return line;
}

}  // namespace quarl::host
