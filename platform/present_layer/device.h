// A rendering device of the presentation layer, with its immediate context
// and 2D textures. Textures made with the shared flags carry a keyed mutex
// and give out a handle that a Vulkan device imports as its own memory.
//
// On this platform the device is a Vulkan device of its own on the chosen
// adapter; a shared texture is an image in exportable memory, and its handle
// is an opaque file descriptor (VK_KHR_external_memory_fd).
#pragma once

#include <vulkan/vulkan.h>

#include <memory>

#include "platform/present_layer/keyed_mutex.h"
#include "platform/present_layer/result.h"

namespace quarl::platform::present {

class Adapter;

enum class Format : u32 { Unknown = 0, B8G8R8A8Unorm = 1 };
enum class Usage : u32 { Default = 0 };
enum class DriverType : u32 { Unknown = 0 };
enum class FeatureLevel : u32 { Level11_0 = 0xb000, Level11_1 = 0xb100 };

inline constexpr u32 kCreateBgraSupport = 0x20;
inline constexpr u32 kBindShaderResource = 0x8;
inline constexpr u32 kBindRenderTarget = 0x20;
inline constexpr u32 kMiscSharedKeyedMutex = 0x100;
inline constexpr u32 kMiscSharedNtHandle = 0x800;
inline constexpr u32 kSharedRead = 0x80000000u;
inline constexpr u32 kSharedWrite = 0x1;

struct TextureDesc {
    u32 width = 0;
    u32 height = 0;
    u32 mip_levels = 1;
    u32 array_size = 1;
    Format format = Format::Unknown;
    u32 sample_count = 1;
    Usage usage = Usage::Default;
    u32 bind_flags = 0;
    u32 cpu_access_flags = 0;
    u32 misc_flags = 0;
};

// What an importer needs besides the descriptor: the exported allocation's
// size and the memory types it may be imported into.
struct SharedHandle {
    int fd = -1;
    u64 size = 0;
    u32 memory_type_bits = 0;
};
// Closes the descriptor and clears the handle.
void close_handle(SharedHandle& handle);
// The memory types a handle may be imported into (the handle's properties).
Result shared_handle_properties(const SharedHandle& handle, u32* memory_type_bits);

// The kind of handle a shared texture's memory travels as.
inline constexpr VkExternalMemoryHandleTypeFlagBits kSharedHandleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;

// The image behind a shared texture of `width` x `height`, described alike
// by the layer that exports its memory and by a Vulkan device that imports
// it, since the two agree on the memory's needs only then: 2D B8G8R8A8, one
// level, layer and sample, optimal tiling, colour attachment and transfer
// source, exclusive, created undefined. `image` chains `external`, so the
// object is neither copied nor moved.
struct SharedImageInfo {
    VkExternalMemoryImageCreateInfo external{};
    VkImageCreateInfo image{};

    SharedImageInfo(u32 width, u32 height);
    SharedImageInfo(const SharedImageInfo&) = delete;
    SharedImageInfo& operator=(const SharedImageInfo&) = delete;
};

class Texture {
public:
    virtual ~Texture() = default;
    virtual TextureDesc desc() const = 0;
    // kNoInterface unless made with kMiscSharedKeyedMutex.
    virtual Result query_keyed_mutex(std::shared_ptr<KeyedMutex>* mutex) = 0;
    // A new handle to the texture's memory (the caller closes it); kNoInterface
    // unless made with kMiscSharedNtHandle, kInvalidArgument for an access
    // other than read and write.
    virtual Result create_shared_handle(u32 access, SharedHandle* handle) = 0;
};

class DeviceContext {
public:
    virtual ~DeviceContext() = default;
    virtual void clear_state() = 0;
    virtual void flush() = 0;
    // Whole-texture copy between textures of one size and format; nothing
    // happens otherwise. Done when the call returns.
    virtual void copy_resource(Texture& destination, Texture& source) = 0;
};

class Device {
public:
    virtual ~Device() = default;
    // B8G8R8A8 only, one mip, one slice, one sample.
    virtual Result create_texture_2d(const TextureDesc& desc, std::shared_ptr<Texture>* texture) = 0;
};

// A device on `adapter`, at the first of `levels` the adapter supports.
Result create_device(Adapter* adapter, DriverType driver, u32 flags, const FeatureLevel* levels, u32 level_count,
                     std::shared_ptr<Device>* device, std::shared_ptr<DeviceContext>* context);

}  // namespace quarl::platform::present
