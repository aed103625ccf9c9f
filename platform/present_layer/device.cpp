/*
 * Makes the Vulkan device behind the layer's rendering device, and the two kinds of texture it
 * works with: images in memory that can be exported, and buffers mapped for the CPU. create_device
 * builds the device and its context; the device makes shared textures, which give out a keyed
 * mutex and a descriptor to their memory. The context then copies such an image into a host
 * texture, recording through GpuDevice::run, which owns the one command buffer and fence and waits
 * for the GPU. Textures and contexts hold the device by shared pointer, so it outlives them.
 * Failed construction is cleaned up by the destructors, which is why failed handles are set back
 * to null.
 */
#include "platform/present_layer/device.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/present_layer/gpu_objects.h"

namespace quarl::platform::present {

namespace {

// Largest width or height create_texture_2d takes, inclusive: 16384 passes, 16385 gives
// kInvalidArgument. HostTexture::create does not check it.
constexpr u32 kMaxTextureSize = 16384;

// A driver that cannot list its extensions counts as not having the one asked for.
bool has_extension(VkPhysicalDevice gpu, const char* name) {
    u32 count = 0;
    if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> props(count);
    // VK_INCOMPLETE is positive, so a list that grew between the two calls is still searched; only
    // real errors, which are negative, end here. The resize after it drops entries the second call
    // did not fill.
    if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, props.data()) < 0) return false;
    props.resize(count);
    return std::any_of(props.begin(), props.end(),
                       [&](const VkExtensionProperties& p) { return std::strcmp(p.extensionName, name) == 0; });
}

}  // namespace

// Descriptor 0 is valid, hence the test against 0 and not for truth. Resetting the handle to fd -1
// makes a second call do nothing, where closing the same number twice could hit a descriptor
// opened since.
void close_handle(SharedHandle& handle) {
    if (handle.fd >= 0) ::close(handle.fd);
    handle = SharedHandle{};
}

// Answers from the bits create_shared_handle stored in the handle and does not ask the driver.
Result shared_handle_properties(const SharedHandle& handle, u32* memory_type_bits) {
    if (handle.fd < 0 || !memory_type_bits) return kInvalidArgument;
    *memory_type_bits = handle.memory_type_bits;
    return kOk;
}

SharedImageInfo::SharedImageInfo(u32 width, u32 height) {
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = kSharedHandleType;
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.pNext = &external;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_B8G8R8A8_UNORM;
    image.extent = {width, height, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer source is what lets copy_resource read the image with vkCmdCopyImageToBuffer.
    // create_texture_2d passes this same usage to its support query, so a bit added here is
    // checked there too.
    image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
}

Result create_device(Adapter* adapter, DriverType driver, u32 flags, const FeatureLevel* levels, u32 level_count,
                     std::shared_ptr<Device>* device, std::shared_ptr<DeviceContext>* context) {
    // The cast of a null adapter gives null, so a missing adapter and one of another
    // implementation both end in kInvalidArgument.
    auto* gpu_adapter = dynamic_cast<gpu::GpuAdapter*>(adapter);
    if (!gpu_adapter || driver != DriverType::Unknown || !device || !context) return kInvalidArgument;
    // The BGRA flag is accepted but needs no action, since B8G8R8A8 is the one format textures can
    // have. Any other bit is refused.
    if (flags & ~kCreateBgraSupport) return kInvalidArgument;
    // Every level asked for is met: the copies and shared textures the layer
    // offers need nothing beyond Vulkan 1.1.
    if (levels && level_count == 0) return kInvalidArgument;
    VkPhysicalDevice physical = gpu_adapter->physical_device;
    // Checked before the device is made because vkCreateDevice fails when asked for an extension
    // the adapter lacks, and create_shared_handle cannot export memory without this one.
    if (!has_extension(physical, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME)) return kUnsupported;

    u32 family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    // family_count is one past the last valid index and stands for "none found"; an adapter with
    // no families at all ends the same way.
    u32 family = family_count;
    for (u32 i = 0; i < family_count; ++i) {
        // The queue only runs copies and barriers, and a graphics or compute family can do
        // transfers as well, so any of the three bits is enough and the first such family is
        // taken.
        if (families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT | VK_QUEUE_COMPUTE_BIT)) {
            family = i;
            break;
        }
    }
    if (family == family_count) return kUnsupported;

    auto made = std::make_shared<gpu::GpuDevice>();
    made->instance = gpu_adapter->instance;
    made->physical_device = physical;
    made->queue_family = family;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    const char* extensions[] = {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = extensions;
    if (vkCreateDevice(physical, &info, nullptr, &made->device) != VK_SUCCESS) {
        // The destructor returns at once on a null device, so nothing is destroyed that was never
        // made.
        made->device = VK_NULL_HANDLE;
        return kUnsupported;
    }
    vkGetDeviceQueue(made->device, family, 0, &made->queue);
    // An extension function has to be looked up on the device that enabled it. A null result is
    // caught below, together with the pool and the fence.
    made->get_memory_fd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(made->device, "vkGetMemoryFdKHR"));
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // GpuDevice::run resets its command buffer on its own each time; without this flag only the
    // whole pool could be reset.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = family;
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // From here on an early return drops the last reference to the device, and ~GpuDevice destroys
    // what was made so far.
    if (!made->get_memory_fd || vkCreateCommandPool(made->device, &pool_info, nullptr, &made->pool) != VK_SUCCESS ||
        vkCreateFence(made->device, &fence_info, nullptr, &made->fence) != VK_SUCCESS) {
        return kFail;
    }
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = made->pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(made->device, &alloc, &made->cmd) != VK_SUCCESS) return kFail;

    // The outputs are written only once every step has succeeded, so a failed call leaves the
    // caller's pointers as they were.
    auto immediate = std::make_shared<gpu::GpuDeviceContext>();
    immediate->device = made;
    *device = made;
    *context = std::move(immediate);
    return kOk;
}

