// The texture cache's pure parts: keys, palette folds, sampler settings and
// mip chains. The GPU side is texture_cache_gpu.cpp.
#include "render/vk/texture_cache.h"

#include <algorithm>

namespace quarl::render {

namespace {

constexpr u64 kFoldStart = 0x9E3779B97F4A7C15ull;
constexpr u64 kFnvPrime = 0x100000001B3ull;
constexpr u64 kFnvOffset = 0xCBF29CE484222325ull;

}  // namespace

// Shifting TSP down by one puts bits 8-18 at 7-17 and leaves bit 6 free for the wrap flag: TSP
// 0x100 becomes 0x80. TSP bits 6, 7 and 19 upwards are dropped, so requests that differ only there
// share one texture.
u64 texture_raw_key(u32 tcw, u32 tsp, bool wrap) {
    return (u64(tcw) << 32) | ((tsp >> 1) & 0x3FF80u) | (u64(wrap) << 6) | (tsp & 0x3Fu);
}

// Chains the bank hashes in order. PAL4 at base 32 takes bank 2 alone (32 / 16 up to 48 / 16),
// PAL8 at base 256 takes banks 16 to 31. A base past the last bank folds nothing but the start
// value.
TextureKey fold_palette_banks(u64 raw, u32 palette_base, u32 colours, const u64* bank_hash) {
    u64 fold = kFoldStart;
    for (u32 i = palette_base / 16; i < (palette_base + colours) / 16 && i < kPaletteBanks; ++i) {
        fold = (fold ^ bank_hash[i]) * kFnvPrime;
    }
    // The low 7 bits are masked out of the fold, so the wrap flag and TSP bits 5-0 stay exact in
    // the key.
    return raw ^ (fold & ~u64(0x7F));
}

// `palette` must hold 16 entries for each of the kPaletteBanks banks. Each bank is hashed apart,
// so a changed colour alters the keys of only those textures that use its bank.
void hash_palette_banks(const u32* palette, u64* bank_hash) {
    for (u32 bank = 0; bank < kPaletteBanks; ++bank) {
        u64 h = kFnvOffset;
        for (u32 i = 0; i < 16; ++i) h = (h ^ palette[bank * 16 + i]) * kFnvPrime;
        bank_hash[bank] = h;
    }
}

// Must cover every input that sampler_create_info turns into a setting. A TSP bit read there but
// missing here would make two different samplers share one cache slot.
u32 sampler_key(u32 tsp, bool wrap, u32 anisotropy, bool ui, bool vehicle) {
    return ((((tsp >> 12) & 0x7Eu) | (tsp & 0xF00u)) >> 1) | (u32(wrap) << 6) | (anisotropy << 12) | (u32(ui) << 24) |
           (u32(vehicle) << 25);
}

float texture_lod_bias(u32 tsp) {
    static constexpr float kBias[16] = {0, -4, -2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return kBias[(tsp >> 8) & 0xF];
}

VkSamplerCreateInfo sampler_create_info(u32 tsp, bool wrap, bool ui, bool vehicle, u32 anisotropy,
                                        bool device_anisotropy, float device_max) {
    const u32 filter_mode = (tsp >> 13) & 3;
    const bool linear = ui || vehicle || filter_mode != 0;
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    // Filter mode 1 blends within a level but picks the nearest one, unless anisotropy above 1
    // asks for blending between levels too.
    info.mipmapMode = (filter_mode >= 2 || (linear && anisotropy > 1)) ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                       : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    auto mode = [&](u32 clamp_bit, u32 flip_bit) {
        // Clamping wins over mirroring when both bits are set, and UI images or requests without
        // wrap clamp whatever the TSP says.
        if (ui || !wrap || ((tsp >> clamp_bit) & 1)) return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        return ((tsp >> flip_bit) & 1) ? VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT : VK_SAMPLER_ADDRESS_MODE_REPEAT;
    };
    info.addressModeU = mode(16, 18);
    info.addressModeV = mode(15, 17);
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.mipLodBias = texture_lod_bias(tsp);
    if (linear && device_anisotropy && anisotropy > 1) {
        info.anisotropyEnable = VK_TRUE;
        // Vulkan rejects a value above the device limit: a request for 16 on a device that allows
        // 8 gives 8.
        info.maxAnisotropy = std::min(float(anisotropy), device_max);
    } else {
        info.anisotropyEnable = VK_FALSE;
        info.maxAnisotropy = 1.0f;
    }
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = 0.0f;
    // High enough to leave the number of levels in the image view as the only limit.
    info.maxLod = 1000.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    return info;
}

std::vector<std::vector<u32>> build_mip_chain(const std::vector<u32>& pixels, u32 width, u32 height) {
    std::vector<std::vector<u32>> levels;
    if (width == 0 || height == 0 || pixels.size() < size_t(width) * height) return levels;
    const std::vector<u32>* src = &pixels;
    u32 w = width, h = height;
    while (w > 1 || h > 1) {
        const u32 nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
        std::vector<u32> next(size_t(nw) * nh);
        for (u32 y = 0; y < nh; ++y) {
            // The clamp matters once a side has reached 1: with h = 1 both rows are row 0, which
            // is then counted twice. An odd side loses its last row or column, as 5 halves to 2
            // and reads only 0 to 3.
            const u32 y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
            for (u32 x = 0; x < nw; ++x) {
                const u32 x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
                const u32 p[4] = {(*src)[size_t(y0) * w + x0], (*src)[size_t(y0) * w + x1], (*src)[size_t(y1) * w + x0],
                                  (*src)[size_t(y1) * w + x1]};
                u32 out = 0;
                for (int c = 0; c < 32; c += 8) {
                    const u32 sum =
                        ((p[0] >> c) & 0xFF) + ((p[1] >> c) & 0xFF) + ((p[2] >> c) & 0xFF) + ((p[3] >> c) & 0xFF);
                    // Adding 2 before the shift rounds to nearest: values 0, 0, 1, 1 sum to 2 and
                    // give 1 instead of 0.
                    out |= ((sum + 2) >> 2) << c;
                }
                next[size_t(y) * nw + x] = out;
            }
        }
        levels.push_back(std::move(next));
        // Taken again after each push_back, because growth of `levels` moves its elements and
        // would leave the old pointer dangling.
        src = &levels.back();
        w = nw;
        h = nh;
    }
    return levels;
}

u64 texture_upload_bytes(u32 width, u32 height, u32 extra_levels) {
    u64 total = 0;
    for (u32 i = 0; i <= extra_levels; ++i) {
        // Shifting a 32-bit value by 32 or more is undefined, hence the guard. An 8 x 8 image with
        // 3 extra levels takes 256 + 64 + 16 + 16 = 352 bytes, the last level's 4 bytes being
        // rounded up.
        const u64 w = std::max(1u, i < 32 ? width >> i : 0u), h = std::max(1u, i < 32 ? height >> i : 0u);
        total += (w * h * 4 + 15) & ~u64(15);
    }
    return total;
}

}  // namespace quarl::render
