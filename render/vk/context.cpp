/*
 * Brings up Vulkan for one process and lends the resulting device to images, buffers and one-shot
 * command submissions. Context::create asks the loader what it offers, turns that into an instance
 * plan, creates the instance and passes on to choose_device, which describes each GPU, scores them
 * and opens a device with one graphics queue. The scoring and planning in detail make no Vulkan
 * calls; they work on plain descriptions. Image and Buffer keep a copy of the device handle and
 * free their objects through it, so they must be destroyed before the Context that supplied it.
 */
#include "render/vk/context.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace quarl::render {

// Only A to Z change; other bytes, including those of multi-byte UTF-8 characters, pass through
// unchanged. The result therefore does not depend on the process locale, and the GPU name match in
// choose_gpu works on both sides in the same form.
std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace quarl::render

namespace quarl::render::vk {

namespace {

constexpr const char* kNoInstance = "vkCreateInstance failed (no Vulkan driver?)";
constexpr const char* kNoDevice = "no Vulkan device";
constexpr const char* kAmbiguous = "GPU name is ambiguous; use --list-gpus and --gpu INDEX";
constexpr const char* kNoMatch = "no compatible GPU matches --gpu (use --list-gpus; Vulkan 1.1 required)";
constexpr const char* kNoGraphicsQueue = "no graphics queue";
constexpr const char* kNoLogicalDevice = "vkCreateDevice failed";

// The first is an instance extension, looked up in plan_instance; the second is a device
// extension, looked up in choose_device. Each is requested only when it is offered.
constexpr const char* kPortabilityEnumeration = "VK_KHR_portability_enumeration";
constexpr const char* kPortabilitySubset = "VK_KHR_portability_subset";

// Guards g_choice, which is read and replaced as a whole under the lock.
std::mutex g_choice_mutex;
std::string g_choice = "auto";
// Atomic because the debug callback runs on whichever thread made the Vulkan call that raised the
// message.
std::atomic<u64> g_debug_messages{0};

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// An empty list stands for a failed query as well as for a GPU with no extensions. Callers treat
// both as "not offered", so a GPU that cannot be queried ends up unsuitable rather than raising an
// error.
std::vector<std::string> device_extensions(VkPhysicalDevice gpu) {
    u32 count = 0;
    if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, nullptr) != VK_SUCCESS) return {};
    std::vector<VkExtensionProperties> props(count);
    // Only negative results are errors. VK_INCOMPLETE is positive and means the list grew between
    // the two calls; the entries that did fit are kept.
    if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, props.data()) < 0) return {};
    // The second call writes back how many entries it filled, which can be fewer than the first
    // call announced. Without the shrink, zeroed entries would add empty names.
    props.resize(count);
    std::vector<std::string> names;
    names.reserve(count);
    for (const auto& p : props) names.emplace_back(p.extensionName);
    return names;
}

std::vector<VkQueueFamilyProperties> queue_families(VkPhysicalDevice gpu) {
    u32 count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &count, families.data());
    families.resize(count);
    return families;
}

// Gathers everything is_suitable and choose_gpu look at, so that neither needs a Vulkan handle.
// Fields not set here keep the defaults of GpuDescription, which is why has_graphics_queue is only
// ever switched on.
detail::GpuDescription describe(VkPhysicalDevice gpu) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(gpu, &props);
    VkPhysicalDeviceFeatures features{};
    vkGetPhysicalDeviceFeatures(gpu, &features);
    detail::GpuDescription d;
    d.name = props.deviceName;
    d.type = props.deviceType;
    d.api_version = props.apiVersion;
    d.has_swapchain = contains(device_extensions(gpu), VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    for (const auto& f : queue_families(gpu)) {
        if (f.queueFlags & VK_QUEUE_GRAPHICS_BIT) d.has_graphics_queue = true;
    }
    d.fragment_stores_and_atomics = features.fragmentStoresAndAtomics == VK_TRUE;
    return d;
}

// Uses the same two-call pattern as device_extensions. A failure gives an empty list, which
// choose_gpu reports as kNoDevice. The position in this list is the index that --gpu refers to.
std::vector<VkPhysicalDevice> physical_devices(VkInstance instance) {
    u32 count = 0;
    if (vkEnumeratePhysicalDevices(instance, &count, nullptr) != VK_SUCCESS) return {};
    std::vector<VkPhysicalDevice> gpus(count);
    if (vkEnumeratePhysicalDevices(instance, &count, gpus.data()) < 0) return {};
    gpus.resize(count);
    return gpus;
}

