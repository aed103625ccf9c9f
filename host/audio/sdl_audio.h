// A small layer over SDL2's audio: a playback stream that queues 16-bit
// stereo frames and is drained by the device's callback, with a playback
// frequency ratio (above 1 consumes the queue faster). SDL2's own streams
// have no such ratio, so the queue and the resampling reader live here.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/types.h"

namespace quarl::host {

class SdlAudioStream {
public:
    // A stream without a device: frames queue until someone calls fill
    // (the device stream's callback, or a test).
    explicit SdlAudioStream(int rate);
    ~SdlAudioStream();
    SdlAudioStream(const SdlAudioStream&) = delete;
    SdlAudioStream& operator=(const SdlAudioStream&) = delete;

    // The default playback device at rate Hz, S16 little-endian, 2 channels,
    // opened paused; null with SDL's error text left in SDL.
    static std::unique_ptr<SdlAudioStream> open_default_device(int rate);
    // Starts the device; always works on SDL2 (kept as a result for callers).
    bool resume();

    void put(const s16* samples, std::size_t frames);
    int queued_bytes() const;  // 4 bytes per queued input frame
    void set_frequency_ratio(float ratio);
    float frequency_ratio() const;
    void clear();

    // Writes frames output frames, reading the queue at the frequency ratio
    // (linear interpolation, an exact copy at ratio 1), silence once it is empty.
    void fill(s16* out, std::size_t frames);

    int rate() const { return rate_; }

private:
    static void callback(void* self, u8* stream, int len);
    s16 sample_at(std::size_t frame, int channel) const;
    void drop_front(std::size_t frames);

    int rate_;
    u32 device_ = 0;
    mutable std::mutex mutex_;
    std::vector<s16> ring_;  // interleaved frames, capacity a power of two
    std::size_t head_ = 0;   // first queued frame
    std::size_t size_ = 0;   // queued frames
    double position_ = 0;    // read phase within the queue, in frames
    float ratio_ = 1.0f;
};

// SDL_InitSubSystem for audio; false with SDL's error text.
bool sdl_audio_init();
void sdl_audio_quit();
std::string sdl_error_text();
u64 sdl_ticks_ms();

}  // namespace quarl::host
