// A flip-model swap chain on a native window. The application copies into
// buffer 0 (always the current back buffer) and presents; the display side
// shows one waiting present per refresh (FlipQueue), and the present counts
// tell how many presents still wait.
//
// On this platform the window is an X11 window: a presenting thread with its
// own display connection ticks at the display's refresh rate (60 Hz when it
// is unknown) and puts the frame due into the window.
#pragma once

#include <memory>

#include "platform/present_layer/device.h"

namespace quarl::platform::present {

struct NativeWindow {
    void* x_display = nullptr;  // the toolkit's connection, for the display name
    unsigned long x_window = 0;
    float refresh_hz = 0.0f;  // 0: unknown
    explicit operator bool() const { return x_display != nullptr && x_window != 0; }
};

// The window's inner size in pixels, read through the toolkit's connection
// (call on the thread that owns it); false when it cannot be read.
bool window_client_size(const NativeWindow& window, u32* width, u32* height);

enum class SwapEffect : u32 { FlipDiscard = 4 };
enum class Scaling : u32 { Unscaled = 1 };  // the buffer at the top left, unstretched
enum class AlphaMode : u32 { Ignore = 3 };

inline constexpr u32 kUsageRenderTargetOutput = 0x20;
inline constexpr u32 kSwapChainFrameLatencyWaitable = 0x40;
inline constexpr u32 kSwapChainAllowTearing = 0x800;
inline constexpr u32 kPresentAllowTearing = 0x200;
inline constexpr u32 kNoWindowChanges = 0x1;
inline constexpr u32 kNoAltEnter = 0x2;

struct SwapChainDesc {
    u32 width = 0;
    u32 height = 0;
    Format format = Format::Unknown;
    bool stereo = false;
    u32 sample_count = 1;
    u32 buffer_usage = 0;
    u32 buffer_count = 0;  // 2..16
    Scaling scaling = Scaling::Unscaled;
    SwapEffect swap_effect = SwapEffect::FlipDiscard;
    AlphaMode alpha_mode = AlphaMode::Ignore;
    u32 flags = 0;
};

struct FrameStatistics {
    u32 present_count = 0;  // the present on screen
    u32 present_refresh_count = 0;
    u32 sync_refresh_count = 0;
};

// A waitable object: an event descriptor that gets one count each time a
// present leaves the queue (the application may queue another).
using Waitable = int;
void close_waitable(Waitable waitable);

class SwapChain {
public:
    virtual ~SwapChain() = default;
    // Buffer 0 is the back buffer; other indices give kInvalidArgument.
    virtual Result get_buffer(u32 index, std::shared_ptr<Texture>* texture) = 0;
    // Sync interval 0..4; kPresentAllowTearing needs interval 0 and a chain
    // made with kSwapChainAllowTearing. Waits while no buffer is free or the
    // frame latency is reached.
    virtual Result present(u32 sync_interval, u32 flags) = 0;
    // 0 keeps the count; Format::Unknown keeps the format. Drops waiting
    // presents.
    virtual Result resize_buffers(u32 buffer_count, u32 width, u32 height, Format format, u32 flags) = 0;
    virtual Result get_last_present_count(u32* count) = 0;
    // kNoStatistics until a present was shown.
    virtual Result get_frame_statistics(FrameStatistics* statistics) = 0;
    virtual Result set_maximum_frame_latency(u32 frames) = 0;
    // The frame-latency waitable (when made with kSwapChainFrameLatencyWaitable),
    // a new descriptor that the caller closes; -1 otherwise.
    virtual Waitable frame_latency_waitable() = 0;
};

}  // namespace quarl::platform::present