// Version part of an API version, without the variant bits.
u32 api_major_minor(u32 version) {
    // The patch number is dropped too, so comparisons see only major and minor: 1.1.204 is
    // 0x4010CC and becomes 0x401000, equal to kApiVersion, while any 1.0 version becomes 0x400000
    // and falls below it.
    return VK_MAKE_API_VERSION(0, VK_API_VERSION_MAJOR(version), VK_API_VERSION_MINOR(version), 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure choices

namespace detail {

// A GPU without swapchain support is rejected even for a headless context, because the test does
// not know whether a surface will be used.
bool is_suitable(const GpuDescription& gpu) {
    return api_major_minor(gpu.api_version) >= kApiVersion && gpu.has_swapchain && gpu.has_graphics_queue;
}

// Filters the GPUs by suitability and by the choice, then keeps the highest score. The choice is
// read as an index if the whole text parses as a number, as "auto" in any letter case, and
// otherwise as part of a name. A purely numeric text is therefore never matched against names:
// "4090" asks for device 4090, not for a card with that number in its name.
Expected<int> choose_gpu(const std::vector<GpuDescription>& gpus, std::string_view choice) {
    if (gpus.empty()) return Error{kNoDevice};
    const std::string wanted = to_lower(choice);
    bool by_index = false;
    unsigned long index = 0;
    // strtoul consumes nothing from an empty text, yet the end pointer already sits on the
    // terminator, so without this check an empty text would pass as index 0.
    if (!wanted.empty()) {
        char* end = nullptr;
        errno = 0;
        index = std::strtoul(wanted.c_str(), &end, 10);
        // The whole text must have been consumed, so "0" is an index but "0x" or "1 a" is a name.
        // A number too large for unsigned long sets errno and is also tried as a name; errno has
        // to be cleared first because strtoul does not reset it.
        by_index = end != nullptr && *end == '\0' && errno == 0;
    }
    const bool by_name = !by_index && wanted != "auto";

    int best = -1;
    // Starts below the lowest score of 0, so that a suitable GPU that is neither discrete nor
    // integrated can still be chosen.
    int best_score = -1;
    int matches = 0;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        const GpuDescription& gpu = gpus[i];
        // Unsuitable GPUs are skipped before the name is compared, so they never make a name
        // ambiguous. Asking for one by index leaves best at -1 and ends in kNoMatch.
        if (!is_suitable(gpu)) continue;
        if (by_name) {
            if (to_lower(gpu.name).find(wanted) == std::string::npos) continue;
            ++matches;
        }
        if (by_index && i != index) continue;
        int score = 0;
        if (gpu.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
            score = 2;
        else if (gpu.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)
            score = 1;
        // Worth more than the device type: an integrated GPU with fragment stores and atomics
        // scores 1 + 4 = 5 and beats a discrete one without them at 2. With the feature on both,
        // the discrete one wins 6 to 5.
        if (gpu.fragment_stores_and_atomics) score += 4;
        // The strict comparison keeps the earlier GPU on a tie, so the result follows enumeration
        // order.
        if (score > best_score) {
            best = static_cast<int>(i);
            best_score = score;
        }
    }
    // Two suitable name matches are an error even if one scored higher; the score only decides
    // among GPUs when the choice is "auto".
    if (best < 0 || matches >= 2) return Error{matches >= 2 ? kAmbiguous : kNoMatch};
    return best;
}

// Decides what the instance is created with. Required extensions are taken over without checking
// that they are offered, so a missing one shows up later as a vkCreateInstance failure. The plan
// stores the caller's pointers, not copies, so those strings must stay alive until the instance
// exists.
InstancePlan plan_instance(const std::vector<const char*>& required, const std::vector<std::string>& offered_extensions,
                           const std::vector<std::string>& offered_layers, bool validation) {
    InstancePlan plan;
    plan.extensions = required;
    // Compares text rather than pointers, since the same extension name may come from different
    // string constants. This keeps an extension the caller already required from being listed
    // twice.
    auto add = [&plan](const char* name) {
        for (const char* e : plan.extensions) {
            if (std::strcmp(e, name) == 0) return;
        }
        plan.extensions.push_back(name);
    };
    // The loader leaves out devices that implement Vulkan only partly, such as those layered on
    // another graphics API, unless both this extension and the matching create flag are given. The
    // plan sets the two together.
    if (contains(offered_extensions, kPortabilityEnumeration)) {
        add(kPortabilityEnumeration);
        plan.portability = true;
    }
    // Without debug utilities the layer's messages would have nowhere to go,
    // so validation is dropped as a whole.
    if (validation && contains(offered_extensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
        add(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        plan.messenger = true;
        // The layer is optional: if it is not installed, the messenger is still created and the
        // instance does not fail over a missing layer.
        if (contains(offered_layers, kValidationLayer)) plan.layers.push_back(kValidationLayer);
    }
    return plan;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Process-wide pieces

void set_gpu_choice(std::string_view text) {
    // The choice is read when choose_device runs, so a change made after that does not affect a
    // device already open.
    std::lock_guard lock(g_choice_mutex);
    g_choice = text.empty() ? "auto" : std::string(text);
}

// Returns a copy made under the lock; a reference would be read after the lock is gone.
std::string gpu_choice() {
    std::lock_guard lock(g_choice_mutex);
    return g_choice;
}

bool device_is_suitable(VkPhysicalDevice physical_device) { return detail::is_suitable(describe(physical_device)); }

VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT /*types*/,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void* /*user*/) {
    if (severity & (VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)) {
        // Relaxed order is enough because the count stands alone and no other data is published
        // through it.
        g_debug_messages.fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "vulkan: %s\n", data && data->pMessage ? data->pMessage : "(no message)");
    }
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask for it to
    // be aborted.
    return VK_FALSE;
}

u64 debug_message_count() { return g_debug_messages.load(std::memory_order_relaxed); }

// Works on a temporary instance of its own, without extensions or layers, so no Context is needed.
// Failing to create it returns 2, the same result as finding no suitable GPU.
int list_gpus(std::FILE* out, std::FILE* err) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = kApiVersion;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        std::fprintf(err, "Cannot enumerate GPUs: Vulkan 1.1 driver required.\n");
        return 2;
    }
    bool any = false;
    const std::vector<VkPhysicalDevice> gpus = physical_devices(instance);
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        const detail::GpuDescription d = describe(gpus[i]);
        const bool ok = detail::is_suitable(d);
        any = any || ok;
        // Unsupported devices are printed with their index too, so the numbers count every
        // enumerated device just as choose_gpu does.
        std::fprintf(out, "GPU %u: %s%s\n", static_cast<unsigned>(i), d.name.c_str(), ok ? "" : " [unsupported]");
    }
    vkDestroyInstance(instance, nullptr);
    return any ? 0 : 2;
}

// The caller supplies access masks and stages, and they must belong together: each access has to
// be one its stage can perform. Passing VK_IMAGE_LAYOUT_UNDEFINED as the old layout allows the
// previous contents to be discarded.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage,
                   u32 levels) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Both indices are ignored, so the image stays with its queue family and only layout and
    // memory access change.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
    vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Waiting on a fence shows that the copy has finished but does not by itself make its writes
