/*
 * Opens the Vulkan instance and finds the adapter an application asks for by its LUID.
 * create_factory makes the instance and a factory that holds it; the factory walks the physical
 * devices, computes each one's LUID with luid_of and wraps the first match as an adapter with a
 * UTF-16 name. That adapter is what create_device takes, and the device made from it comes back
 * here for a window's swap chain, which is built elsewhere.
 */
#include "platform/present_layer/factory.h"

#include <vector>

#include "platform/present_layer/gpu_objects.h"

namespace quarl::platform::present {

namespace gpu {

// Null when creation failed. Vulkan wants everything made from an instance destroyed before it.
Instance::~Instance() {
    if (instance) vkDestroyInstance(instance, nullptr);
}

Result GpuAdapter::get_desc(AdapterDesc* out) {
    if (!out) return kInvalidArgument;
    *out = desc;
    return kOk;
}

}  // namespace gpu

namespace {

// UTF-8 to UTF-16; bytes that do not form a character become U+FFFD.
std::u16string widen(const char* text) {
    // The lead byte gives the number of continuation bytes, each adding six bits: C3 A9 starts as
    // 3 and becomes 0xE9.
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        u32 c = *s++;
        int more = 0;
        if (c >= 0xF0 && c < 0xF8) {
            c &= 0x07;
            more = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            more = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            more = 1;
        } else if (c >= 0x80) {
            c = 0xFFFD;
        }
        for (; more > 0; --more) {
            // The offending byte is not consumed and is read again as a new start: C3 41 gives
            // U+FFFD, then "A". The terminating zero fails this test too, so a cut-off sequence
            // cannot run past the end.
            if ((*s & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (*s++ & 0x3F);
        }
        // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, giving D83D
        // and DE00.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c));
        }
    }
    return out;
}

class GpuFactory final : public Factory {
public:
    std::shared_ptr<gpu::Instance> instance;

    Result enum_adapter_by_luid(const Luid& luid, std::shared_ptr<Adapter>* adapter) override {
        if (!adapter) return kInvalidArgument;
        u32 count = 0;
        if (vkEnumeratePhysicalDevices(instance->instance, &count, nullptr) != VK_SUCCESS) return kFail;
        std::vector<VkPhysicalDevice> devices(count);
        // As in device.cpp, VK_INCOMPLETE is accepted and the list trimmed to what was filled.
        if (vkEnumeratePhysicalDevices(instance->instance, &count, devices.data()) < 0) return kFail;
        devices.resize(count);
        for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceIDProperties id{};
            id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
            VkPhysicalDeviceProperties2 props{};
            props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            props.pNext = &id;
            vkGetPhysicalDeviceProperties2(device, &props);
            Luid found;
            // `found` is set only when luid_of succeeds, so the comparison must come last. Devices
            // below Vulkan 1.1 are skipped because the layer uses 1.1 functions without enabling
            // extensions for them.
            if (props.properties.apiVersion < VK_API_VERSION_1_1 || !luid_of(id, &found) || !(found == luid)) continue;
            auto made = std::make_shared<gpu::GpuAdapter>();
            made->instance = instance;
            made->physical_device = device;
            made->desc.description = widen(props.properties.deviceName);
            made->desc.luid = found;
            *adapter = std::move(made);
            return kOk;
        }
        return kNotFound;
    }

    // A feature other than tearing is reported as unsupported with kOk, not as an error.
    Result check_feature_support(Feature feature, bool* supported) override {
        if (!supported) return kInvalidArgument;
        // The presenting thread can put a frame up at any moment, so a present
        // may always skip the wait for the refresh.
        *supported = feature == Feature::PresentAllowTearing;
        return kOk;
    }

    Result create_swap_chain_for_window(Device& device, const NativeWindow& window, const SwapChainDesc& desc,
                                        std::shared_ptr<SwapChain>* swap_chain) override;

    Result make_window_association(const NativeWindow& window, u32 flags) override {
        if (!window) return kInvalidArgument;
        if (flags & ~(kNoWindowChanges | kNoAltEnter)) return kInvalidArgument;
        return kOk;
    }
};

}  // namespace

// Made in swap_chain.cpp, which owns the display side.
Result make_window_swap_chain(gpu::GpuDevice& device, const NativeWindow& window, const SwapChainDesc& desc,
                              std::shared_ptr<SwapChain>* swap_chain);

// Defined outside the class because make_window_swap_chain must be declared first, and outside the
// unnamed namespace, where it could not link to swap_chain.cpp.
Result GpuFactory::create_swap_chain_for_window(Device& device, const NativeWindow& window, const SwapChainDesc& desc,
                                                std::shared_ptr<SwapChain>* swap_chain) {
    auto* gpu_device = dynamic_cast<gpu::GpuDevice*>(&device);
    if (!gpu_device || !swap_chain) return kInvalidArgument;
    return make_window_swap_chain(*gpu_device, window, desc, swap_chain);
}

// No flags are defined, so anything but 0 is refused. `factory` is written only on success.
Result create_factory(u32 flags, std::shared_ptr<Factory>* factory) {
    if (!factory || flags != 0) return kInvalidArgument;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "quarlon presentation";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    auto instance = std::make_shared<gpu::Instance>();
    if (vkCreateInstance(&info, nullptr, &instance->instance) != VK_SUCCESS) {
        instance->instance = VK_NULL_HANDLE;
        return kUnsupported;
    }
    auto made = std::make_shared<GpuFactory>();
    made->instance = std::move(instance);
    *factory = std::move(made);
    return kOk;
}

// Takes the driver's LUID when it has one, else folds the 16-byte device UUID into 8 bytes by XOR
// of its halves: 0x12 at index 0 and 0x34 at index 8 give 0x26. Returns false, leaving `luid`
// alone, when the UUID is all zero.
bool luid_of(const VkPhysicalDeviceIDProperties& id, Luid* luid) {
    u8 bytes[VK_LUID_SIZE] = {};
    bool any = false;
    if (id.deviceLUIDValid) {
        for (u32 i = 0; i < VK_LUID_SIZE; ++i) bytes[i] = id.deviceLUID[i];
        any = true;
    } else {
        for (u32 i = 0; i < VK_LUID_SIZE; ++i) {
            bytes[i] = static_cast<u8>(id.deviceUUID[i] ^ id.deviceUUID[i + VK_LUID_SIZE]);
            // Looks at the UUID bytes before the XOR, since two equal halves fold to zero and
            // still identify a device.
            any = any || id.deviceUUID[i] != 0 || id.deviceUUID[i + VK_LUID_SIZE] != 0;
        }
    }
    if (!any) return false;
    // Lowest byte first, whatever the machine's byte order: 78 56 34 12 gives 0x12345678.
    luid->low = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
                static_cast<u32>(bytes[3]) << 24;
    luid->high = static_cast<s32>(static_cast<u32>(bytes[4]) | static_cast<u32>(bytes[5]) << 8 |
                                  static_cast<u32>(bytes[6]) << 16 | static_cast<u32>(bytes[7]) << 24);
    return true;
}

}  // namespace quarl::platform::present