namespace gpu {

// Waits for the GPU first, since a fence or command buffer still in use must not be destroyed. The
// command buffer has no call of its own: destroying the pool frees it.
GpuDevice::~GpuDevice() {
    if (!device) return;
    vkDeviceWaitIdle(device);
    if (fence) vkDestroyFence(device, fence, nullptr);
    if (pool) vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyDevice(device, nullptr);
}

// Returns the lowest type index that is allowed by `bits` and has all the `wanted` flags, or -1.
// With bits 0b0110 and only type 2 having the flags, the result is 2; if neither had them, it is 1
// with `fall_back` and -1 without. Callers must test for -1 before casting to an unsigned index.
int GpuDevice::memory_type(u32 bits, VkMemoryPropertyFlags wanted, bool fall_back) const {
    VkPhysicalDeviceMemoryProperties props{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &props);
    for (u32 i = 0; i < props.memoryTypeCount; ++i) {
        if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & wanted) == wanted) return static_cast<int>(i);
    }
    if (fall_back) {
        for (u32 i = 0; i < props.memoryTypeCount; ++i) {
            if (bits & (1u << i)) return static_cast<int>(i);
        }
    }
    return -1;
}

// Records, submits and waits, returning true only when the GPU has finished the work. The lock is
// held throughout because all callers share one command buffer, fence and queue. `record` runs
// under that lock, so it must not call run again on the same device: the mutex is not recursive.
bool GpuDevice::run(const std::function<void(VkCommandBuffer)>& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (vkResetCommandBuffer(cmd, 0) != VK_SUCCESS) return false;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cmd, &begin) != VK_SUCCESS) return false;
    record(cmd);
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS) return false;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // The last run left the fence signalled; without the reset the wait below would return before
    // the new work was done. Resetting right before the submit means a failure while recording
    // leaves the fence alone.
    if (vkResetFences(device, 1, &fence) != VK_SUCCESS) return false;
    if (vkQueueSubmit(queue, 1, &submit, fence) != VK_SUCCESS) return false;
    return vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