// visible to the CPU. The buffer must have been written by a transfer, as the source stage and
// access cover nothing else.
void host_read_barrier(VkCommandBuffer cmd, VkBuffer buffer) {
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.offset = 0;
    barrier.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &barrier, 0,
                         nullptr);
}

// The image must already be in the transfer-source layout, which image_barrier or a render pass
// can provide. The buffer has to hold width * height texels: 640 by 480 at 4 bytes each takes
// 1,228,800 bytes.
void copy_image_to_host(VkCommandBuffer cmd, VkImage image, VkBuffer buffer, u32 width, u32 height) {
    // The zeroed row length and image height tell Vulkan that the rows follow each other without
    // padding.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    // Recorded after the copy, since a barrier only covers commands recorded before it.
    host_read_barrier(cmd, buffer);
}

// The GPU must be done with the previous submission of this command buffer before it is reset.
VkResult begin_one_time(VkCommandBuffer cmd) {
    vkResetCommandBuffer(cmd, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vkBeginCommandBuffer(cmd, &begin);
}

int find_memory_type(VkPhysicalDevice physical_device, u32 type_bits, VkMemoryPropertyFlags properties) {
    VkPhysicalDeviceMemoryProperties mem{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &mem);
    // The bound of 32 keeps the shift below within the width of type_bits.
    for (u32 i = 0; i < mem.memoryTypeCount && i < 32; ++i) {
        // Type i is allowed when bit i of type_bits is set: with type_bits 0b0110 only types 1 and
        // 2 are considered. The masked comparison asks for all the properties at once, where a
        // plain non-zero test would accept just one of them.
        if ((type_bits & (1u << i)) && (mem.memoryTypes[i].propertyFlags & properties) == properties) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The first two candidates carry stencil bits and the last two do not, so code that builds a view
// or clears the attachment must derive its aspect mask from the format returned.
VkFormat pick_depth_format(VkPhysicalDevice physical_device) {
    for (VkFormat f :
         {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D16_UNORM}) {
        VkFormatProperties props{};
        vkGetPhysicalDeviceFormatProperties(physical_device, f, &props);
        if (props.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return f;
    }
    return VK_FORMAT_UNDEFINED;
}

// ---------------------------------------------------------------------------
// Context

Context::~Context() { destroy(); }

Expected<void> Context::create(const std::vector<const char*>& required_instance_extensions, bool validation) {
    // Lets a context be created again; nothing from an earlier run is left when the new instance
    // is made.
    destroy();

    std::vector<std::string> offered_extensions;
    {
        u32 count = 0;
        // A failed query leaves the list empty and is not an error. The plan then goes without
        // portability and validation, and only the required extensions are requested.
        if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS) {
            std::vector<VkExtensionProperties> props(count);
            if (vkEnumerateInstanceExtensionProperties(nullptr, &count, props.data()) >= 0) {
                props.resize(count);
                for (const auto& p : props) offered_extensions.emplace_back(p.extensionName);
            }
        }
    }
    std::vector<std::string> offered_layers;
    // The plan looks at layers only when validation is asked for, so the query is skipped
    // otherwise.
    if (validation) {
        u32 count = 0;
        if (vkEnumerateInstanceLayerProperties(&count, nullptr) == VK_SUCCESS) {
            std::vector<VkLayerProperties> props(count);
            if (vkEnumerateInstanceLayerProperties(&count, props.data()) >= 0) {
                props.resize(count);
                for (const auto& p : props) offered_layers.emplace_back(p.layerName);
            }
        }
    }
    const detail::InstancePlan plan =
        detail::plan_instance(required_instance_extensions, offered_extensions, offered_layers, validation);

    VkApplicationInfo app{};

    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "quarlon";
    app.apiVersion = kApiVersion;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    if (plan.portability) info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    info.enabledExtensionCount = static_cast<u32>(plan.extensions.size());
    info.ppEnabledExtensionNames = plan.extensions.data();
    info.enabledLayerCount = static_cast<u32>(plan.layers.size());
    info.ppEnabledLayerNames = plan.layers.data();
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
        instance = VK_NULL_HANDLE;
        return Error{kNoInstance};
    }
    // Taken from the extensions actually enabled, and set before choose_device runs, which decides
    // on the swapchain extension from it.
    surface_enabled_ = false;
    for (const char* e : plan.extensions) {
        if (std::strcmp(e, VK_KHR_SURFACE_EXTENSION_NAME) == 0) surface_enabled_ = true;
    }

    if (plan.messenger) {
        // Extension functions have to be fetched through the instance. A missing function or a
        // failed creation leaves the context without a messenger but does not make create fail.
        auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create_messenger) {
            VkDebugUtilsMessengerCreateInfoEXT m{};
            m.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            m.messageSeverity =
                VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            m.messageType =
                VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
            m.pfnUserCallback = debug_callback;
            if (create_messenger(instance, &m, nullptr, &debug_messenger) != VK_SUCCESS) {
                debug_messenger = VK_NULL_HANDLE;
            }
        }
    }

    // By now the instance and perhaps the messenger exist, so a failure here has to tear them down
    // before the error is returned.
    if (Expected<void> chosen = choose_device(); !chosen) {
        destroy();
        return chosen;
    }
    return {};
}

// Needs a live instance and no open device, which is the state create leaves before calling it; it
// does not close a previous device. On failure some fields may already describe the chosen GPU,
// and create cleans up the handles.
Expected<void> Context::choose_device() {
    const std::vector<VkPhysicalDevice> gpus = physical_devices(instance);
    std::vector<detail::GpuDescription> descriptions;
    descriptions.reserve(gpus.size());
    for (VkPhysicalDevice gpu : gpus) descriptions.push_back(describe(gpu));
    const Expected<int> chosen = detail::choose_gpu(descriptions, gpu_choice());
    if (!chosen) return chosen.error();
    // The descriptions were built in the order of gpus, so the chosen index fits both lists.
    physical_device = gpus[static_cast<std::size_t>(*chosen)];

    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical_device, &props);
    VkPhysicalDeviceFeatures supported{};
    vkGetPhysicalDeviceFeatures(physical_device, &supported);
    gpu_name = props.deviceName;
    max_image_size = props.limits.maxImageDimension2D;
    anisotropy = supported.samplerAnisotropy == VK_TRUE;
    // Without the feature the limit is set to 1.0, the value that means no anisotropic filtering,
    // so the field can be used either way.
    max_anisotropy = anisotropy ? props.limits.maxSamplerAnisotropy : 1.0f;

    // The swapchain extension depends on VK_KHR_surface: a headless instance
    // (no window extensions) must not enable it.
    const std::vector<std::string> offered = device_extensions(physical_device);
    std::vector<const char*> extensions;
    if (surface_enabled_) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    // Vulkan requires this extension to be enabled on every device that offers it.
    if (contains(offered, kPortabilitySubset)) extensions.push_back(kPortabilitySubset);
    dxgi_interop = dxgi_wanted && contains(offered, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
    if (dxgi_interop) extensions.push_back(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);

    const std::vector<VkQueueFamilyProperties> families = queue_families(physical_device);
    bool found = false;
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            // The first graphics family is taken and its timestamp width kept with it, as that
            // width can differ from family to family.
            queue_family = i;
            timestamp_valid_bits = families[i].timestampValidBits;
            found = true;
            break;
        }
    }
    if (!found) return Error{kNoGraphicsQueue};
    timestamp_period = props.limits.timestampPeriod;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Each feature is copied from what the GPU supports, because requesting an unsupported one
    // makes vkCreateDevice fail. Features not copied here stay off even if the GPU has them.
    VkPhysicalDeviceFeatures enabled{};
    enabled.fragmentStoresAndAtomics = supported.fragmentStoresAndAtomics;
    enabled.independentBlend = supported.independentBlend;
    enabled.samplerAnisotropy = supported.samplerAnisotropy;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = static_cast<u32>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    info.pEnabledFeatures = &enabled;
    if (vkCreateDevice(physical_device, &info, nullptr, &device) != VK_SUCCESS) {
        device = VK_NULL_HANDLE;
        return Error{kNoLogicalDevice};
    }
    vkGetDeviceQueue(device, queue_family, 0, &queue);
    return {};
}

