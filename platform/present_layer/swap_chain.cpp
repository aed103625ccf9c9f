/*
 * Queues the application's presents and shows them from a thread with a private X connection. The
 * calling side fills the current back buffer and presents it, which only changes FlipQueue state;
 * the thread later takes the entry due, copies its pixels to the window with the lock released,
 * then marks it shown. One mutex guards the queue, the buffers and the counters, and one condition
 * variable serves waiting presenters, a waiting resize and the thread. The description is checked
 * first, then open acquires everything and starts the thread last.
 */
#include "platform/present_layer/swap_chain.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/present_layer/compositor_clock.h"
#include "platform/present_layer/flip_queue.h"
#include "platform/present_layer/gpu_objects.h"

namespace quarl::platform::present {

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 kMinBuffers = 2;
constexpr u32 kMaxBuffers = 16;
constexpr u32 kMaxSyncInterval = 4;
// A present waits this long at most for a free buffer; past it the display
// side is taken to be stuck.
constexpr auto kPresentWaitLimit = std::chrono::milliseconds(1000);

class WindowSwapChain final : public SwapChain {
public:
    // The thread has to end before the GC, the connection and the event are released, since
    // show_loop uses all three. open can fail halfway, so each release tests its own member.
    ~WindowSwapChain() override {
        {
            // Setting stop_ under the lock keeps the change from falling between the thread's test
            // of it and its sleep, where the notify would be lost.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (gc_) XFreeGC(display_, gc_);
        if (display_) XCloseDisplay(display_);
        if (latency_event_ >= 0) ::close(latency_event_);
    }

    // The device must already be owned by a shared_ptr, or shared_from_this throws. A failure
    // simply returns: the destructor gives back what was acquired so far.
    Result open(gpu::GpuDevice& device, const NativeWindow& window, const SwapChainDesc& desc) {
        device_ = device.shared_from_this();
        flags_ = desc.flags;
        window_ = window.x_window;
        period_ns_ = refresh_period_ns(window.refresh_hz);
        // A connection of our own: the presenting thread is the only user, and
        // the toolkit's connection stays the toolkit's.
        display_ = XOpenDisplay(XDisplayString(static_cast<Display*>(window.x_display)));
        if (!display_) return kFail;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window_, &attributes)) return kInvalidArgument;
        // put sends four bytes per pixel using the window's own depth, because XPutImage needs the
        // image and window depths to match.
        if (attributes.depth != 24 && attributes.depth != 32) return kUnsupported;
        visual_ = attributes.visual;
        depth_ = attributes.depth;
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        if (!gc_) return kFail;
        if (flags_ & kSwapChainFrameLatencyWaitable) {
            // In semaphore mode each read takes one count, so a write of 3 lets three reads
            // through. Non-blocking keeps the presenting thread from stalling in write.
            latency_event_ = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE | EFD_NONBLOCK);
            if (latency_event_ < 0) return kFail;
        }
        const Result made = make_buffers(desc.buffer_count, desc.width, desc.height);
        if (failed(made)) return made;
        // The ticks start now; from here on they are the compositor's vertical
        // blanks.
        ticks_ = std::make_unique<RefreshTicks>(steady_clock_ns(), period_ns_);
        vblanks_ = std::make_unique<VblankPublisher>(ticks_->last(), period_ns_);
        // Started last, since show_loop reads the ticks, buffers and queue set up above.
        thread_ = std::thread([this] { show_loop(); });
        return kOk;
    }

    // The back buffer moves on with each present, so a texture fetched before it is no longer the
    // one to fill.
    Result get_buffer(u32 index, std::shared_ptr<Texture>* texture) override {
        if (index != 0 || !texture) return kInvalidArgument;
        std::lock_guard<std::mutex> lock(mutex_);
        *texture = buffers_[queue_.back_buffer()];
        return kOk;
    }

    Result present(u32 sync_interval, u32 flags) override {
        if (sync_interval > kMaxSyncInterval || (flags & ~kPresentAllowTearing)) return kInvalidArgument;
        // Interval 0 without this flag still waits for a refresh, where a newer interval-0 present
        // may replace it.
        const bool tearing = (flags & kPresentAllowTearing) != 0;
        if (tearing && (sync_interval != 0 || !(flags_ & kSwapChainAllowTearing))) return kInvalidArgument;
        std::unique_lock<std::mutex> lock(mutex_);
        if (lost_) return kDeviceHung;
        // With three buffers, one on screen and one queued, the third is the back buffer and none
        // is free, so the call sleeps until show_loop shows the queued one. When the limit runs
        // out, nothing has been queued.
        if (!changed_.wait_for(lock, kPresentWaitLimit, [&] { return lost_ || queue_.can_present(max_latency_); }) ||
            lost_) {
            return kDeviceHung;
        }
        queue_.present(sync_interval, tearing);
        lock.unlock();
        // This wakes show_loop, but its predicate holds only for a tearing present; others stay
        // queued until the next tick.
        changed_.notify_all();
        return kOk;
    }

    Result resize_buffers(u32 buffer_count, u32 width, u32 height, Format format, u32 flags) override {
        if (format != Format::Unknown && format != Format::B8G8R8A8Unorm) return kInvalidArgument;
        // The tearing choice is made at creation and cannot change.
        if ((flags & kSwapChainAllowTearing) != (flags_ & kSwapChainAllowTearing)) return kInvalidArgument;
        std::unique_lock<std::mutex> lock(mutex_);
        // Swapping buffers while put runs would change what the index in show_loop's entry refers
        // to, so the resize waits for the copy to end.
        changed_.wait(lock, [&] { return !putting_; });
        const u32 count = buffer_count == 0 ? queue_.buffer_count() : buffer_count;
        return make_buffers(count, width, height);
    }

    Result get_last_present_count(u32* count) override {
        if (!count) return kInvalidArgument;
        std::lock_guard<std::mutex> lock(mutex_);
        *count = queue_.last_present_count();
        return kOk;
    }

    Result get_frame_statistics(FrameStatistics* statistics) override {
        if (!statistics) return kInvalidArgument;
        std::lock_guard<std::mutex> lock(mutex_);
        u32 shown = 0;
        if (!queue_.statistics(&shown)) return kNoStatistics;
        statistics->present_count = shown;
        statistics->present_refresh_count = refreshes_;
        statistics->sync_refresh_count = refreshes_;
        return kOk;
    }

    Result set_maximum_frame_latency(u32 frames) override {
        if (frames < 1 || frames > kMaxBuffers) return kInvalidArgument;
        if (!(flags_ & kSwapChainFrameLatencyWaitable)) return kInvalidArgument;
        std::lock_guard<std::mutex> lock(mutex_);
        max_latency_ = frames;
        return kOk;
    }

    Waitable frame_latency_waitable() override {
        if (latency_event_ < 0) return -1;
        // The duplicate shares one counter with latency_event_, so a count read through either is
        // gone for both. It stays usable after the chain closes its own.
        return dup(latency_event_);
    }

