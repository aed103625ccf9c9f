// The window's second presentation path: a flip-model swap chain of the
// presentation layer owns the window, and two textures shared with Vulkan
// take the place of the swapchain images. Vulkan renders the presentation
// pass into shared image 0 or 1 (the frame in flight) and hands it over
// through the image's keyed mutex; present copies it into the swap chain's
// back buffer and presents.
//
// In the adaptive mode a frame is skipped, not queued, when `depth` + 1 or
// more presents already wait; `depth` moves between `min_depth` and 3, up
// after two skips within 30 s and down one step when the back-off time has
// passed. Timing and queue statistics are printed at destruction.
//
// Hand-over per frame: the Vulkan submit acquires image i with key 0 and
// releases it with key 1 once its work is done; present acquires with 1,
// copies and releases with 0. A read-back acquires and releases with 0.
//
// Threads: created and destroyed on the main thread while no game thread
// runs; resize and present on the game thread.
#pragma once

#include <vulkan/vulkan.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/present_layer/device.h"
#include "platform/present_layer/factory.h"
#include "platform/present_layer/swap_chain.h"
#include "render/vk/context.h"
#include "runtime/types.h"

namespace quarl::render::vk {

namespace present = quarl::platform::present;

// The keyed-mutex acquire and release that go with one queue submission.
struct KeyedMutexRecord {
    present::KeyedMutex* keyed_mutex = nullptr;
    VkDeviceMemory memory = VK_NULL_HANDLE;  // the shared image's memory
    u64 acquire_key = 0;
    u64 release_key = 0;
    u32 timeout_ms = 0;
};

// vkQueueSubmit between the record's acquire and release (a plain submit
// without a record). The acquire waits on the CPU; an acquire that does not
// come in time submits nothing and gives VK_TIMEOUT. The release takes
// effect when `fence` signals, or, without a fence, after the queue is idle.
VkResult submit_with_keyed_mutex(VkDevice device, VkQueue queue, const VkSubmitInfo& submit, VkFence fence,
                                 const KeyedMutexRecord* record);

class DxgiPresenter {
public:
    struct SharedImage {
        std::shared_ptr<present::Texture> texture;
        std::shared_ptr<present::KeyedMutex> keyed_mutex;
        present::SharedHandle handle;
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };

    struct Timing {
        double sum = 0.0;
        double max = 0.0;
        u64 count = 0;
        void add(double ms);
    };

    struct State {
        Context* context = nullptr;
        present::NativeWindow hwnd;
        std::shared_ptr<present::Device> device;
        std::shared_ptr<present::DeviceContext> device_context;
        std::shared_ptr<present::SwapChain> swap_chain;
        present::Waitable latency_waitable = -1;  // nothing waits on it
        u32 swap_chain_flags = 0;
        bool tearing = false;
        std::string adapter_name;
        present::Result (*get_handle_properties)(const present::SharedHandle&, u32*) = nullptr;
        std::vector<SharedImage> shared;
        u64 vulkan_acquire_key = 0;
        u64 vulkan_release_key = 1;
        u32 timeout_ms = 1000;
        KeyedMutexRecord present_records[2];
        KeyedMutexRecord readback_records[2];
        Timing acquire_sync_ms;
        Timing copy_ms;
        Timing present_ms;  // its count is the number of presents
        u64 skipped = 0;
        s32 depth = 1;
        s32 min_depth = 1;
        std::deque<s64> skip_times;
        s64 next_shallow_ns = 0;
        s64 last_shallow_ns = 0;
        s64 backoff_s = 10;
        u64 deepened = 0;
        double seconds_deeper = 0.0;
        s32 max_depth = 1;
        s64 last_present_ns = 0;
        u64 pending_counts[5] = {};  // 0, 1, 2, 3 or more, unknown
        // Steady-clock nanoseconds; replaceable so the queue rules can be run
        // against a scripted clock.
        std::function<s64()> clock;
    };

    std::unique_ptr<State> state;
    std::vector<VkImage> images;  // the shared images in index order

    DxgiPresenter();
    DxgiPresenter(const DxgiPresenter&) = delete;
    DxgiPresenter& operator=(const DxgiPresenter&) = delete;
    // Prints the report, then releases everything.
    ~DxgiPresenter();

    // Refused when the path cannot be used.
    static Expected<std::unique_ptr<DxgiPresenter>> create(Context& context, const present::NativeWindow& window);
    // (Re)sizes the swap chain and (re)makes both shared images.
    bool resize(u32 width, u32 height, std::string* error);
    void release_shared_images();
    // mode 0 adaptive (vsync with the queue limit), 1 latest (no vsync),
    // 2 immediate (no vsync, tearing when allowed).
    bool present(u32 index, u32 mode);
    // The records of shared image 0 or 1; null for other indices.
    const KeyedMutexRecord* keyed_mutex_info(u32 index) const;
    const KeyedMutexRecord* readback_mutex_info(u32 index) const;
    // `depth`, or 0 for a null presenter.
    static s32 queue_depth(const DxgiPresenter* presenter);
    std::string describe() const;
    // The statistics line printed at destruction; empty before any present.
    std::string report() const;
};

namespace detail {

// QUARL_DXGI_MIN_DEPTH's value as the lower bound of the queue depth:
// decimal (atoi), clamped to 1..3; 0 when unset.
s32 dxgi_min_depth(const char* text);
// UTF-16 to UTF-8, cut before the character that would pass `max_bytes`.
std::string utf8_from_utf16(const std::u16string& text, size_t max_bytes);

}  // namespace detail

}  // namespace quarl::render::vk