// Tears down in reverse order of creation: the pool before its device, and device and messenger
// before the instance. Each handle is checked and then cleared, so it works on a half-built
// context and does nothing on a second call.
void Context::destroy() {
    if (device) {
        // Nothing may be destroyed while the GPU still uses it, so all submitted work has to
        // finish first.
        vkDeviceWaitIdle(device);
        if (one_shot_pool_) vkDestroyCommandPool(device, one_shot_pool_, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    one_shot_pool_ = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    if (instance && debug_messenger) {
        auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy_messenger) destroy_messenger(instance, debug_messenger, nullptr);
    }
    debug_messenger = VK_NULL_HANDLE;
    if (instance) vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
    queue = VK_NULL_HANDLE;
    physical_device = VK_NULL_HANDLE;
    dxgi_interop = false;
}

// Blocks the calling thread until the GPU has finished, so whatever the recorded commands use can
// be released once it returns. The pool and queue are used without a lock, so calls must not
// overlap with each other or with other use of the queue.
Expected<void> Context::submit_once(const std::function<void(VkCommandBuffer)>& record) {
    if (!device) return Error{"no Vulkan device"};
    // The pool is created on first use and kept for later calls; destroy releases it. It does not
    // allow resetting single command buffers, so begin_one_time must not be used on buffers from
    // it.
    if (!one_shot_pool_) {
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pool_info.queueFamilyIndex = queue_family;
        if (vkCreateCommandPool(device, &pool_info, nullptr, &one_shot_pool_) != VK_SUCCESS) {
            one_shot_pool_ = VK_NULL_HANDLE;
            return Error{"vkCreateCommandPool failed"};
        }
    }
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = one_shot_pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(device, &alloc, &cmd) != VK_SUCCESS) return Error{"vkAllocateCommandBuffers failed"};
    VkFence fence = VK_NULL_HANDLE;
    // Shared by every exit after the allocation. It captures by reference, so it sees the fence
    // once that has been created and skips it before then.
    auto release = [&] {
        if (fence) vkDestroyFence(device, fence, nullptr);
        vkFreeCommandBuffers(device, one_shot_pool_, 1, &cmd);
    };
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cmd, &begin) != VK_SUCCESS) {
        release();
        return Error{"vkBeginCommandBuffer failed"};
    }
    // The callback only records; beginning, ending and submitting are done here, so it must not
    // end or submit the buffer itself.
    record(cmd);
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS) {
        release();
        return Error{"vkEndCommandBuffer failed"};
    }
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(device, &fence_info, nullptr, &fence) != VK_SUCCESS) {
        fence = VK_NULL_HANDLE;
        release();
        return Error{"vkCreateFence failed"};
    }
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (vkQueueSubmit(queue, 1, &submit, fence) != VK_SUCCESS) {
        release();
        return Error{"vkQueueSubmit failed"};
    }
    // No timeout: the buffer and fence may only be released once the GPU is
    // done with them, and a lost device ends the wait with an error anyway.
    const VkResult waited = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    if (waited != VK_SUCCESS) {
        // A failed wait does not show that the commands are finished, so the device is drained
        // before their buffer and fence are freed.
        vkDeviceWaitIdle(device);
        release();
        return Error{"vkWaitForFences failed"};
    }
    release();
    return {};
}

