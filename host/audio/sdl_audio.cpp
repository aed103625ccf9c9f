/*
 * Queues stereo frames from the emulator in a ring and lets SDL's audio thread pull them out at an
 * adjustable speed. put appends at the tail, while callback runs on SDL's thread and calls fill,
 * which reads from the head, interpolates between frames and drops what it has consumed. The mutex
 * guards the ring, its head and size, the read phase and the ratio, so both threads see them
 * change together. A stream works without a device too, but then nothing drains it until fill is
 * called directly.
 */
#include "host/audio/sdl_audio.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quarl::host {

namespace {

// The ALSA library prints its own lines to standard error when no device
// answers (eight of them for a machine without a sound card), before SDL
// hands us one error text of its own. While SDL probes, those lines go
// nowhere; the caller reports the failure once. The library is the one SDL
// loads itself (same soname, so the same copy), and it stays loaded.
class QuietAlsaProbe {
public:
    QuietAlsaProbe() {
        if (set_handler()) set_handler()(&ignore);
    }
    ~QuietAlsaProbe() {
        if (set_handler()) set_handler()(nullptr);  // the library's own printer again
    }
    QuietAlsaProbe(const QuietAlsaProbe&) = delete;
    QuietAlsaProbe& operator=(const QuietAlsaProbe&) = delete;

private:
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);

    static void ignore(const char*, int, const char*, int, const char*, ...) {}

    static SetHandler set_handler() {
        // Looked up once and kept. If the library or the symbol is absent the pointer is null, and
        // both the constructor and the destructor then do nothing.
        static const SetHandler found = [] {
            void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
            return library ? reinterpret_cast<SetHandler>(dlsym(library, "snd_lib_error_set_handler")) : nullptr;
        }();
        return found;
    }
};

}  // namespace

// The ring starts with room for 16384 frames of two samples. The frame capacity has to stay a
// power of two, because indices wrap with a mask instead of a division.
SdlAudioStream::SdlAudioStream(int rate) : rate_(rate), ring_(2 * 16384) {}

SdlAudioStream::~SdlAudioStream() {
    // Closing waits for a running callback, so nothing reads the queue after this.
    if (device_) SDL_CloseAudioDevice(device_);
}

std::unique_ptr<SdlAudioStream> SdlAudioStream::open_default_device(int rate) {
    // SDL keeps the raw pointer as userdata, so the stream lives on the heap, where handing over
    // the unique_ptr does not move it. On failure device_ is still 0 and the destructor closes
    // nothing.
    auto stream = std::make_unique<SdlAudioStream>(rate);
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = 512;
    want.callback = &SdlAudioStream::callback;
    want.userdata = stream.get();
    SDL_AudioSpec have{};
    const QuietAlsaProbe quiet;
    // No allowed changes: SDL converts to whatever the device really takes.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id == 0) return nullptr;
    stream->device_ = id;
    return stream;
}

bool SdlAudioStream::resume() {
    if (device_) SDL_PauseAudioDevice(device_, 0);
    return true;
}

void SdlAudioStream::callback(void* self, u8* stream, int len) {
    auto* s = static_cast<SdlAudioStream*>(self);
    const std::size_t frames = static_cast<std::size_t>(len > 0 ? len : 0) / 4;
    // Samples pass through an aligned local buffer of 512 frames, as SDL hands over plain bytes. A
    // request for 1200 frames runs as 512, 512 and 176.
    s16 buffer[1024];
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = std::min<std::size_t>(frames - done, 512);
        s->fill(buffer, n);
        std::memcpy(stream + done * 4, buffer, n * 4);
        done += n;
    }
    if (len > 0 && static_cast<std::size_t>(len) > frames * 4)
        std::memset(stream + frames * 4, 0, static_cast<std::size_t>(len) - frames * 4);
}

