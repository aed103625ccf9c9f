// The Vulkan instance, GPU, device and graphics queue of the windowed run,
// with the small helpers every other Vulkan owner uses: device-local images,
// host-visible persistently mapped buffers, memory-type and depth-format
// choice, and a one-shot command submission for set-up work.
//
// Everything runs at API level 1.1. The context can be created headless: a
// window passes the instance extensions its surface needs, a test passes none.
// Set-up steps return an Expected whose Error says, in English, what failed.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "runtime/types.h"

namespace quarl::render {

// Lowercase copy, character by character in the C locale.
std::string to_lower(std::string_view text);

}  // namespace quarl::render

namespace quarl::render::vk {

inline constexpr u32 kApiVersion = VK_API_VERSION_1_1;  // 0x401000
inline constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

class Context {
public:
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;  // queue 0 of `queue_family`
    VkDebugUtilsMessengerEXT debug_messenger = VK_NULL_HANDLE;
    u32 queue_family = 0;     // first family with graphics support
    bool anisotropy = false;  // supported, and enabled on the device
    float max_anisotropy = 1.0f;
    float timestamp_period = 0.0f;  // nanoseconds per tick
    u32 timestamp_valid_bits = 0;   // 0: the family has no timestamps
    // Set before create when the DXGI path is wanted: the device then gets
    // the memory-sharing extension of that path when the GPU offers it.
    bool dxgi_wanted = false;
    // VK_KHR_external_memory_fd is enabled for the DXGI path (its keyed mutex
    // is the presentation layer's own, so no extension is needed for it).
    bool dxgi_interop = false;
    u32 max_image_size = 0;  // maxImageDimension2D
    std::string gpu_name;

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    // Instance (with the validation layer and a debug messenger when
    // `validation` is asked and the loader offers debug utilities), then
    // choose_device. On failure everything is destroyed.
    Expected<void> create(const std::vector<const char*>& required_instance_extensions, bool validation);
    // Picks the GPU named by set_gpu_choice and opens its device and queue.
    // The device gets VK_KHR_swapchain when the instance has VK_KHR_surface.
    Expected<void> choose_device();
    // Waits for the device, then destroys device, messenger and instance.
    // Safe to call twice.
    void destroy();

    // Records `record` into a fresh primary command buffer, submits it to the
    // queue and waits for it to finish. For set-up and test work, not frames.
    Expected<void> submit_once(const std::function<void(VkCommandBuffer)>& record);

private:
    VkCommandPool one_shot_pool_ = VK_NULL_HANDLE;
    bool surface_enabled_ = false;  // the instance has VK_KHR_surface
};

// The --gpu text: "auto" (also for an empty text), a device index or a part
// of a device name. One choice per process.
void set_gpu_choice(std::string_view text);
std::string gpu_choice();

// --list-gpus: prints "GPU %u: %s%s\n" per device to `out`; 0 when a
// suitable device exists, else 2.
int list_gpus(std::FILE* out = stdout, std::FILE* err = stderr);

// API 1.1, VK_KHR_swapchain and a graphics queue family.
bool device_is_suitable(VkPhysicalDevice physical_device);

// The messenger's callback: prints warnings and errors as "vulkan: %s\n" on
// standard error and counts them.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);
// Number of warning and error messages the callback has seen in this process.
u64 debug_message_count();

// First memory type in `type_bits` with all of `properties`; -1 when none.
int find_memory_type(VkPhysicalDevice physical_device, u32 type_bits, VkMemoryPropertyFlags properties);

// Layout transition of a colour image's first `levels` mip levels (one layer).
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                   u32 levels = 1);

// The last dependency of a render pass whose colour attachment a transfer
// reads afterwards (a read-back copy or a blit).
inline constexpr VkSubpassDependency kColourThenTransferRead{0,
                                                             VK_SUBPASS_EXTERNAL,
                                                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                                             VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                                             VK_ACCESS_TRANSFER_READ_BIT,
                                                             0};

// Makes transfer writes to `buffer` visible to the host.
void host_read_barrier(VkCommandBuffer cmd, VkBuffer buffer);

// Copies the first level of a colour image in transfer-source layout into
// `buffer` as tightly packed rows, visible to the host once the commands
// have finished.
void copy_image_to_host(VkCommandBuffer cmd, VkImage image, VkBuffer buffer, u32 width, u32 height);

// Resets `cmd` (its pool allows resets) and begins a recording for one
// submission; the result is the begin's.
VkResult begin_one_time(VkCommandBuffer cmd);

// First of D32S8, D24S8, D32, D16 usable as an optimal depth-stencil
// attachment; VK_FORMAT_UNDEFINED when none.
VkFormat pick_depth_format(VkPhysicalDevice physical_device);

// A device-local 2D image with one level, layer and sample, optimal tiling,
// its own memory and one view; created in the undefined layout.
class Image {
public:
    VkDevice device = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;

    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image();

    bool create(Context& context, VkFormat format, u32 width, u32 height, VkImageUsageFlags usage,
                VkImageAspectFlags aspect);
    void destroy();
};
void destroy_image(Image& image);

// A host-visible buffer mapped for its whole life. Buffers only grow:
// create with a size the buffer already holds keeps it and its mapping.
class Buffer {
public:
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    u64 capacity = 0;  // bytes requested at the last creation

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();

    bool create(Context& context, u64 size, VkBufferUsageFlags usage);
    void destroy();
    // Copies `length` bytes to `offset`. Nothing is written, and the result is
    // false, when the range does not lie within `capacity`.
    bool write(const void* bytes, u64 length, u64 offset = 0);
};
void destroy_buffer(Buffer& buffer);

// Pure parts of set-up, kept apart so that they can be checked against
// device and loader descriptions this machine does not have.
namespace detail {

struct GpuDescription {
    std::string name;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    u32 api_version = 0;
    bool has_swapchain = false;
    bool has_graphics_queue = false;
    bool fragment_stores_and_atomics = false;
};

bool is_suitable(const GpuDescription& gpu);

// Index of the chosen device.
Expected<int> choose_gpu(const std::vector<GpuDescription>& gpus, std::string_view choice);

struct InstancePlan {
    std::vector<const char*> extensions;
    std::vector<const char*> layers;
    bool portability = false;  // enumerate portability devices
    bool messenger = false;    // validation stays on: create a debug messenger
};

InstancePlan plan_instance(const std::vector<const char*>& required, const std::vector<std::string>& offered_extensions,
                           const std::vector<std::string>& offered_layers, bool validation);

}  // namespace detail

}  // namespace quarl::render::vk