private:
    std::shared_ptr<gpu::GpuDevice> device_;
    u32 flags_ = 0;
    Display* display_ = nullptr;
    Window window_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 24;
    GC gc_ = nullptr;
    int latency_event_ = -1;
    s64 period_ns_ = 0;
    std::unique_ptr<RefreshTicks> ticks_;  // the presenting thread's
    std::unique_ptr<VblankPublisher> vblanks_;

    std::mutex mutex_;
    std::condition_variable changed_;
    FlipQueue queue_;
    std::vector<std::shared_ptr<gpu::HostTexture>> buffers_;
    // Limits queued presents with or without the waitable, though only a chain made with the
    // waitable can change it.
    u32 max_latency_ = 3;
    u32 refreshes_ = 0;
    bool putting_ = false;  // the presenting thread reads a buffer unlocked
    bool stop_ = false;
    bool lost_ = false;
    std::thread thread_;

    // Under the lock, or before the thread starts.
    Result make_buffers(u32 count, u32 width, u32 height) {
        if (count < kMinBuffers || count > kMaxBuffers || width == 0 || height == 0 || width > 16384 ||
            height > 16384) {
            return kInvalidArgument;
        }
        // Built aside, so a failed allocation returns with the old buffers and queue untouched.
        std::vector<std::shared_ptr<gpu::HostTexture>> made;
        for (u32 i = 0; i < count; ++i) {
            made.push_back(gpu::HostTexture::create(device_, width, height));
            if (!made.back()) return kOutOfMemory;
        }
        // The queue hands out indices into buffers_, so both change under the same lock.
        buffers_ = std::move(made);
        queue_.reset(count);
        return kOk;
    }

    // Runs on the presenting thread without the lock. Rows are packed, so a width of 1920 gives a
    // stride of 7680 bytes.
    void put(const gpu::HostTexture& buffer) {
        const TextureDesc d = buffer.desc();
        XImage* image =
            XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                         static_cast<char*>(buffer.mapped), d.width, d.height, 32, static_cast<int>(d.width * 4));
        if (!image) return;
        XPutImage(display_, window_, gc_, image, 0, 0, 0, 0, d.width, d.height);
        image->data = nullptr;  // the buffer's memory is not Xlib's to free
        XDestroyImage(image);
        // Waits until the server has processed the image, so the present is not counted as shown
        // earlier.
        XSync(display_, False);
    }

    void signal_latency(u64 count) {
        if (latency_event_ < 0 || count == 0) return;
        const u64 value = count;
        [[maybe_unused]] const ssize_t n = write(latency_event_, &value, sizeof value);
    }

    void show_loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            const Clock::time_point next{std::chrono::nanoseconds(ticks_->next())};
            // Sleeps through ordinary presents. At 60 Hz ticks are about 16.7 ms apart, so a
            // tearing present made 5 ms after one goes out without the remaining 11.7 ms of
            // waiting.
            changed_.wait_until(lock, next, [&] { return stop_ || queue_.immediate_waiting(); });
            if (stop_) break;
            // One clock reading decides both whether the tick is due and where to advance it.
            const s64 now = steady_clock_ns();
            const bool refresh = now >= ticks_->next();
            if (refresh) {
                ++refreshes_;
                vblanks_->publish(ticks_->advance(now));
            }
            const u64 dropped_before = queue_.dropped_frames();
            const std::optional<FlipQueue::Entry> entry = queue_.take(refresh);
            if (!entry) continue;
            // putting_ holds off a resize during the unlocked copy, and this reference keeps the
            // texture alive.
            std::shared_ptr<gpu::HostTexture> buffer = buffers_[entry->buffer];
            putting_ = true;
            lock.unlock();
            put(*buffer);
            lock.lock();
            putting_ = false;
            queue_.shown(*entry);
            // Each present that left the queue gives back one count, shown or dropped. Three
            // waiting interval-0 presents at a refresh become two dropped and one shown, so 3 is
            // written.
            signal_latency(queue_.dropped_frames() - dropped_before + 1);
            // Presenters may now find a free buffer, and a resize may find putting_ cleared.
            changed_.notify_all();
        }
    }
};

}  // namespace

