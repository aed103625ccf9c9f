/*
 * Bridges Vulkan rendering to a DXGI swap chain through two shared textures. create finds the
 * D3D11 adapter that matches the Vulkan device and builds the swap chain; resize must then succeed
 * before present has an image to show. For each frame submit_with_keyed_mutex takes a record from
 * the presenter, and the key it releases with is the one present waits for, so the keyed mutex
 * alone orders the two APIs. State holds all that the calls share: the images, their records, the
 * queue depth with its back-off, and the statistics that report turns into text.
 */
#include "render/vk/dxgi_presenter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/env/switches.h"

namespace quarl::render::vk {

namespace {

// Two skips count together only when they are at most this far apart.
constexpr s64 kSkipWindowNs = 30'000'000'000;
// A deepening that comes more than this long after the last step down starts again with the 10 s
// back-off.
constexpr s64 kBackoffResetNs = 120'000'000'000;
// Each deepening doubles the back-off for the next one up to this cap: 10, 20, 40, 80, 160, then
// 240 s.
constexpr s64 kMaxBackoffS = 240;
constexpr s32 kMaxDepth = 3;
constexpr u32 kSwapChainBuffers = 5;
// At the greatest depth, 3, the adaptive mode still presents with 3 pending, which makes 4 waiting
// and stays below this limit.
constexpr u32 kMaxFrameLatency = 5;

s64 steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string vk_failure(const char* what, VkResult r) {
    return present::failure_text(what, static_cast<present::Result>(r));
}

}  // namespace

namespace detail {

// Only a null text gives 0. Text that atoi cannot read counts as 0 and is clamped up, so "abc" and
// "0" both give 1, while "9" gives 3.
s32 dxgi_min_depth(const char* text) {
    if (!text) return 0;
    return std::clamp(std::atoi(text), 1, kMaxDepth);
}

// Decodes one code point per step, then encodes it into 1 to 4 bytes. A character is appended
// whole or not at all, so the result stays valid UTF-8 at any limit.
std::string utf8_from_utf16(const std::u16string& text, size_t max_bytes) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        u32 c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Each half of the pair carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600, which is encoded below as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        char bytes[4];
        size_t n = 0;
        if (c < 0x80) {
            bytes[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (c >> 6));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (c >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | (c >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        // Stops at the first character that does not fit, even if a shorter one after it would.
        if (out.size() + n > max_bytes) break;
        out.append(bytes, n);
    }
    return out;
}

}  // namespace detail

VkResult submit_with_keyed_mutex(VkDevice device, VkQueue queue, const VkSubmitInfo& submit, VkFence fence,
                                 const KeyedMutexRecord* record) {
    // Without a mutex the submit is not ordered against the presenter at all, as for a target that
    // is not shared.
    if (!record || !record->keyed_mutex) return vkQueueSubmit(queue, 1, &submit, fence);
    present::KeyedMutex& mutex = *record->keyed_mutex;
    // Compared with kOk and not tested for failure, because DXGI reports a keyed-mutex time-out as
    // a status that is not an error code. The mutex is not held on this path, so nothing is
    // released.
    if (mutex.acquire_sync(record->acquire_key, record->timeout_ms) != present::kOk) return VK_TIMEOUT;
    const VkResult result = vkQueueSubmit(queue, 1, &submit, fence);
    if (result != VK_SUCCESS) {
        // Nothing was rendered: hand the image on as it came.
        mutex.release_sync(record->acquire_key);
        return result;
    }
    // With no fence there is nothing to tell when this submit is done, so the whole queue is
    // drained before the other side may read the image.
    if (fence == VK_NULL_HANDLE) {
        vkQueueWaitIdle(queue);
        mutex.release_sync(record->release_key);
        return result;
    }
    // The callback copies the device and fence handles, so the fence must still exist, and must
    // not have been reset, whenever the wait runs. It reports false when the time runs out or the
    // wait fails.
    mutex.release_after(record->release_key, [device, fence](u32 timeout_ms) {
        // All bits set means wait without limit and must not be multiplied; otherwise milliseconds
        // become nanoseconds, so 1000 gives 1,000,000,000. Widening to 64 bits first keeps the
        // product from overflowing.
        const u64 ns = timeout_ms == 0xFFFFFFFFu ? UINT64_MAX : u64{timeout_ms} * 1'000'000;
        return vkWaitForFences(device, 1, &fence, VK_TRUE, ns) == VK_SUCCESS;
    });
    return result;
}

void DxgiPresenter::Timing::add(double ms) {
    sum += ms;
    max = std::max(max, ms);
    ++count;
}

DxgiPresenter::DxgiPresenter() : state(std::make_unique<State>()) { state->clock = steady_ns; }

// Also runs when create gives up halfway, so the device context may be null here; the report is
// then empty because nothing was presented. The GPU must be finished with the shared images before
// this, since they are destroyed without a wait.
DxgiPresenter::~DxgiPresenter() {
    if (!state) return;
    const std::string line = report();
    if (!line.empty()) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    release_shared_images();
    present::close_waitable(state->latency_waitable);
    state->latency_waitable = -1;
    if (state->device_context) {
        // Drops the context's bindings and pushes out its queued work before the swap chain goes,
        // since D3D11 puts off the destruction of objects that are still bound or in use.
        state->device_context->clear_state();
        state->device_context->flush();
    }
    state->swap_chain.reset();
    state->device_context.reset();
    state->device.reset();
}

// Each failure returns an Error and lets the half-built presenter clean up after itself. The
// context is kept as a plain pointer and must outlive the presenter. No shared images exist yet on
// return.
Expected<std::unique_ptr<DxgiPresenter>> DxgiPresenter::create(Context& context, const present::NativeWindow& window) {
    if (!context.dxgi_interop) return Error{"the Vulkan device lacks VK_KHR_external_memory_fd"};
    auto presenter = std::make_unique<DxgiPresenter>();
    State& s = *presenter->state;
    s.context = &context;
    s.hwnd = window;
    // The handle's memory types come with the handle itself on this platform.
    s.get_handle_properties = present::shared_handle_properties;

    VkPhysicalDeviceIDProperties id{};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The ID properties are filled in by the same query because they hang on its pNext chain.
    props.pNext = &id;
    vkGetPhysicalDeviceProperties2(context.physical_device, &props);
    present::Luid luid;
    // The LUID names the adapter on both sides. D3D11 has to run on the same GPU as Vulkan, or the
    // shared textures could not be imported.
    if (!present::luid_of(id, &luid)) return Error{"the Vulkan device has no LUID"};

    std::shared_ptr<present::Factory> factory;
    present::Result r = present::create_factory(0, &factory);
    if (present::failed(r)) return Error{present::failure_text("CreateDXGIFactory2", r)};
    std::shared_ptr<present::Adapter> adapter;
    r = factory->enum_adapter_by_luid(luid, &adapter);
    if (present::failed(r)) return Error{present::failure_text("EnumAdapterByLuid", r)};
    present::AdapterDesc desc;
    // The name only serves describe, so a failure here is not fatal and leaves it empty.
    if (!present::failed(adapter->get_desc(&desc))) s.adapter_name = detail::utf8_from_utf16(desc.description, 127);

    const present::FeatureLevel levels[] = {present::FeatureLevel::Level11_1, present::FeatureLevel::Level11_0};
    // D3D11 demands the Unknown driver type when an adapter is passed in explicitly.
    r = present::create_device(adapter.get(), present::DriverType::Unknown, present::kCreateBgraSupport, levels, 2,
                               &s.device, &s.device_context);
    if (present::failed(r)) return Error{present::failure_text("D3D11CreateDevice", r)};

    bool tearing = false;
    if (!present::failed(factory->check_feature_support(present::Feature::PresentAllowTearing, &tearing)) && tearing) {
        s.tearing = true;
    }
    // Kept in the state because resize has to pass the same flags again; DXGI does not let
    // ResizeBuffers add or remove the tearing or waitable flag.
    s.swap_chain_flags = present::kSwapChainFrameLatencyWaitable | (s.tearing ? present::kSwapChainAllowTearing : 0);

    u32 width = 0, height = 0;
    present::window_client_size(window, &width, &height);
    present::SwapChainDesc chain;
    // A window without a client area gives 0, which is raised to 1 in both directions.
    chain.width = std::max<u32>(width, 1);
    chain.height = std::max<u32>(height, 1);
    chain.format = present::Format::B8G8R8A8Unorm;
    chain.stereo = false;
    chain.sample_count = 1;
    chain.buffer_usage = present::kUsageRenderTargetOutput;
    chain.buffer_count = kSwapChainBuffers;
    chain.scaling = present::Scaling::Unscaled;
    chain.swap_effect = present::SwapEffect::FlipDiscard;
    chain.alpha_mode = present::AlphaMode::Ignore;
    chain.flags = s.swap_chain_flags;
    r = factory->create_swap_chain_for_window(*s.device, window, chain, &s.swap_chain);
    if (present::failed(r)) return Error{present::failure_text("CreateSwapChainForHwnd", r)};
    // DXGI's own Alt+Enter switch is turned off, as HostInput::poll handles that key pair through
    // its fullscreen callback. DXGI wants this call after the swap chain has been made for the
    // window.
    factory->make_window_association(window, present::kNoWindowChanges | present::kNoAltEnter);

    s.swap_chain->set_maximum_frame_latency(kMaxFrameLatency);
    s.latency_waitable = s.swap_chain->frame_latency_waitable();

    if (const char* text = env::text<env::Switch::dxgi_min_depth>()) {
        // The setting is both the start and the floor: with 2 the queue begins at 2 and never
        // steps down to 1. Unset leaves both at 1.
        s.depth = s.min_depth = detail::dxgi_min_depth(text);
    }
    return presenter;
}

// The old images are destroyed first, so Vulkan work that uses them must have finished. On failure
// it sets the error text and returns false; what was made so far stays in the state until the next
// release_shared_images.
bool DxgiPresenter::resize(u32 width, u32 height, std::string* error) {
    State& s = *state;
    release_shared_images();
    // ResizeBuffers fails while anything still refers to a back buffer, so bindings are cleared
    // and the pending work is flushed first.
    s.device_context->clear_state();
    s.device_context->flush();
    // A count of 0 and the Unknown format keep the buffer count and format chosen in create.
    present::Result r = s.swap_chain->resize_buffers(0, width, height, present::Format::Unknown, s.swap_chain_flags);
    if (present::failed(r)) {
        *error = present::failure_text("ResizeBuffers", r);
        return false;
    }
    VkDevice device = s.context->device;
    for (u32 i = 0; i < 2; ++i) {
        // The entry joins the vector before it is filled, so release_shared_images finds whatever
        // was made when a later step fails.
        s.shared.emplace_back();
        SharedImage& shared = s.shared.back();
        present::TextureDesc desc;
        desc.width = width;
        desc.height = height;
        desc.mip_levels = 1;
        desc.array_size = 1;
        desc.format = present::Format::B8G8R8A8Unorm;
        desc.sample_count = 1;
        desc.usage = present::Usage::Default;
        desc.bind_flags = present::kBindShaderResource | present::kBindRenderTarget;
        // The keyed mutex provides the hand-over, and the NT-style handle is what
        // create_shared_handle exports.
        desc.misc_flags = present::kMiscSharedNtHandle | present::kMiscSharedKeyedMutex;
        r = s.device->create_texture_2d(desc, &shared.texture);
        if (present::failed(r)) {
            *error = present::failure_text("CreateTexture2D (shared)", r);
            return false;
        }
        r = shared.texture->query_keyed_mutex(&shared.keyed_mutex);
        if (!present::failed(r)) {
            r = shared.texture->create_shared_handle(present::kSharedRead | present::kSharedWrite, &shared.handle);
        }
        if (present::failed(r)) {
            *error = present::failure_text("CreateSharedHandle", r);
            return false;
        }

        // Described as the layer describes it, so the memory needs agree.
        const present::SharedImageInfo info(width, height);
        const VkResult made = vkCreateImage(device, &info.image, nullptr, &shared.image);
        if (made != VK_SUCCESS) {
            shared.image = VK_NULL_HANDLE;
            *error = vk_failure("vkCreateImage (shared)", made);
            return false;
        }
        u32 handle_bits = 0;
        r = s.get_handle_properties(shared.handle, &handle_bits);
        if (present::failed(r)) {
            *error = present::failure_text("shared handle properties", r);
            return false;
        }
        VkMemoryRequirements needs{};
        vkGetImageMemoryRequirements(device, shared.image, &needs);
        // A type must suit both the exported handle and the image: handle bits 0b0110 and image
        // bits 0b0011 leave only type 1.
        const u32 allowed = handle_bits & needs.memoryTypeBits;
        int type = find_memory_type(s.context->physical_device, allowed, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        // Device-local memory is preferred, but any type both sides accept will do.
        if (type < 0) type = find_memory_type(s.context->physical_device, allowed, 0);
        if (type < 0) {
            *error = "no memory type can import the shared texture";
            return false;
        }
        // The import takes over the descriptor it is given; the texture's own
        // handle stays open until the image is released.
        const int fd = shared.handle.size >= needs.size ? dup(shared.handle.fd) : -1;
        // Ties the allocation to this one image, as the import of a texture made by another API
        // commonly requires.
        VkMemoryDedicatedAllocateInfo dedicated{};
        dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
        dedicated.image = shared.image;
        VkImportMemoryFdInfoKHR import{};
        import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
        import.pNext = &dedicated;
        import.handleType = present::kSharedHandleType;
        import.fd = fd;
        VkMemoryAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        alloc.pNext = &import;
        // The size is that of the exported texture, not the image's own need; a texture smaller
        // than the need was already turned into fd -1 above.
        alloc.allocationSize = shared.handle.size;
        alloc.memoryTypeIndex = static_cast<u32>(type);
        if (fd < 0 || vkAllocateMemory(device, &alloc, nullptr, &shared.memory) != VK_SUCCESS) {
            // Vulkan owns the duplicate only after a successful import, so a failed one leaves it
            // to be closed here.
            if (fd >= 0) close(fd);
            shared.memory = VK_NULL_HANDLE;
            *error = "importing the shared texture into Vulkan";
            return false;
        }
        if (vkBindImageMemory(device, shared.image, shared.memory, 0) != VK_SUCCESS) {
            *error = "importing the shared texture into Vulkan";
            return false;
        }
        KeyedMutexRecord record;
        record.keyed_mutex = shared.keyed_mutex.get();
        record.memory = shared.memory;
        record.acquire_key = s.vulkan_acquire_key;
        record.release_key = s.vulkan_release_key;
        record.timeout_ms = s.timeout_ms;
        s.present_records[i] = record;
        // The present record was copied out one line earlier, so this change touches only the
        // read-back. Releasing with the acquire key keeps the image on the Vulkan side, where the
        // next submit can take it again.
        record.release_key = s.vulkan_acquire_key;
        s.readback_records[i] = record;
        images.push_back(shared.image);
    }
    return true;
}

// Goes by what each entry holds, so it copes with entries that were only partly built, and a
// second call finds nothing to do. The records are reset because they point at the mutexes dropped
// here.
void DxgiPresenter::release_shared_images() {
    State& s = *state;
    VkDevice device = s.context ? s.context->device : VK_NULL_HANDLE;
    for (SharedImage& shared : s.shared) {
        if (device && shared.image) vkDestroyImage(device, shared.image, nullptr);
        if (device && shared.memory) vkFreeMemory(device, shared.memory, nullptr);
        present::close_handle(shared.handle);
        shared.keyed_mutex.reset();
        shared.texture.reset();
    }
    s.shared.clear();
    images.clear();
    for (u32 i = 0; i < 2; ++i) s.present_records[i] = s.readback_records[i] = KeyedMutexRecord{};
}

// Runs in a fixed order: measure the queue, maybe step the depth down, decide on a skip and maybe
// deepen, then take the image over, copy and present. It returns true for a deliberate skip too;
// false means a bad index, an image not handed over or a failed present.
bool DxgiPresenter::present(u32 index, u32 mode) {
    State& s = *state;
    if (index >= s.shared.size()) return false;

    // Presents still waiting for the display.
    bool known = false;
    s64 pending = 0;
    u32 last = 0;
    present::FrameStatistics statistics;
    if (!present::failed(s.swap_chain->get_last_present_count(&last)) &&
        !present::failed(s.swap_chain->get_frame_statistics(&statistics))) {
        // Presents issued minus the last one the display has shown: 120 issued and 118 shown leave
        // 2. A negative difference counts as unknown and never causes a skip.
        pending = static_cast<s64>(last) - static_cast<s64>(statistics.present_count);
        known = pending >= 0;
    }
    ++s.pending_counts[known ? std::min<s64>(pending, 3) : 4];

    const s64 now = s.clock();
    // The whole time since the previous call is booked under the depth that held during it, so
    // this comes before any change of depth below.
    if (s.last_present_ns != 0 && s.depth > 1) s.seconds_deeper += static_cast<double>(now - s.last_present_ns) / 1e9;
    s.last_present_ns = now;

    // One step at most per call, and the next needs another back-off, so 3 reaches 1 in two
    // separate steps. Done before the skip test, so this frame is already judged by the lower
    // depth.
    if (s.depth > s.min_depth && now >= s.next_shallow_ns) {
        --s.depth;
        s.skip_times.clear();
        s.last_shallow_ns = now;
        s.next_shallow_ns = now + s.backoff_s * 1'000'000'000;
    }

    bool skip = false;
    // At depth 1 a frame is dropped once 2 are pending, at depth 3 once 4 are. Other modes never
    // skip, though they still step the depth down.
    if (mode == 0 && known && pending >= s.depth + 1) {
        skip = true;
        s.skip_times.push_back(now);
        while (!s.skip_times.empty() && now - s.skip_times.front() > kSkipWindowNs) s.skip_times.pop_front();
        // Skips at 0 s and 12 s raise depth 1 to 2 at 12 s, allow the step down from 22 s and set
        // the next back-off to 20 s. If the step down comes at 22 s and two more skips end at 60
        // s, only 38 s have passed, so the depth then holds until 80 s.
        if (s.depth < kMaxDepth && s.skip_times.size() >= 2) {
            if (s.last_shallow_ns != 0 && now - s.last_shallow_ns > kBackoffResetNs) s.backoff_s = 10;
            ++s.depth;
            s.max_depth = std::max(s.max_depth, s.depth);
            // The skips that led to this step are used up; going deeper again takes two new ones.
            s.skip_times.clear();
            ++s.deepened;
            s.next_shallow_ns = now + s.backoff_s * 1'000'000'000;
            s.backoff_s = std::min(2 * s.backoff_s, kMaxBackoffS);
        }
    }

    SharedImage& shared = s.shared[index];
    const s64 acquire_start = s.clock();
    // Blocks until the Vulkan submit has released the image with its release key, for timeout_ms
    // at most.
    const present::Result acquired = shared.keyed_mutex->acquire_sync(s.vulkan_release_key, s.timeout_ms);
    const s64 acquire_end = s.clock();
    s.acquire_sync_ms.add(static_cast<double>(acquire_end - acquire_start) / 1e6);
    if (acquired != present::kOk) {
        std::fprintf(stderr, "dxgi: shared image %u not handed over (0x%08lx); frame skipped\n", index,
                     static_cast<unsigned long>(static_cast<u32>(acquired)));
        return false;
    }
    if (skip) {
        // A skipped frame still takes the image and gives it back under Vulkan's key; otherwise
        // the next submit into this image would wait for a key that never comes.
        shared.keyed_mutex->release_sync(s.vulkan_acquire_key);
        ++s.skipped;
        return true;
    }

    std::shared_ptr<present::Texture> back_buffer;
    if (!present::failed(s.swap_chain->get_buffer(0, &back_buffer)) && back_buffer) {
        s.device_context->copy_resource(*back_buffer, *shared.texture);
        back_buffer.reset();
    }
    // Handed back before the present call, so time spent blocking there does not hold up Vulkan's
    // next use of the image.
    shared.keyed_mutex->release_sync(s.vulkan_acquire_key);
    s.copy_ms.add(static_cast<double>(s.clock() - acquire_end) / 1e6);

    const u32 sync_interval = mode == 0 ? 1 : 0;
    // DXGI accepts the tearing flag only with a sync interval of 0, which mode 2 has.
    const u32 flags = mode == 2 && s.tearing ? present::kPresentAllowTearing : 0;
    const s64 present_start = s.clock();
    const present::Result presented = s.swap_chain->present(sync_interval, flags);
    s.present_ms.add(static_cast<double>(s.clock() - present_start) / 1e6);
    return !present::failed(presented);
}

// The pointer leads into the presenter's own state: its contents change with each resize and it
// dies with the presenter.
const KeyedMutexRecord* DxgiPresenter::keyed_mutex_info(u32 index) const {
    if (index >= 2 || index >= state->shared.size()) return nullptr;
    return &state->present_records[index];
}

const KeyedMutexRecord* DxgiPresenter::readback_mutex_info(u32 index) const {
    if (index >= 2 || index >= state->shared.size()) return nullptr;
    return &state->readback_records[index];
}

s32 DxgiPresenter::queue_depth(const DxgiPresenter* presenter) {
    return presenter && presenter->state ? presenter->state->depth : 0;
}

std::string DxgiPresenter::describe() const {
    return "DXGI flip model (D3D11 on " + state->adapter_name + (state->tearing ? ", tearing allowed)" : ")");
}

// Builds the line piece by piece in one buffer, with n as the running length. snprintf returns the
// length it wanted to write, so added fields must keep the total below 1024 or the remaining size
// goes wrong.
std::string DxgiPresenter::report() const {
    const State& s = *state;
    if (s.present_ms.count == 0) return {};
    // The guard avoids a division by zero for a timing with no samples.
    auto mean = [](const Timing& t) { return t.count ? t.sum / static_cast<double>(t.count) : 0.0; };
    char text[1024];
    int n =
        std::snprintf(text, sizeof text,
                      "dxgi: %llu presents, %llu skipped (queue too long), queue deepened %llu times (to %d at "
                      "most), %.0f s deeper than 1, ending at %d; game thread in",
                      static_cast<unsigned long long>(s.present_ms.count), static_cast<unsigned long long>(s.skipped),
                      static_cast<unsigned long long>(s.deepened), s.max_depth, s.seconds_deeper, s.depth);
    const std::pair<const char*, const Timing*> timings[] = {
        {"AcquireSync", &s.acquire_sync_ms}, {"copy", &s.copy_ms}, {"Present", &s.present_ms}};
    for (const auto& [name, timing] : timings) {
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %s mean %.2f max %.1f ms", name,
                           mean(*timing), timing->max);
    }
    std::snprintf(
        text + n, sizeof text - static_cast<size_t>(n),
        "; pending at present 0:%llu 1:%llu 2:%llu 3+:%llu unknown:%llu\n",
        static_cast<unsigned long long>(s.pending_counts[0]), static_cast<unsigned long long>(s.pending_counts[1]),
        static_cast<unsigned long long>(s.pending_counts[2]), static_cast<unsigned long long>(s.pending_counts[3]),
        static_cast<unsigned long long>(s.pending_counts[4]));
    return text;
}

}  // namespace quarl::render::vk