void SdlAudioStream::put(const s16* samples, std::size_t frames) {
    std::lock_guard lock(mutex_);
    const std::size_t capacity = ring_.size() / 2;
    // A full queue grows instead of losing frames: 16000 queued plus 512 new exceeds 16384, so the
    // capacity doubles to 32768. Frames are copied out in queue order to start at index 0, because
    // the old wrapped positions mean nothing under the new mask.
    if (size_ + frames > capacity) {
        std::size_t grown = capacity;
        while (grown < size_ + frames) grown *= 2;
        std::vector<s16> ring(grown * 2);
        for (std::size_t i = 0; i < size_; ++i) {
            const std::size_t from = (head_ + i) & (capacity - 1);
            ring[2 * i] = ring_[2 * from];
            ring[2 * i + 1] = ring_[2 * from + 1];
        }
        ring_ = std::move(ring);
        head_ = 0;
    }
    const std::size_t mask = ring_.size() / 2 - 1;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t to = (head_ + size_ + i) & mask;
        ring_[2 * to] = samples[2 * i];
        ring_[2 * to + 1] = samples[2 * i + 1];
    }
    size_ += frames;
}

int SdlAudioStream::queued_bytes() const {
    std::lock_guard lock(mutex_);
    // The cap keeps the product within int: 0x1FFFFFFF * 4 is 0x7FFFFFFC.
    return static_cast<int>(std::min<std::size_t>(size_, 0x1FFFFFFF) * 4);
}

// A ratio outside the accepted range, or NaN, leaves the previous one in force.
void SdlAudioStream::set_frequency_ratio(float ratio) {
    std::lock_guard lock(mutex_);
    // SDL3 takes ratios between 0.01 and 100.
    if (ratio >= 0.01f && ratio <= 100.0f) ratio_ = ratio;
}

float SdlAudioStream::frequency_ratio() const {
    std::lock_guard lock(mutex_);
    return ratio_;
}

void SdlAudioStream::clear() {
    std::lock_guard lock(mutex_);
    head_ = 0;
    size_ = 0;
    position_ = 0;
}

// Takes no lock, since fill already holds the mutex and it is not recursive. The frame number
// counts from the head, not from the start of the ring.
s16 SdlAudioStream::sample_at(std::size_t frame, int channel) const {
    const std::size_t mask = ring_.size() / 2 - 1;
    return ring_[2 * ((head_ + frame) & mask) + static_cast<std::size_t>(channel)];
}

void SdlAudioStream::drop_front(std::size_t frames) {
    frames = std::min(frames, size_);
    head_ = (head_ + frames) & (ring_.size() / 2 - 1);
    size_ -= frames;
}

void SdlAudioStream::fill(s16* out, std::size_t frames) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (; n < frames; ++n) {
        const std::size_t i = static_cast<std::size_t>(position_);
        const double frac = position_ - static_cast<double>(i);
        // A fractional position needs the following frame as well. With two frames at ratio 1.5,
        // the first output copies frame 0, then position 1.5 would need frame 2 and the loop
        // stops. Frame 0 is dropped, and frame 1 stays queued with phase 0.5 until put supplies
        // its neighbour.
        if (i >= size_ || (frac != 0 && i + 1 >= size_)) break;
        for (int c = 0; c < 2; ++c) {
            const s16 a = sample_at(i, c);
            if (frac == 0) {
                out[2 * n + static_cast<std::size_t>(c)] = a;
            } else {
                const double b = sample_at(i + 1, c);
                const long v = std::lround(a + (b - a) * frac);
                out[2 * n + static_cast<std::size_t>(c)] = static_cast<s16>(std::clamp<long>(v, -32768, 32767));
            }
        }
        position_ += ratio_;
    }
    if (n < frames) std::memset(out + 2 * n, 0, (frames - n) * 4);
    // A high ratio can step past the end: two frames at ratio 4 leave the position at 4, so no
    // more than the queued two are dropped.
    const std::size_t whole = std::min(static_cast<std::size_t>(position_), size_);
    drop_front(whole);
    position_ -= static_cast<double>(whole);
    if (size_ == 0) position_ = 0;  // an empty queue starts the next data afresh
}

bool sdl_audio_init() {
    const QuietAlsaProbe quiet;
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}
void sdl_audio_quit() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }
std::string sdl_error_text() { return SDL_GetError(); }
u64 sdl_ticks_ms() { return SDL_GetTicks64(); }

}  // namespace quarl::host
