// The texture cache's GPU side: entries, uploads, samplers, descriptor sets,
// eviction and invalidation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/env/switches.h"
#include "render/png.h"
#include "render/texture_hash.h"
#include "render/vk/texture_cache.h"

namespace quarl::render {

namespace {

constexpr const char* kPoolFailed = "vkCreateDescriptorPool failed";
constexpr const char* kPoolExhausted = "the descriptor pool is exhausted";
constexpr u32 kMaxMipDumps = 64;

// QUARL_TEX_SLOW: milliseconds above which a decode is reported; -1 is off.
double tex_slow_ms() {
    // Read once, at the first call, so later changes to the switch have no effect. Text that is
    // not a number counts as 0 and reports every decode that takes measurable time.
    static const double value = [] {
        const char* text = env::text<env::Switch::tex_slow>();
        return text && *text ? std::atof(text) : -1.0;
    }();
    return value;
}

// QUARL_NO_MIPMAPS: set at all, even empty, turns guest mip levels off.
bool no_mipmaps() {
    static const bool value = env::flag<env::Switch::no_mipmaps>();
    return value;
}

// QUARL_DUMP_MIPS: the folder that receives the levels of new mip-mapped
// textures; read at each creation.
const char* dump_mips_dir() {
    const char* text = env::text<env::Switch::dump_mips>();
    return text && *text ? text : nullptr;
}

// Counts dumped textures, not files, over the whole process and all caches; dump_mips stops at
// kMaxMipDumps.
u32 g_mip_dumps = 0;

u64 ns_since(std::chrono::steady_clock::time_point start) {
    return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// A limit of 0 means no limit is known, and nothing is then too large.
bool too_large(const Rgba8Image& image, u32 limit) {
    return limit != 0 && (image.width > limit || image.height > limit);
}

// Writes squares, taking both sides from the width, so `top` must hold width x width pixels and
// each level half the side of the one before. A 64-wide texture at 0x123456 gives
// 123456_l0_64.png, then 123456_l1_32.png.
void dump_mips(const TextureInfo& info, const std::vector<u32>& top, const std::vector<std::vector<u32>>& levels) {
    const char* dir = dump_mips_dir();
    if (!dir || g_mip_dumps >= kMaxMipDumps) return;
    ++g_mip_dumps;
    char name[64];
    std::snprintf(name, sizeof name, "%06x_l0_%u.png", info.address, info.width);
    png::write_file(std::filesystem::path(dir) / name, top.data(), info.width, info.width);
    for (size_t i = 0; i < levels.size(); ++i) {
        const u32 side = info.width >> (i + 1);
        std::snprintf(name, sizeof name, "%06x_l%zu_%u.png", info.address, i + 1, side);
        png::write_file(std::filesystem::path(dir) / name, levels[i].data(), side, side);
    }
}

}  // namespace

TextureCache::TextureCache() = default;

TextureCache::~TextureCache() { destroy(); }

// The context is kept by pointer and used again by destroy(), so it has to outlive the cache or at
// least the call to destroy(). It is stored before the pool is made, so that destroy() still works
// after a failure here.
Expected<void> TextureCache::init(vk::Context& ctx, VkDescriptorSetLayout set_layout) {
    context = &ctx;
    layout = set_layout;
    pack.max_image_side = ctx.max_image_size;
    // Each set holds one combined image sampler, so the pool needs as many descriptors as sets.
    // The count lies above kTextureCacheEvictAt to leave room for retired textures, which keep
    // their sets until they are freed.
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kTextureCacheMaxSets};
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Without this flag Vulkan does not allow the single sets to be freed, as retire() does.
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    info.maxSets = kTextureCacheMaxSets;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    if (!ctx.device || vkCreateDescriptorPool(ctx.device, &info, nullptr, &pool) != VK_SUCCESS) {
        pool = VK_NULL_HANDLE;
        return Error{kPoolFailed};
    }
    return {};
}

// Keeps the pointer to video memory, not a copy, so the memory must stay valid for later get()
// calls. A null `palette_ram` leaves the earlier palette in place. The bank hashes are made after
// the conversion because get() builds its keys from them.
void TextureCache::set_sources(const u8* vram_bytes, u64 vram_bytes_size, const u32* palette_ram, u32 palette_format) {
    vram = vram_bytes;
    vram_size = vram_bytes_size;
    if (palette_ram) convert_palette(palette_ram, palette_format, palette.data());
    hash_palette_banks();
    clear();
}

// Drops no texture when the palette changes. The new bank hashes give palette textures new keys,
// so they miss and are decoded again, while the old entries stay until evicted or invalidated and
// are hit again if the earlier colours return.
bool TextureCache::update_palette(const u32* palette_ram, u32 palette_format) {
    if (!palette_ram) return false;
    std::array<u32, kPaletteEntries> next = palette;
    convert_palette(palette_ram, palette_format, next.data());
    if (next == palette) return false;
    palette = next;
    hash_palette_banks();
    return true;
}

void TextureCache::hash_palette_banks() { render::hash_palette_banks(palette.data(), bank_hash.data()); }

// Both ranges are half open, so a texture that starts exactly where a remembered range ends does
// not overlap it. The 64-bit end keeps a texture near the top of the address range from wrapping
// round.
bool TextureCache::overlaps_remembered(const TextureInfo& info) const {
    const u64 begin = info.address, end = begin + info.byte_size();
    for (const auto& [b, e] : remembered) {
        if (begin < e && b < end) return true;
    }
    return false;
}

// Answers from `textures` when the key is known; otherwise it picks a pack image, a vehicle image
// or the decoded guest texture, in that order of preference, then runs upload() and finish() and
// stores the entry. A miss records copies and barriers, so `cmd` must be recording outside a
// render pass.
VkDescriptorSet TextureCache::get(VkCommandBuffer cmd, u32 tcw, u32 tsp, bool wrap) {
    if (!vram || !context || !context->device) return VK_NULL_HANDLE;

    const u64 raw = texture_raw_key(tcw, tsp, wrap);
    // The words are parsed for the key only on the first request for a raw key. Later hits need
    // just the palette range from the memo.
    auto memo = palette_memo.find(raw);
    if (memo == palette_memo.end()) {
        TextureInfo probe;
        PaletteMemo m;
        m.valid = TextureInfo::from_words(tcw, tsp, stride, probe);
        const auto format = PixelFormat(probe.format);
        m.palettized = m.valid && (format == PixelFormat::PAL4 || format == PixelFormat::PAL8);
        m.palette_base = probe.palette_base;
        m.colours = format == PixelFormat::PAL4 ? 16 : 256;
        memo = palette_memo.emplace(raw, m).first;
    }
    // The fold reads `bank_hash`, so a palette update has to come before the render's requests, or
    // they would find textures in the old colours.
    const TextureKey key = memo->second.palettized ? fold_palette_banks(raw, memo->second.palette_base,
                                                                        memo->second.colours, bank_hash.data())
                                                   : raw;

    // Stored failures are found here as well: their set is null, which the caller gets back
    // without another decode. Setting `last_used` is what protects an entry from eviction.
    if (auto hit = textures.find(key); hit != textures.end()) {
        ++hits;
        hit->second.last_used = frame;
        return hit->second.set;
    }

    TextureEntry entry;
    entry.last_used = frame;
    // Failures that the same words will always meet are kept, so they are
    // answered at once; failures of the moment (memory, the pool) are not,
    // so the texture is made again on a later render.
    auto store_failed = [&] {
        ++failed;
        // Both uses of this path come before upload(), so no recorded command names the entry yet
        // and it can be destroyed at once.
        retire(entry);
        entry = TextureEntry{};
        entry.last_used = frame;
        textures.emplace(key, std::move(entry));
        return VK_NULL_HANDLE;
    };
    // Commands already recorded may name the new image: it waits in
    // `retired` like an invalidated texture.
    auto fail_for_now = [&] {
        ++failed;
        retired.emplace_back(frame, std::move(entry));
        return VK_NULL_HANDLE;
    };
    if (!TextureInfo::from_words(tcw, tsp, stride, entry.info)) return store_failed();
    // Refers into `entry`, so it must not be read once the entry has been moved into `textures` or
    // `retired`.
    const TextureInfo& info = entry.info;

    std::optional<u64> hash;
    const Rgba8Image* replacement = nullptr;
    bool from_pack = false, is_vehicle = false;
    // Hashing costs time on every miss, so it is done only when a pack, a dump folder or the
    // vehicle pack can use the result. Textures in a remembered range skip the hash and both
    // packs, and always show the guest's own pixels.
    const bool searching = !pack.files.empty() || !pack.dump_dir.empty() || vehicle.in_use();
    const bool remembered_range = searching && overlaps_remembered(info);
    if (searching && !remembered_range) {
        const auto start = std::chrono::steady_clock::now();
        u64 h = 0;
        const bool ok = texture_hash(info, vram, vram_size, palette.data(), h);
        pack.hash_ms += double(ns_since(start)) / 1e6;
        if (ok) {
            ++pack.hashed;
            hash = h;
            if (!pack.files.empty()) {
                replacement = pack.load(info, h);
                if (replacement && too_large(*replacement, context->max_image_size)) {
                    std::fprintf(stderr, "texture pack: %ux%u is larger than this GPU allows (%u)\n",
                                 replacement->width, replacement->height, context->max_image_size);
                    // Falls back to the guest texture, since the condition below then decodes it.
                    replacement = nullptr;
                }
                from_pack = replacement != nullptr;
            }
        }
    }

    std::vector<u32> pixels;
    // With a replacement the guest pixels are needed only for the dump. Without a dump folder the
    // decode is skipped and `pixels` stays empty.
    if (!replacement || !pack.dump_dir.empty()) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = info.decode(vram, vram_size, palette.data(), pixels);
        const u64 took = ns_since(start);
        decode_ns += took;
        const double slow = tex_slow_ms();
        if (slow >= 0 && double(took) / 1e6 > slow) {
            std::fprintf(stderr, "texture decode %.2f ms: %s\n", double(took) / 1e6, info.describe().c_str());
        }
        if (!ok) return store_failed();
        if (hash) TextureDump::write(pack, info, *hash, pixels);
    }