// Outputs are left untouched on failure, and a size that is not positive is reported as 0.
bool window_client_size(const NativeWindow& window, u32* width, u32* height) {
    if (!window) return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(static_cast<Display*>(window.x_display), window.x_window, &attributes)) return false;
    *width = attributes.width > 0 ? static_cast<u32>(attributes.width) : 0;
    *height = attributes.height > 0 ? static_cast<u32>(attributes.height) : 0;
    return true;
}

// Ignores -1, so the result of frame_latency_waitable can be passed on unchecked.
void close_waitable(Waitable waitable) {
    if (waitable >= 0) ::close(waitable);
}

Result make_window_swap_chain(gpu::GpuDevice& device, const NativeWindow& window, const SwapChainDesc& desc,
                              std::shared_ptr<SwapChain>* swap_chain) {
    if (!window) return kInvalidArgument;
    // Turns down what open would otherwise ignore, such as stereo or multisampling, before
    // anything is acquired. Other usage bits may accompany the required one. Size and buffer count
    // are checked later, in make_buffers.
    if (desc.format != Format::B8G8R8A8Unorm || desc.stereo || desc.sample_count != 1 ||
        desc.swap_effect != SwapEffect::FlipDiscard || desc.scaling != Scaling::Unscaled ||
        desc.alpha_mode != AlphaMode::Ignore || !(desc.buffer_usage & kUsageRenderTargetOutput) ||
        (desc.flags & ~(kSwapChainFrameLatencyWaitable | kSwapChainAllowTearing))) {
        return kInvalidArgument;
    }
    auto made = std::make_shared<WindowSwapChain>();
    const Result opened = made->open(device, window, desc);
    // The caller's pointer is written only on success; here the half-opened chain is destroyed on
    // return.
    if (failed(opened)) return opened;
    *swap_chain = std::move(made);
    return kOk;
}

}  // namespace quarl::platform::present
