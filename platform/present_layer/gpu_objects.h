// This platform's objects behind the layer's interfaces: a Vulkan instance
// and device of the layer's own on the adapter, images in exportable memory
// for shared textures, and host-visible buffers for swap-chain buffers.
// Internal to the layer.
#pragma once

#include <vulkan/vulkan.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/present_layer/device.h"
#include "platform/present_layer/factory.h"

namespace quarl::platform::present::gpu {

struct Instance {
    VkInstance instance = VK_NULL_HANDLE;
    ~Instance();
};

class GpuAdapter final : public Adapter {
public:
    std::shared_ptr<Instance> instance;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    AdapterDesc desc;
    Result get_desc(AdapterDesc* out) override;
};

class GpuDevice final : public Device, public std::enable_shared_from_this<GpuDevice> {
public:
    std::shared_ptr<Instance> instance;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 queue_family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    PFN_vkGetMemoryFdKHR get_memory_fd = nullptr;

    ~GpuDevice() override;
    Result create_texture_2d(const TextureDesc& desc, std::shared_ptr<Texture>* texture) override;
    // Records `record`, submits it and waits for it; false on any failure.
    bool run(const std::function<void(VkCommandBuffer)>& record);
    // First type in `bits` with `wanted`, else first in `bits`; -1 when none.
    int memory_type(u32 bits, VkMemoryPropertyFlags wanted, bool fall_back) const;

private:
    std::mutex mutex_;  // the queue and the command buffer
};

// A shared texture: an optimal-tiled image in exportable memory.
class SharedTexture final : public Texture {
public:
    std::shared_ptr<GpuDevice> device;
    TextureDesc texture_desc;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u64 size = 0;
    u32 memory_type_index = 0;
    std::shared_ptr<LocalKeyedMutex> mutex;

    ~SharedTexture() override;
    TextureDesc desc() const override { return texture_desc; }
    Result query_keyed_mutex(std::shared_ptr<KeyedMutex>* out) override;
    Result create_shared_handle(u32 access, SharedHandle* handle) override;
};

// A swap-chain buffer: tightly packed B, G, R, A rows in host-visible memory.
class HostTexture final : public Texture {
public:
    std::shared_ptr<GpuDevice> device;
    TextureDesc texture_desc;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;

    ~HostTexture() override;
    static std::shared_ptr<HostTexture> create(const std::shared_ptr<GpuDevice>& device, u32 width, u32 height);
    TextureDesc desc() const override { return texture_desc; }
    Result query_keyed_mutex(std::shared_ptr<KeyedMutex>*) override { return kNoInterface; }
    Result create_shared_handle(u32, SharedHandle*) override { return kNoInterface; }
};

class GpuDeviceContext final : public DeviceContext {
public:
    std::shared_ptr<GpuDevice> device;
    void clear_state() override {}
    // Copies are finished when copy_resource returns; nothing is left to send.
    void flush() override {}
    void copy_resource(Texture& destination, Texture& source) override;
};

}  // namespace quarl::platform::present::gpu