Result GpuDevice::create_texture_2d(const TextureDesc& desc, std::shared_ptr<Texture>* texture) {
    if (!texture) return kInvalidArgument;
    if (desc.format != Format::B8G8R8A8Unorm || desc.mip_levels != 1 || desc.array_size != 1 ||
        desc.sample_count != 1 || desc.usage != Usage::Default || desc.cpu_access_flags != 0 || desc.width == 0 ||
        desc.height == 0 || desc.width > kMaxTextureSize || desc.height > kMaxTextureSize) {
        return kInvalidArgument;
    }
    // Keyed mutex and descriptor go together: shared memory without a
    // hand-over rule would be written and read at once.
    const u32 shared = kMiscSharedKeyedMutex | kMiscSharedNtHandle;
    // The flags are 0x100 and 0x800, so the accepted values are 0 and 0x900. The first test
    // refuses foreign bits, the second refuses one flag without the other.
    if ((desc.misc_flags & ~shared) != 0 || (desc.misc_flags != 0 && desc.misc_flags != shared)) {
        return kInvalidArgument;
    }

    // Stays in scope until vkCreateImage has run, because the create info points into this object.
    const SharedImageInfo shared_info(desc.width, desc.height);
    const VkImageCreateInfo& image_info = shared_info.image;

    // Asks whether this exact image can be made with memory that travels as a descriptor. Both
    // directions are required, since this device exports the memory and another one imports it.
    // The query and the image share one description, so they cannot drift apart. It is made for
    // textures without the shared flags too, as they use the same description.
    VkPhysicalDeviceExternalImageFormatInfo external_query{};
    external_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO;
    external_query.handleType = kSharedHandleType;
    VkPhysicalDeviceImageFormatInfo2 query{};
    query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2;
    query.pNext = &external_query;
    query.format = image_info.format;
    query.type = image_info.imageType;
    query.tiling = image_info.tiling;
    query.usage = image_info.usage;
    VkExternalImageFormatProperties external_props{};
    external_props.sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES;
    VkImageFormatProperties2 format_props{};
    format_props.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2;
    format_props.pNext = &external_props;
    if (vkGetPhysicalDeviceImageFormatProperties2(physical_device, &query, &format_props) != VK_SUCCESS) {
        return kUnsupported;
    }
    const VkExternalMemoryFeatureFlags features = external_props.externalMemoryProperties.externalMemoryFeatures;
    if (!(features & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) ||
        !(features & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT)) {
        return kUnsupported;
    }

    auto made = std::make_shared<SharedTexture>();
    // Set before any Vulkan object exists, because ~SharedTexture needs the device to free a
    // partly built texture on the early returns below.
    made->device = shared_from_this();
    made->texture_desc = desc;
    if (vkCreateImage(device, &image_info, nullptr, &made->image) != VK_SUCCESS) {
        made->image = VK_NULL_HANDLE;
        return kOutOfMemory;
    }
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, made->image, &needs);
    // Device-local memory is preferred for speed but not required, so any type the image allows
    // will do as a last choice.
    const int type = memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, true);
    if (type < 0) return kOutOfMemory;
    VkMemoryDedicatedAllocateInfo dedicated{};
    dedicated.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
    dedicated.image = made->image;
    VkExportMemoryAllocateInfo export_info{};
    export_info.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    export_info.pNext = &dedicated;
    export_info.handleTypes = kSharedHandleType;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // Both cases make a dedicated allocation, one that serves this image alone. A shared texture
    // chains export_info, which itself points to `dedicated`; a plain one skips the export part,
    // and its memory cannot be handed out.
    alloc.pNext = desc.misc_flags ? &export_info : static_cast<void*>(&dedicated);
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = static_cast<u32>(type);
    if (vkAllocateMemory(device, &alloc, nullptr, &made->memory) != VK_SUCCESS) {
        made->memory = VK_NULL_HANDLE;
        return kOutOfMemory;
    }
    if (vkBindImageMemory(device, made->image, made->memory, 0) != VK_SUCCESS) return kFail;
    // Kept for create_shared_handle: an importer needs the size and type that were really
    // allocated.
    made->size = needs.size;
    made->memory_type_index = static_cast<u32>(type);
    if (desc.misc_flags & kMiscSharedKeyedMutex) made->mutex = std::make_shared<LocalKeyedMutex>();
    *texture = std::move(made);
    return kOk;
}

// The image goes before the memory bound to it. A descriptor given out earlier holds its own
// reference to the memory, so it stays usable after the texture is gone.
SharedTexture::~SharedTexture() {
    if (!device) return;
    if (image) vkDestroyImage(device->device, image, nullptr);
    if (memory) vkFreeMemory(device->device, memory, nullptr);
}

// Each call hands out the same mutex object, so everyone who asks this texture shares one lock
// state.
Result SharedTexture::query_keyed_mutex(std::shared_ptr<KeyedMutex>* out) {
    if (!out) return kInvalidArgument;
    if (!mutex) return kNoInterface;
    *out = mutex;
    return kOk;
}

// Each successful call exports a new descriptor, owned by the caller. The handle is written only
// on success, and what it held before is overwritten without being closed, so pass an empty one.
Result SharedTexture::create_shared_handle(u32 access, SharedHandle* handle) {
    if (!handle) return kInvalidArgument;
    if (!(texture_desc.misc_flags & kMiscSharedNtHandle)) return kNoInterface;
    if (access != (kSharedRead | kSharedWrite)) return kInvalidArgument;
    VkMemoryGetFdInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    info.memory = memory;
    info.handleType = kSharedHandleType;
    int fd = -1;
    if (device->get_memory_fd(device->device, &info, &fd) != VK_SUCCESS || fd < 0) return kFail;
    handle->fd = fd;
    handle->size = size;
    // The one type the memory was allocated from, as a mask: type index 3 gives 8.
    handle->memory_type_bits = 1u << memory_type_index;
    return kOk;
}

