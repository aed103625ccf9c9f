// Entry of the presentation layer: a factory that finds the adapter of a
// Vulkan device by its LUID, reports what the system allows, and makes swap
// chains on native windows.
#pragma once

#include <vulkan/vulkan.h>

#include <memory>
#include <string>

#include "platform/present_layer/swap_chain.h"

namespace quarl::platform::present {

struct Luid {
    u32 low = 0;
    s32 high = 0;
    bool operator==(const Luid&) const = default;
};

struct AdapterDesc {
    std::u16string description;
    Luid luid;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual Result get_desc(AdapterDesc* desc) = 0;
};

enum class Feature : u32 { PresentAllowTearing = 0 };

class Factory {
public:
    virtual ~Factory() = default;
    // kNotFound when no adapter has that LUID.
    virtual Result enum_adapter_by_luid(const Luid& luid, std::shared_ptr<Adapter>* adapter) = 0;
    virtual Result check_feature_support(Feature feature, bool* supported) = 0;
    virtual Result create_swap_chain_for_window(Device& device, const NativeWindow& window, const SwapChainDesc& desc,
                                                std::shared_ptr<SwapChain>* swap_chain) = 0;
    // kNoWindowChanges / kNoAltEnter: the layer never changes the window or
    // answers keys itself, so this only checks the window.
    virtual Result make_window_association(const NativeWindow& window, u32 flags) = 0;
};

Result create_factory(u32 flags, std::shared_ptr<Factory>* factory);

// The adapter identity of a Vulkan physical device: its LUID when it has a
// valid one, else (systems without LUIDs) the two halves of its device UUID
// folded together. False when it has neither.
bool luid_of(const VkPhysicalDeviceIDProperties& id, Luid* luid);

}  // namespace quarl::platform::present