// ---------------------------------------------------------------------------
// Image

Image::Image(Image&& other) noexcept
    : device(std::exchange(other.device, VK_NULL_HANDLE)),
      image(std::exchange(other.image, VK_NULL_HANDLE)),
      memory(std::exchange(other.memory, VK_NULL_HANDLE)),
      view(std::exchange(other.view, VK_NULL_HANDLE)) {}

// Frees what this image holds before taking over the other's handles. The self check matters
// because destroy would otherwise clear the very handles about to be moved. The source is left
// empty, so its destructor frees nothing.
Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        destroy();
        device = std::exchange(other.device, VK_NULL_HANDLE);
        image = std::exchange(other.image, VK_NULL_HANDLE);
        memory = std::exchange(other.memory, VK_NULL_HANDLE);
        view = std::exchange(other.view, VK_NULL_HANDLE);
    }
    return *this;
}

Image::~Image() { destroy(); }

// Replaces whatever the image held before, so old handles and views become invalid even if the new
// creation fails. Each failing step calls destroy, which releases just the parts made so far and
// leaves the image empty.
bool Image::create(Context& context, VkFormat format, u32 width, u32 height, VkImageUsageFlags usage,
                   VkImageAspectFlags aspect) {
    destroy();
    if (!context.device) return false;
    device = context.device;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) {
        image = VK_NULL_HANDLE;
        destroy();
        return false;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device, image, &req);
    const int type = find_memory_type(context.physical_device, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<u32>(type);
    // The type is tested first, so the -1 that was cast to an unsigned index above never reaches
    // vkAllocateMemory.
    if (type < 0 || vkAllocateMemory(device, &alloc, nullptr, &memory) != VK_SUCCESS) {
        memory = VK_NULL_HANDLE;
        destroy();
        return false;
    }
    // Memory has to be bound before the view is created, as Vulkan does not accept a view of an
    // unbound image.
    if (vkBindImageMemory(device, image, memory, 0) != VK_SUCCESS) {
        destroy();
        return false;
    }
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {aspect, 0, 1, 0, 1};
    if (vkCreateImageView(device, &view_info, nullptr, &view) != VK_SUCCESS) {
        view = VK_NULL_HANDLE;
        destroy();
        return false;
    }
    return true;
}