// Makes a linear buffer of rows without padding, four bytes a pixel, that stays mapped for the
// texture's whole life. Returns null on any failure, and the destructor frees what had been made.
std::shared_ptr<HostTexture> HostTexture::create(const std::shared_ptr<GpuDevice>& device, u32 width, u32 height) {
    auto made = std::make_shared<HostTexture>();
    made->device = device;
    made->texture_desc.width = width;
    made->texture_desc.height = height;
    made->texture_desc.format = Format::B8G8R8A8Unorm;
    made->texture_desc.bind_flags = kBindRenderTarget;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Widened before multiplying: 32768 x 32768 x 4 is 2^32, which would wrap to 0 in 32 bits.
    info.size = static_cast<VkDeviceSize>(width) * height * 4;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkDevice vk = device->device;
    if (vkCreateBuffer(vk, &info, nullptr, &made->buffer) != VK_SUCCESS) {
        made->buffer = VK_NULL_HANDLE;
        return nullptr;
    }
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(vk, made->buffer, &needs);
    // No fallback here: the memory must be mappable, and coherent so that the CPU and GPU see each
    // other's writes without explicit flushes of the mapped range.
    const int type = device->memory_type(
        needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, false);
    if (type < 0) return nullptr;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = static_cast<u32>(type);
    if (vkAllocateMemory(vk, &alloc, nullptr, &made->memory) != VK_SUCCESS) {
        made->memory = VK_NULL_HANDLE;
        return nullptr;
    }
    if (vkBindBufferMemory(vk, made->buffer, made->memory, 0) != VK_SUCCESS ||
        vkMapMemory(vk, made->memory, 0, VK_WHOLE_SIZE, 0, &made->mapped) != VK_SUCCESS) {
        // Keeps the destructor from unmapping memory that was never mapped.
        made->mapped = nullptr;
        return nullptr;
    }
    // New memory has undefined content; zeroing it makes a read before the first copy give
    // transparent black.
    std::memset(made->mapped, 0, static_cast<size_t>(info.size));
    return made;
}

// The members are null for steps that were not reached, so each is tested. The device reference is
// released only after this body, so the calls here still have a live device.
HostTexture::~HostTexture() {
    if (!device) return;
    if (mapped) vkUnmapMemory(device->device, memory);
    if (buffer) vkDestroyBuffer(device->device, buffer, nullptr);
    if (memory) vkFreeMemory(device->device, memory, nullptr);
}

// The destination must be a host texture. A host source is copied by the CPU, a shared one by the
// GPU; any other pairing, or a difference in size or format, returns without copying.
void GpuDeviceContext::copy_resource(Texture& destination, Texture& source) {
    const TextureDesc d = destination.desc(), s = source.desc();
    if (d.width != s.width || d.height != s.height || d.format != s.format) return;
    auto* to = dynamic_cast<HostTexture*>(&destination);
    if (!to) return;
    if (auto* from_host = dynamic_cast<HostTexture*>(&source)) {
        std::memcpy(to->mapped, from_host->mapped, static_cast<size_t>(d.width) * d.height * 4);
        return;
    }
    auto* from = dynamic_cast<SharedTexture*>(&source);
    // Vulkan handles are only valid on the device that made them, so both textures must belong to
    // this context's device before their handles meet in one command buffer.
    if (!from || from->device != device || to->device != device) return;
    const u32 family = device->queue_family;
    device->run([&](VkCommandBuffer cmd) {
        // The image was last written by another device: take it over from the
        // outside in the general layout it was left in, and hand it back after.
        VkImageMemoryBarrier take{};
        take.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        take.srcAccessMask = 0;
        take.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        take.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
        take.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        take.srcQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
        take.dstQueueFamilyIndex = family;
        take.image = from->image;
        take.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &take);
        // Row length and image height stay 0, which means tightly packed rows: the same layout the
        // memcpy above assumes.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {d.width, d.height, 1};
        vkCmdCopyImageToBuffer(cmd, from->image, VK_IMAGE_LAYOUT_GENERAL, to->buffer, 1, &region);
        // Starts as a copy of `take` to keep the image, range and layouts; only the access masks
        // and the two queue families are turned round.
        VkImageMemoryBarrier give = take;
        give.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        give.dstAccessMask = 0;
        give.srcQueueFamilyIndex = family;
        give.dstQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
        // Coherent memory alone does not order the copy against the CPU. This barrier makes the
        // written pixels visible to host reads once run has seen the fence.
        VkBufferMemoryBarrier to_host{};
        to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_host.buffer = to->buffer;
        to_host.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                             &to_host, 1, &give);
    });
}

}  // namespace gpu

}  // namespace quarl::platform::present
