// The texture cache: the textures a display list names, as Vulkan images the
// renderer binds.
//
// Requests are keyed by the texture's TCW, the key-relevant TSP bits, the
// wrap flag and, for palette textures, the palette banks they use. A miss
// decodes the texture from video memory (or takes a replacement from a
// texture pack or the vehicle pack), builds mip levels, records the upload
// into the caller's command buffer through a ring of staging buffers and
// allocates a descriptor set (combined image and sampler, binding 0). Per
// render the caller advances the frame (end_frame), drops what the guest has
// overwritten (invalidate, invalidate_dirty_pages), clears on a stride change
// and refreshes the palette. Game thread only.
//
// The pure parts (keys, sampler settings, mip chains) are in
// texture_cache.cpp, the GPU side in texture_cache_gpu.cpp.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "render/texture_decode.h"
#include "render/texture_pack.h"
#include "render/vehicle_pack.h"
#include "render/vk/context.h"
#include "runtime/types.h"

namespace quarl::render {

// Bits 63-32 TCW, 17-7 TSP bits 18-8, 6 the wrap flag, 5-0 TSP bits 5-0;
// palette textures XOR their bank fold in above bit 6.
using TextureKey = u64;

inline constexpr u32 kTextureCacheEvictAt = 1536;
inline constexpr u32 kTextureCacheEvictTo = 1024;
inline constexpr u32 kTextureCacheMaxSets = 2048;
inline constexpr u64 kUploadSlotBytes = 0x800000;
inline constexpr u32 kUploadSlots = 4;
inline constexpr u32 kRememberedRanges = 64;
inline constexpr u32 kPaletteBanks = 64;

struct TextureEntry {
    VkImage image = VK_NULL_HANDLE;  // null for a failed texture
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;    // owned by the sampler cache
    VkDescriptorSet set = VK_NULL_HANDLE;  // null: a failed entry
    vk::Buffer staging;                    // only when the upload did not fit the ring
    TextureInfo info;
    u64 last_used = 0;
};

// What the cache remembers of a raw key between renders.
struct PaletteMemo {
    bool valid = false;       // TextureInfo::from_words succeeded
    bool palettized = false;  // valid and PAL4 or PAL8
    u32 palette_base = 0;
    u32 colours = 0;  // 16 for PAL4, 256 otherwise
};

// The key before the palette fold.
u64 texture_raw_key(u32 tcw, u32 tsp, bool wrap);

// XORs the fold of the banks [palette_base / 16, (palette_base + colours) /
// 16), at most bank 63, into `raw` above bit 6.
TextureKey fold_palette_banks(u64 raw, u32 palette_base, u32 colours, const u64* bank_hash);

// FNV-1a over each 16-entry bank of the converted palette.
void hash_palette_banks(const u32* palette, u64* bank_hash);

// The sampler cache's key: TSP bits 13-18 in bits 0-5, the wrap flag in 6,
// TSP bits 8-11 in 7-10, anisotropy from bit 12, ui in 24, vehicle in 25.
u32 sampler_key(u32 tsp, bool wrap, u32 anisotropy, bool ui, bool vehicle);

// The LOD bias of TSP bits 11-8.
float texture_lod_bias(u32 tsp);

// The sampler for a TSP: filter, mip-map mode, address modes, LOD bias and
// anisotropy (`device_anisotropy` and `device_max` are the context's).
VkSamplerCreateInfo sampler_create_info(u32 tsp, bool wrap, bool ui, bool vehicle, u32 anisotropy,
                                        bool device_anisotropy, float device_max);

// Levels below a width x height image, each half the previous one (at least
// 1) down to 1 x 1, every pixel the rounded mean of its 2 x 2 source block
// per channel. None when a side is 0 or fewer than width x height pixels are
// given.
std::vector<std::vector<u32>> build_mip_chain(const std::vector<u32>& pixels, u32 width, u32 height);

// Staging bytes an upload of width x height with `extra_levels` smaller
// levels takes: each level's bytes rounded up to 16.
u64 texture_upload_bytes(u32 width, u32 height, u32 extra_levels);

class TextureCache {
public:
    u32 evicted = 0;
    u32 created = 0;
    u32 failed = 0;
    u32 hits = 0;
    u64 decode_ns = 0;
    u64 upload_ns = 0;
    u32 invalidated = 0;

    u32 anisotropy = 1;

    std::unordered_map<u64, PaletteMemo> palette_memo;
    std::array<u64, kPaletteBanks> bank_hash{};
    u64 frame = 1;
    std::array<vk::Buffer, kUploadSlots> upload_slots;
    std::vector<std::pair<u64, TextureEntry>> retired;
    u32 upload_slot = 0;
    u64 upload_offset = 0;
    vk::Context* context = nullptr;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::unordered_map<TextureKey, TextureEntry> textures;
    std::unordered_map<u32, VkSampler> samplers;
    TextureEntry white;
    const u8* vram = nullptr;
    u64 vram_size = 0;
    u32 stride = 0;
    std::array<u32, kPaletteEntries> palette{};
    std::string error;  // why the last texture could not be made
    TexturePack pack;
    VehiclePack vehicle;
    std::vector<std::pair<u32, u32>> remembered;

    TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;
    ~TextureCache();

    // Keeps both and creates the descriptor pool (2048 sets, freeable).
    Expected<void> init(vk::Context& ctx, VkDescriptorSetLayout set_layout);
    // Video memory and palette RAM (PAL_RAM_CTRL & 3); also clears.
    void set_sources(const u8* vram_bytes, u64 vram_bytes_size, const u32* palette_ram, u32 palette_format);
    // True when the converted palette changed.
    bool update_palette(const u32* palette_ram, u32 palette_format);
    // The set to bind, or null (no sources, reserved format, data outside
    // video memory, upload or allocation failure). Uploads go into `cmd`.
    VkDescriptorSet get(VkCommandBuffer cmd, u32 tcw, u32 tsp, bool wrap);
    // The 1 x 1 white texture of untextured primitives.
    VkDescriptorSet white_texture(VkCommandBuffer cmd);
    // Once per render, before its requests.
    void end_frame();
    // Drops every entry overlapping [begin, end); how many.
    u64 invalidate(u32 begin, u32 end, bool remember);
    // With `any_dirty` set: clears it, invalidates each maximal run of set
    // bits (bit i covers bytes [i * 4096, (i + 1) * 4096)) unless `enabled`
    // is false, and clears every bit. Returns the entries dropped.
    u64 invalidate_dirty_pages(u64* bits, size_t words, bool& any_dirty, bool enabled = true);
    // Waits for the device, destroys every cached and retired texture.
    void clear();
    // clear(), then the white texture, ring, samplers and pool; safe twice.
    void destroy();

    // Internal steps, public for the renderer's tests.
    void retire(TextureEntry& entry);
    void retire_uploads(bool all);
    void hash_palette_banks();
    VkSampler sampler(u32 tsp, bool wrap, bool ui, bool vehicle);
    bool upload(VkCommandBuffer cmd, TextureEntry& entry, const std::vector<u32>& pixels, u32 width, u32 height,
                const std::vector<std::vector<u32>>& levels);

private:
    bool overlaps_remembered(const TextureInfo& info) const;
    VkDescriptorSet finish(TextureEntry& entry, u32 tsp, bool wrap, bool ui, bool vehicle);
};

}  // namespace quarl::render