// Does not wait for the GPU, so the caller must make sure no pending commands use the image. The
// view goes before the image it refers to, and the memory last.
void Image::destroy() {
    if (device) {
        if (view) vkDestroyImageView(device, view, nullptr);
        if (image) vkDestroyImage(device, image, nullptr);
        if (memory) vkFreeMemory(device, memory, nullptr);
    }
    view = VK_NULL_HANDLE;
    image = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
}

void destroy_image(Image& image) { image.destroy(); }

// ---------------------------------------------------------------------------
// Buffer

Buffer::Buffer(Buffer&& other) noexcept
    : device(std::exchange(other.device, VK_NULL_HANDLE)),
      buffer(std::exchange(other.buffer, VK_NULL_HANDLE)),
      memory(std::exchange(other.memory, VK_NULL_HANDLE)),
      mapped(std::exchange(other.mapped, nullptr)),
      capacity(std::exchange(other.capacity, 0)) {}

// Same pattern as the image's move: release, take over, leave the source empty. The mapping
// pointer and capacity move along, so the source rejects any non-empty write afterwards.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        destroy();
        device = std::exchange(other.device, VK_NULL_HANDLE);
        buffer = std::exchange(other.buffer, VK_NULL_HANDLE);
        memory = std::exchange(other.memory, VK_NULL_HANDLE);
        mapped = std::exchange(other.mapped, nullptr);
        capacity = std::exchange(other.capacity, 0);
    }
    return *this;
}