    // Comes after the decode because the lookup takes the decoded pixels; without a replacement
    // they have been filled in by now. `hash` may still be empty if hashing failed.
    if (!replacement && vehicle.in_use() && !remembered_range) {
        const Rgba8Image* found = vehicle.lookup(info, hash, vram, vram_size, pixels);
        if (found && !too_large(*found, context->max_image_size)) {
            replacement = found;
            is_vehicle = true;
        }
    }

    std::vector<std::vector<u32>> levels;
    if (!replacement && info.mipmapped && !no_mipmaps()) {
        // The guest's own smaller levels are decoded as squares down to a side of 8: a width of
        // 256 gives 128, 64, 32, 16 and 8. A level that cannot be decoded ends the chain, and the
        // texture is made with the levels found so far.
        for (u32 side = info.width / 2; side >= 8; side /= 2) {
            TextureInfo level = info;
            level.width = level.height = side;
            std::vector<u32> out;
            if (!level.decode(vram, vram_size, palette.data(), out)) break;
            levels.push_back(std::move(out));
        }
        dump_mips(info, pixels, levels);
    }

    bool ui = false;
    const auto start = std::chrono::steady_clock::now();
    bool uploaded;
    if (replacement) {
        // The image takes the size of the replacement and a chain computed down to 1 x 1.
        // `entry.info` still describes the guest texture, so invalidate() goes on matching it by
        // guest memory.
        uploaded = upload(cmd, entry, replacement->pixels, replacement->width, replacement->height,
                          build_mip_chain(replacement->pixels, replacement->width, replacement->height));
    } else {
        uploaded = upload(cmd, entry, pixels, info.width, info.height, levels);
    }
    upload_ns += ns_since(start);
    if (!uploaded) return fail_for_now();
    if (from_pack) {
        ++pack.replaced;
        // `hash` has a value here, because a pack image is only looked up once hashing has
        // succeeded.
        ui = pack.ui_hashes.count(*hash) != 0;
    }

    // The handle is copied out before the entry is moved into the map, and the UI flag has to be
    // known by now because it selects the sampler.
    const VkDescriptorSet set = finish(entry, tsp, wrap, ui, is_vehicle);
    if (!set) return fail_for_now();
    ++created;
    textures.emplace(key, std::move(entry));
    return set;
}

// Needs the view that upload() made. The sampler is fetched first, so a failure there uses up no
// descriptor set. The entry only borrows the sampler, which other entries may share.
VkDescriptorSet TextureCache::finish(TextureEntry& entry, u32 tsp, bool wrap, bool ui, bool vehicle_image) {
    entry.sampler = sampler(tsp, wrap, ui, vehicle_image);
    if (!entry.sampler) return VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &layout;
    if (!pool || vkAllocateDescriptorSets(context->device, &alloc, &entry.set) != VK_SUCCESS) {
        // retire() frees any set that is not null, so a failed allocation must not leave a value
        // behind.
        entry.set = VK_NULL_HANDLE;
        error = kPoolExhausted;
        return VK_NULL_HANDLE;
    }
    // The layout named here must be the one the last barrier in upload() leaves the image in.
    VkDescriptorImageInfo image{entry.sampler, entry.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = entry.set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(context->device, 1, &write, 0, nullptr);
    return entry.set;
}

// Made on the first request and kept outside `textures`, so eviction, invalidation and clear() do
// not touch it; destroy() releases it. After a failure the next request tries again.
VkDescriptorSet TextureCache::white_texture(VkCommandBuffer cmd) {
    if (white.set) return white.set;
    if (!context || !context->device) return VK_NULL_HANDLE;
    retire(white);
    white = TextureEntry{};
    if (!upload(cmd, white, {0xFFFFFFFFu}, 1, 1, {}) || !finish(white, 0, false, false, false)) {
        // upload() may already have recorded commands that name the image, so it waits in
        // `retired` instead of being destroyed.
        retired.emplace_back(frame, std::move(white));
        white = TextureEntry{};
        return VK_NULL_HANDLE;
    }
    return white.set;
}

void TextureCache::end_frame() {
    // Raised before the steps below, which judge age by the new number: the previous render's
    // entries now carry frame - 1.
    ++frame;
    // The mask works only while kUploadSlots is a power of two. With 4 slots the index runs 0, 1,
    // 2, 3, 0, so a slot is written again only four frames later, when the GPU must have finished
    // reading it.
    upload_slot = (upload_slot + 1) & (kUploadSlots - 1);
    upload_offset = 0;
    retire_uploads(false);
    // Eviction starts at 1536 entries and goes down to 1024, so the sort below is not needed again
    // for each new texture.
    if (textures.size() < kTextureCacheEvictAt || !context || !context->device) return;
    std::vector<std::pair<u64, TextureKey>> order;
    order.reserve(textures.size());
    for (const auto& [key, entry] : textures) order.emplace_back(entry.last_used, key);
    std::sort(order.begin(), order.end());
    for (const auto& [last_used, key] : order) {
        // The order is oldest first, so the first entry used by the previous render ends the loop,
        // even above the target size. Those entries must stay: retire() destroys at once, and that
        // render may still be running on the GPU.
        if (textures.size() <= kTextureCacheEvictTo || last_used >= frame - 1) break;
        auto it = textures.find(key);
        retire(it->second);
        textures.erase(it);
        ++evicted;
    }
}

// Frees what has waited long enough and closes the gaps in place, keeping the order. An entry
// retired in frame 10 is freed once `frame` reaches 15. Passing `all` skips the wait, so the
// device must be idle first, as clear() ensures.
void TextureCache::retire_uploads(bool all) {
    size_t kept = 0;
    for (size_t i = 0; i < retired.size(); ++i) {
        if (all || retired[i].first + 4 < frame) {
            retire(retired[i].second);
        } else {
            if (kept != i) retired[kept] = std::move(retired[i]);
            ++kept;
        }
    }
    retired.resize(kept);
}

// Moves matching entries to `retired` instead of destroying them, because commands already
// recorded may still read their images. The next get() for such a texture misses and decodes the
// new contents.
u64 TextureCache::invalidate(u32 begin, u32 end, bool remember) {
    if (!context || !context->device || begin >= end) return 0;
    if (remember && (!pack.files.empty() || !pack.dump_dir.empty())) {
        const std::pair<u32, u32> range{begin, end};
        // Repeats are not stored, and once kRememberedRanges ranges are held new ones are ignored;
        // textures there are still dropped but go on being hashed and looked up.
        if (remembered.size() < kRememberedRanges &&
            std::find(remembered.begin(), remembered.end(), range) == remembered.end()) {
            remembered.push_back(range);
        }
    }
    u64 dropped = 0;
    for (auto it = textures.begin(); it != textures.end();) {
        const TextureInfo& info = it->second.info;
        const u64 size = info.byte_size();
        // An entry of size 0 covers no memory and never matches. The end is computed in 64 bits so
        // that address plus size cannot wrap.
        if (size != 0 && info.address < end && begin < u64(info.address) + size) {
            retired.emplace_back(frame, std::move(it->second));
            it = textures.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    invalidated += u32(dropped);
    return dropped;
}

u64 TextureCache::invalidate_dirty_pages(u64* bits, size_t words, bool& any_dirty, bool enabled) {
    // The bits are not looked at while the flag is false, so whoever sets a bit must set the flag
    // too.
    if (!any_dirty) return 0;
    any_dirty = false;
    u64 dropped = 0;
    if (enabled) {
        const u64 pages = u64(words) * 64;
        auto set = [&](u64 page) { return (bits[page / 64] >> (page % 64)) & 1; };
        for (u64 page = 0; page < pages;) {
            if (!set(page)) {
                ++page;
                continue;
            }
            // A run of pages becomes one call, as each call walks all the textures: bits 3, 4 and
            // 5 give the single range 0x3000 to 0x6000.
            const u64 first = page;
            while (page < pages && set(page)) ++page;
            // Page numbers above 2^20 would not fit the 32-bit byte range.
            const u32 begin = u32(std::min<u64>(first << 12, 0xFFFFFFFFu));
            const u32 end = u32(std::min<u64>(page << 12, 0xFFFFFFFFu));
            // Page ranges are not remembered, so textures in them are still looked up in the packs
            // when they are made again.
            dropped += invalidate(begin, end, false);
        }
    }
    // Done even when `enabled` is false, so old writes are not acted on if invalidation is turned
    // on later.
    std::fill(bits, bits + words, 0);
    return dropped;
}

// The wait has to come first, because retire() destroys images the GPU might still be reading. The
// white texture, the samplers and the staging ring are kept for further use.
void TextureCache::clear() {
    if (context && context->device) vkDeviceWaitIdle(context->device);
    for (auto& [key, entry] : textures) retire(entry);
    textures.clear();
    retire_uploads(true);
}

// clear() runs first for its idle wait, which everything destroyed below relies on. Sets go back
// before the pool is destroyed. Clearing `context` at the end makes a second call, such as the
// destructor's, return at once.
void TextureCache::destroy() {
    if (!context || !context->device) return;
    clear();
    const VkDevice device = context->device;
    if (white.set && pool) vkFreeDescriptorSets(device, pool, 1, &white.set);
    // Nulled so that retire() on the next line does not free the same set twice.
    white.set = VK_NULL_HANDLE;
    retire(white);
    white = TextureEntry{};
    for (auto& slot : upload_slots) slot.destroy();
    for (auto& [key, s] : samplers) vkDestroySampler(device, s, nullptr);
    samplers.clear();
    if (pool) vkDestroyDescriptorPool(device, pool, nullptr);
    pool = VK_NULL_HANDLE;
    context = nullptr;
}

// Destroys at once, so the caller must know that the GPU has finished with the entry; otherwise it
// belongs in `retired`. The view goes before its image and the image before its memory. All
// handles are nulled, so a second call does nothing. The sampler is left alone, being owned by
// `samplers`.
void TextureCache::retire(TextureEntry& entry) {
    if (context && context->device) {
        const VkDevice device = context->device;
        if (entry.set && pool) vkFreeDescriptorSets(device, pool, 1, &entry.set);
        if (entry.view) vkDestroyImageView(device, entry.view, nullptr);
        if (entry.image) vkDestroyImage(device, entry.image, nullptr);
        if (entry.memory) vkFreeMemory(device, entry.memory, nullptr);
    }
    entry.set = VK_NULL_HANDLE;
    entry.view = VK_NULL_HANDLE;
    entry.image = VK_NULL_HANDLE;
    entry.memory = VK_NULL_HANDLE;
    entry.staging.destroy();
}

// The current `anisotropy` is part of the key, so changing it makes new samplers for new textures.
// Textures already cached keep the sampler written into their set until they are made again.
VkSampler TextureCache::sampler(u32 tsp, bool wrap, bool ui, bool vehicle_image) {
    const u32 key = sampler_key(tsp, wrap, anisotropy, ui, vehicle_image);
    if (auto it = samplers.find(key); it != samplers.end()) return it->second;
    const VkSamplerCreateInfo info =
        sampler_create_info(tsp, wrap, ui, vehicle_image, anisotropy, context->anisotropy, context->max_anisotropy);
    VkSampler made = VK_NULL_HANDLE;
    // A failure is not cached: the next request tries again.
    if (vkCreateSampler(context->device, &info, nullptr, &made) != VK_SUCCESS) return VK_NULL_HANDLE;
    samplers.emplace(key, made);
    return made;
}

// Copies all levels into staging memory, then makes the image and records its copy and layout
// changes into `cmd`. A false return can leave `entry` partly filled, so the caller has to retire
// it.
bool TextureCache::upload(VkCommandBuffer cmd, TextureEntry& entry, const std::vector<u32>& pixels, u32 width,
                          u32 height, const std::vector<std::vector<u32>>& levels) {
    if (!context || !context->device || width == 0 || height == 0 || pixels.size() < size_t(width) * height)
        return false;
    const u32 count = 1 + u32(levels.size());
    std::vector<u64> offsets(count);
    u64 total = 0;
    for (u32 i = 0; i < count; ++i) {
        const u64 w = std::max(1u, width >> i), h = std::max(1u, height >> i);
        // Checked for every level before anything is created, since write() below reads w * h
        // pixels from each.
        if (i > 0 && levels[i - 1].size() < w * h) return false;
        offsets[i] = total;
        // Rounding to 16 keeps every level's offset a multiple of the 4-byte texel, which Vulkan
        // requires of buffer to image copies. texture_upload_bytes does the same sum.
        total += (w * h * 4 + 15) & ~u64(15);
    }

    const u64 base = (upload_offset + 15) & ~u64(15);
    vk::Buffer* staging = nullptr;
    u64 at = 0;
    vk::Buffer& slot = upload_slots[upload_slot];
    // The slot's buffer is made on first use. Two 1024 x 1024 images without smaller levels fill
    // its 8 MiB exactly. What no longer fits gets a buffer of its own, which stays with the entry
    // until retire() because the GPU reads it after this call returns.
    if (base + total <= kUploadSlotBytes &&
        (slot.buffer || slot.create(*context, kUploadSlotBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT))) {
        staging = &slot;
        at = base;
        upload_offset = base + total;
    } else {
        if (!entry.staging.create(*context, total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) return false;
        staging = &entry.staging;
    }
    for (u32 i = 0; i < count; ++i) {
        const u64 w = std::max(1u, width >> i), h = std::max(1u, height >> i);
        const u32* src = i == 0 ? pixels.data() : levels[i - 1].data();
        if (!staging->write(src, w * h * 4, at + offsets[i])) return false;
    }

    const VkDevice device = context->device;
    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.extent = {width, height, 1};
    image.mipLevels = count;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &image, nullptr, &entry.image) != VK_SUCCESS) {
        // Nulled on failure so that retire() does not destroy an undefined handle; the memory and
        // the view are treated alike.
        entry.image = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req{};
    vkGetImageMemoryRequirements(device, entry.image, &req);
    const int type =
        vk::find_memory_type(context->physical_device, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) return false;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = u32(type);
    if (vkAllocateMemory(device, &alloc, nullptr, &entry.memory) != VK_SUCCESS) {
        entry.memory = VK_NULL_HANDLE;
        return false;
    }
    if (vkBindImageMemory(device, entry.image, entry.memory, 0) != VK_SUCCESS) return false;

    // Starting from the undefined layout discards the old contents, which is fine as every level
    // is then written in full. The barrier covers all `count` levels, and so must the one after
    // the copy.
    vk::image_barrier(cmd, entry.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      count);
    std::vector<VkBufferImageCopy> copies(count);
    for (u32 i = 0; i < count; ++i) {
        // Zeroed row length and image height tell Vulkan that the pixels are tightly packed, as
        // they were written to staging.
        copies[i] = {};
        copies[i].bufferOffset = at + offsets[i];
        copies[i].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        copies[i].imageExtent = {std::max(1u, width >> i), std::max(1u, height >> i), 1};
    }
    vkCmdCopyBufferToImage(cmd, staging->buffer, entry.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, count,
                           copies.data());
    // Makes fragment shader reads later in the same command buffer wait for the copy, so a texture
    // can be drawn with in the render that uploads it.
    vk::image_barrier(cmd, entry.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, count);

    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = entry.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, count, 0, 1};
    // A failure here comes after the copy has been recorded, which is why callers move the entry
    // to `retired` and do not destroy it.
    if (vkCreateImageView(device, &view, nullptr, &entry.view) != VK_SUCCESS) {
        entry.view = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

}  // namespace quarl::render