Buffer::~Buffer() { destroy(); }

// Makes sure the buffer holds at least size bytes. Growing builds a new buffer and drops the old
// contents without copying them, so the data must be written again, the handle and mapped pointer
// fetched anew, and the GPU done with the old buffer.
bool Buffer::create(Context& context, u64 size, VkBufferUsageFlags usage) {
    // A size of 0 succeeds without creating anything, so true does not promise a valid handle. The
    // usage flags are not compared when a buffer is kept; they take effect only on a new creation.
    if (size == 0 || (buffer && capacity >= size)) return true;
    destroy();
    if (!context.device) return false;
    device = context.device;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) {
        buffer = VK_NULL_HANDLE;
        destroy();
        return false;
    }
    VkMemoryRequirements req{};
    vkGetBufferMemoryRequirements(device, buffer, &req);
    constexpr VkMemoryPropertyFlags kVisible =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    int type = -1;
    // Read-backs are read by the CPU every frame: cached memory first.
    if (usage & VK_BUFFER_USAGE_TRANSFER_DST_BIT) {
        type = find_memory_type(context.physical_device, req.memoryTypeBits,
                                kVisible | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    }
    // Reached for uploads, and for read-backs when no cached type fits. Both searches ask for
    // coherent memory, so neither CPU writes nor reads need an explicit flush or invalidate.
    if (type < 0) type = find_memory_type(context.physical_device, req.memoryTypeBits, kVisible);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = static_cast<u32>(type);
    if (type < 0 || vkAllocateMemory(device, &alloc, nullptr, &memory) != VK_SUCCESS) {
        memory = VK_NULL_HANDLE;
        destroy();
        return false;
    }
    if (vkBindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS ||
        vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
        mapped = nullptr;
        destroy();
        return false;
    }
    // Records the requested size, not the possibly larger req.size, so write stays within the
    // range the buffer was created with.
    capacity = size;
    return true;
}

// Like the image's destroy, it does not wait for the GPU. Clearing capacity together with the
// handles makes the next create start afresh.
void Buffer::destroy() {
    if (device) {
        if (mapped) vkUnmapMemory(device, memory);
        if (buffer) vkDestroyBuffer(device, buffer, nullptr);
        if (memory) vkFreeMemory(device, memory, nullptr);
    }
    mapped = nullptr;
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    capacity = 0;
}

bool Buffer::write(const void* bytes, u64 length, u64 offset) {
    // An empty write succeeds even without a buffer, and bytes is then not read, while a non-empty
    // write without a mapping fails.
    if (!mapped || length == 0) return length == 0;
    // Subtracting instead of adding avoids wrap-around for huge values. With capacity 256 and
    // offset 200, a length of 56 fits exactly and 57 is refused. The first test keeps the
    // subtraction from going below zero.
    if (offset > capacity || length > capacity - offset) return false;
    std::memcpy(static_cast<u8*>(mapped) + offset, bytes, length);
    return true;
}

void destroy_buffer(Buffer& buffer) { buffer.destroy(); }

}  // namespace quarl::render::vk
