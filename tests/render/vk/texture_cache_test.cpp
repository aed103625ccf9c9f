// The texture cache: keys, sampler settings and mip chains on the CPU; on
// lavapipe with validation, uploads read back texel by texel through the
// cache's own descriptor sets, invalidation, eviction, the upload ring,
// texture-pack replacement and dumps.
#include "render/vk/texture_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "render/png.h"
#include "render/texture_hash.h"
#include "render/vk/pipeline_state.h"
#include "tests/render/vk/vk_test_support.h"

namespace quarl::render {
namespace {

namespace fs = std::filesystem;

// The included file supplies the shader words of the compute program that make_fetch() turns into
// a pipeline. They are 32-bit words, but sizeof gives the size in bytes, which is the unit Vulkan
// expects.
const u32 kFetchComp[] =
#include "tests/render/vk/texture_cache_shaders/texture_cache_fetch.comp.inc"
    ;

// The pixel format is a number from bit 27 up: 1 is 565 here, and the cases below use others such
// as 2 for 4444 and 5 for pal4. Twiddled has no flag of its own; it is the absence of kLinear.
constexpr u32 kTwiddled565 = 1u << 27;
constexpr u32 kLinear = 1u << 26;
constexpr u32 kMip = 1u << 31;
constexpr u32 kVq = 1u << 30;
// The address is stored in units of 8 bytes, so 0x1000 becomes 0x200. The low three bits are lost,
// which is why the tests use addresses that are multiples of 8.
u32 tcw_at(u32 address, u32 flags) { return flags | (address >> 3); }
// Sizes are given as steps above 8: tsp_size(2, 1) is 0x11 and means 8 << 2 = 32 wide and 8 << 1 =
// 16 high.
u32 tsp_size(u32 log_w, u32 log_h) { return (log_w << 3) | log_h; }  // 8 << log

TEST(TextureCacheKeys, KeyBitsAndSamplerSettings) {
    const u32 tsp = 0x7FFFF;  // every bit that can matter
    // The texture word fills the upper half of the key. In the lower half bit 6 is the wrap flag:
    // 0x3FFBF without it and 0x3FFFF with it.
    EXPECT_EQ(texture_raw_key(0x12345678, tsp, false), 0x123456780003FFBFull);
    EXPECT_EQ(texture_raw_key(0x12345678, tsp, true), 0x123456780003FFFFull);
    EXPECT_EQ(texture_raw_key(0, 1u << 7, false), 0u) << "TSP bit 7 is not in the key";
    // The filter bits move from bit 13 down to bit 0, and the anisotropy level is stored from bit
    // 12 up, so level 1 gives 1 << 12 and level 4 gives 4 << 12. The next line shows wrap at bit
    // 6, the D adjust field moved down by one and the two flags at bits 24 and 25.
    EXPECT_EQ(sampler_key(1u << 13, false, 1, false, false), (1u << 12) | 1u);
    EXPECT_EQ(sampler_key(1u << 8, true, 4, true, true), (1u << 7) | (1u << 6) | (4u << 12) | (1u << 24) | (1u << 25));

    struct Case {
        const char* what;
        u32 tsp;
        bool wrap, ui;
        VkSamplerAddressMode u, v;
        VkFilter filter;
        VkSamplerMipmapMode mip;
        float bias;
    };
    constexpr auto kClamp = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    constexpr auto kRepeat = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    constexpr auto kMirror = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    // In the TSP word, bits 18 and 17 flip U and V, bits 16 and 15 clamp U and V, bits 13 and 14
    // choose the filter and the D adjust field starts at bit 8. Clamp beats flip, and without wrap
    // both axes clamp whatever these bits say. Of the D adjust values tried, 1 to 3 give a
    // negative bias.
    const Case cases[] = {
        {"no wrap: clamp both", 0, false, false, kClamp, kClamp, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
        {"wrap: repeat both", 0, true, false, kRepeat, kRepeat, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
        {"flip U, clamp V", (1u << 18) | (1u << 15), true, false, kMirror, kClamp, VK_FILTER_NEAREST,
         VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
        {"clamp U wins over flip U", (1u << 18) | (1u << 16) | (1u << 17), true, false, kClamp, kMirror,
         VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
        {"flip without wrap clamps", (1u << 18) | (1u << 17), false, false, kClamp, kClamp, VK_FILTER_NEAREST,
         VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
        {"ui clamps and filters", 1u << 18, true, true, kClamp, kClamp, VK_FILTER_LINEAR,
         VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
        {"bilinear", 1u << 13, false, false, kClamp, kClamp, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
        {"trilinear A", 2u << 13, false, false, kClamp, kClamp, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, 0},
        {"trilinear B", 3u << 13, false, false, kClamp, kClamp, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, 0},
        {"D adjust 1", 1u << 8, false, false, kClamp, kClamp, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, -4},
        {"D adjust 2", 2u << 8, false, false, kClamp, kClamp, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, -2},
        {"D adjust 3", 3u << 8, false, false, kClamp, kClamp, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, -1},
        {"D adjust 4", 4u << 8, false, false, kClamp, kClamp, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
        {"D adjust 15", 15u << 8, false, false, kClamp, kClamp, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0},
    };
    for (const Case& c : cases) {
        // The anisotropy level is 1 on a device that allows 16, so it must stay off even for the
        // linear cases.
        const VkSamplerCreateInfo s = sampler_create_info(c.tsp, c.wrap, c.ui, false, 1, true, 16.0f);
        EXPECT_EQ(s.addressModeU, c.u) << c.what;
        EXPECT_EQ(s.addressModeV, c.v) << c.what;
        EXPECT_EQ(s.addressModeW, kClamp) << c.what;
        EXPECT_EQ(s.magFilter, c.filter) << c.what;
        EXPECT_EQ(s.minFilter, c.filter) << c.what;
        EXPECT_EQ(s.mipmapMode, c.mip) << c.what;
        EXPECT_EQ(s.mipLodBias, c.bias) << c.what;
        EXPECT_FALSE(s.anisotropyEnable) << c.what;
        EXPECT_EQ(s.maxLod, 1000.0f);
    }
    // Anisotropy: only for linear filtering, when the device has it, capped
    // by the device; it also makes linear filtering trilinear.
    VkSamplerCreateInfo s = sampler_create_info(1u << 13, false, false, false, 16, true, 8.0f);
    EXPECT_TRUE(s.anisotropyEnable);
    EXPECT_EQ(s.maxAnisotropy, 8.0f);
    EXPECT_EQ(s.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
    s = sampler_create_info(0, false, false, false, 16, true, 8.0f);
    EXPECT_FALSE(s.anisotropyEnable);
    EXPECT_EQ(s.maxAnisotropy, 1.0f);
    s = sampler_create_info(0, false, false, true, 4, false, 8.0f);
    EXPECT_FALSE(s.anisotropyEnable) << "device without anisotropy";
    EXPECT_EQ(s.magFilter, VK_FILTER_LINEAR) << "vehicle images are filtered";
}

TEST(TextureCacheKeys, PaletteBankFold) {
    std::vector<u32> palette(1024);
    // The odd multiplier gives every entry a different value, so no two banks hold the same data.
    for (u32 i = 0; i < 1024; ++i) palette[i] = i * 2654435761u;
    u64 before[64], after[64];
    hash_palette_banks(palette.data(), before);
    // 1024 entries in 64 banks make 16 entries per bank, and 85 / 16 = 5. A single flipped bit
    // must change the hash of that bank and of no other.
    palette[85] ^= 0x100;  // bank 5
    hash_palette_banks(palette.data(), after);
    for (u32 b = 0; b < 64; ++b) EXPECT_EQ(before[b] == after[b], b != 5) << b;

    struct Case {
        u32 base, colours;
        bool changes;
    };
    // A key may change only when its range includes bank 5, entries 80 to 95. The ranges at 64 and
    // 96 are the direct neighbours, 0 + 256 contains the bank, and 1008 is the last bank of all.
    const Case cases[] = {{80, 16, true},    {64, 16, false},   {96, 16, false},  {0, 256, true},
                          {256, 256, false}, {1008, 16, false}, {768, 256, false}};
    const u64 raw = texture_raw_key(0x28001234, 0x2009, true);
    for (const Case& c : cases) {
        const u64 old_key = fold_palette_banks(raw, c.base, c.colours, before);
        const u64 new_key = fold_palette_banks(raw, c.base, c.colours, after);
        EXPECT_EQ(old_key != new_key, c.changes) << c.base << "+" << c.colours;
        EXPECT_EQ(old_key & 0x7F, raw & 0x7F) << "bits 6-0 are never folded";
        EXPECT_EQ(new_key & 0x7F, raw & 0x7F);
    }
    // Banks past 63 are not read.
    EXPECT_EQ(fold_palette_banks(raw, 1024, 256, before), raw ^ (0x9E3779B97F4A7C15ull & ~0x7Full));
}

TEST(TextureCacheKeys, MipChainAndUploadBytes) {
    // 4 x 1: columns pair up; rows clamp to the only row.
    const std::vector<u32> row = {0x00000000, 0x01010103, 0xFF00FF00, 0xFF00FF01};
    // The base image is not part of the result: levels[0] is already the first halved level, so a
    // 4 x 1 image gives 2 x 1 and 1 x 1.
    const auto levels = build_mip_chain(row, 4, 1);
    ASSERT_EQ(levels.size(), 2u);
    ASSERT_EQ(levels[0].size(), 2u);
    // (0 + 0 + 3 + 3 + 2) >> 2 = 2; (1 + 1 + 2) >> 2 = 1.
    EXPECT_EQ(levels[0][0], 0x01010102u);
    EXPECT_EQ(levels[0][1], 0xFF00FF01u);  // (1 + 1 + 1 + 1 + 2) >> 2 = 1 in the low byte
    ASSERT_EQ(levels[1].size(), 1u);
    // Each byte is averaged by itself from 0x01010102 and 0xFF00FF01. The top byte is (1 + 255 + 1
    // + 255 + 2) >> 2 = 128 = 0x80, and the low byte is (2 + 1 + 2 + 1 + 2) >> 2 = 2.
    EXPECT_EQ(levels[1][0], 0x80018002u);
    EXPECT_TRUE(build_mip_chain(row, 4, 2).empty()) << "too few pixels";
    EXPECT_TRUE(build_mip_chain({}, 0, 0).empty());
    EXPECT_TRUE(build_mip_chain({1}, 1, 1).empty()) << "1 x 1 has nothing below";
    const auto tall = build_mip_chain(std::vector<u32>(2 * 8, 0x10203040), 2, 8);
    ASSERT_EQ(tall.size(), 3u);  // 1x4, 1x2, 1x1
    EXPECT_EQ(tall[0].size(), 4u);
    EXPECT_EQ(tall[2][0], 0x10203040u);

    // The last argument is the index of the smallest level, so 7 means eight levels from 1024 down
    // to 8. Their pixels add up to 1398080, at 4 bytes each.
    EXPECT_EQ(texture_upload_bytes(1024, 1024, 7), 5592320u);
    // Each level is rounded up to 16 bytes: one pixel takes 4 bytes but occupies 16. The 4 x 1
    // chain on the next line has levels of 16, 8 and 4 bytes and so needs three times 16.
    EXPECT_EQ(texture_upload_bytes(1, 1, 0), 16u);
    EXPECT_EQ(texture_upload_bytes(4, 1, 2), 16u + 16u + 16u);
}

// Runs a real TextureCache over a made-up video memory and palette. get() lets the cache decode
// and upload a texture, and fetch() reads its texels back through the descriptor set that the
// cache returned, so image, view, layout and set are all tested together.
class TextureCacheGpu : public vk::test::LavapipeTest {
protected:
    void SetUp() override {
        LavapipeTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone. Without this check
        // the next line would use a context that may not exist.
        if (HasFatalFailure()) return;
        device = context_->device;
        // The compute stage is included because fetch() binds the cache's own descriptor sets in a
        // compute pipeline.
        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                             VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = 1;
        info.pBindings = &binding;
        ASSERT_EQ(vkCreateDescriptorSetLayout(device, &info, nullptr, &texture_layout), VK_SUCCESS);
        vram.assign(8u << 20, 0);
        for (u32 i = 0; i < 1024; ++i) palette_ram[i] = i * 0x01030507u;
        cache = std::make_unique<TextureCache>();
        const auto made = cache->init(*context_, texture_layout);
        ASSERT_TRUE(made) << made.error().message;
        // The cache reads from these pointers on later calls: tests fill vram after this line and
        // expect the new bytes in their textures. The vector must therefore not be resized
        // afterwards. Palette format 3 has to match the convert_palette calls that produce the
        // expected texels.
        cache->set_sources(vram.data(), vram.size(), palette_ram, 3);
        // The process number and the test name keep tests that run at the same time out of each
        // other's folders.
        root = fs::temp_directory_path() / ("texture_cache_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
    }
    void TearDown() override {
        // The cache goes first, while the layout and the device it was set up with still exist,
        // and the base class comes last. googletest also calls TearDown after a failed SetUp, so
        // handles are checked before they are destroyed.
        cache.reset();
        destroy_fetch();
        if (texture_layout) vkDestroyDescriptorSetLayout(device, texture_layout, nullptr);
        fs::remove_all(root);
        LavapipeTest::TearDown();
    }

    void fill(u32 begin, u32 bytes, u32 seed) {
        // Bits 13 to 20 of the product are used because its lowest byte would repeat every 256
        // bytes, and a texture read from the wrong address could then still match.
        for (u32 i = 0; i < bytes; ++i) vram[begin + i] = u8((i * 2654435761u + seed) >> 13);
    }

    // get() recorded and run in one submission.
    VkDescriptorSet get(u32 tcw, u32 tsp, bool wrap = false) {
        VkDescriptorSet set = VK_NULL_HANDLE;
        EXPECT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) { set = cache->get(cmd, tcw, tsp, wrap); }));
        return set;
    }

    // Texels of one level of a cached texture, through the compute shader.
    std::vector<u32> fetch(VkDescriptorSet set, u32 width, u32 height, u32 lod) {
        if (!fetch_pipeline) make_fetch();
        const u64 bytes = u64(width) * height * 4;
        vk::Buffer out;
        EXPECT_TRUE(out.create(*context_, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT));
        VkDescriptorSet out_set = VK_NULL_HANDLE;
        VkDescriptorSetAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = fetch_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &buffer_layout;
        EXPECT_EQ(vkAllocateDescriptorSets(device, &alloc, &out_set), VK_SUCCESS);
        VkDescriptorBufferInfo buffer_info{out.buffer, 0, bytes};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = out_set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_info;
        vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
        EXPECT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) {
            // The upload ran in an earlier submission. This barrier makes its writes visible to
            // the shader that reads the image now.
            VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT,
                                   VK_ACCESS_SHADER_READ_BIT};
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                                 &before, 0, nullptr, 0, nullptr);
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, fetch_pipeline);
            // The order follows the pipeline layout: the cache's texture is set 0 and the output
            // buffer is set 1.
            const VkDescriptorSet sets[2] = {set, out_set};
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, fetch_layout, 0, 2, sets, 0, nullptr);
            // Three ints are 12 bytes, exactly the push constant range declared in make_fetch().
            const int params[3] = {int(lod), int(width), int(height)};
            vkCmdPushConstants(cmd, fetch_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof params, params);
            // One group for every eight texels in each direction, rounded up, so a 1 x 1 level
            // still gets (1 + 7) / 8 = 1 group.
            vkCmdDispatch(cmd, (width + 7) / 8, (height + 7) / 8, 1);
            // Makes the shader's writes visible to the CPU, which reads them from the mapped
            // buffer below.
            VkMemoryBarrier after{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                  VK_ACCESS_HOST_READ_BIT};
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &after, 0,
                                 nullptr, 0, nullptr);
        }));
        std::vector<u32> pixels(size_t(width) * height);
        if (out.mapped) std::memcpy(pixels.data(), out.mapped, bytes);
        // Given back after every call, because the pool holds just four sets and some tests fetch
        // more often than that.
        vkFreeDescriptorSets(device, fetch_pool, 1, &out_set);
        return pixels;
    }

    void make_fetch() {
        VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                             nullptr};
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = 1;
        info.pBindings = &binding;
        ASSERT_EQ(vkCreateDescriptorSetLayout(device, &info, nullptr, &buffer_layout), VK_SUCCESS);
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
        VkDescriptorPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        // Vulkan allows single sets to be freed only from a pool created with this flag, and
        // fetch() frees its set each time.
        pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        pool.maxSets = 4;
        pool.poolSizeCount = 1;
        pool.pPoolSizes = &size;
        ASSERT_EQ(vkCreateDescriptorPool(device, &pool, nullptr, &fetch_pool), VK_SUCCESS);
        const VkDescriptorSetLayout layouts[2] = {texture_layout, buffer_layout};
        VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 12};
        VkPipelineLayoutCreateInfo pl{};
        pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pl.setLayoutCount = 2;
        pl.pSetLayouts = layouts;
        pl.pushConstantRangeCount = 1;
        pl.pPushConstantRanges = &range;
        ASSERT_EQ(vkCreatePipelineLayout(device, &pl, nullptr, &fetch_layout), VK_SUCCESS);
        const VkShaderModule module = vk::create_shader_module(device, kFetchComp, sizeof kFetchComp);
        ASSERT_NE(module, VK_NULL_HANDLE);
        VkComputePipelineCreateInfo cp{};
        cp.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        cp.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        cp.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        cp.stage.module = module;
        cp.stage.pName = "main";
        cp.layout = fetch_layout;
        EXPECT_EQ(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &cp, nullptr, &fetch_pipeline), VK_SUCCESS);
        // A shader module is not needed any more once the pipeline has been created.
        vkDestroyShaderModule(device, module, nullptr);
    }
    // May run after make_fetch() stopped half way or never ran: each handle is tested, and all are
    // set to null again, so a second call does nothing.
    void destroy_fetch() {
        if (fetch_pipeline) vkDestroyPipeline(device, fetch_pipeline, nullptr);
        if (fetch_layout) vkDestroyPipelineLayout(device, fetch_layout, nullptr);
        if (fetch_pool) vkDestroyDescriptorPool(device, fetch_pool, nullptr);
        if (buffer_layout) vkDestroyDescriptorSetLayout(device, buffer_layout, nullptr);
        fetch_pipeline = VK_NULL_HANDLE;
        fetch_layout = VK_NULL_HANDLE;
        fetch_pool = VK_NULL_HANDLE;
        buffer_layout = VK_NULL_HANDLE;
    }

    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout texture_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout buffer_layout = VK_NULL_HANDLE;
    VkDescriptorPool fetch_pool = VK_NULL_HANDLE;
    VkPipelineLayout fetch_layout = VK_NULL_HANDLE;
    VkPipeline fetch_pipeline = VK_NULL_HANDLE;
    std::vector<u8> vram;
    // Raw palette entries; SetUp fills them before the cache sees the pointer.
    u32 palette_ram[1024];
    // Held by pointer so that TearDown can destroy the cache before the layout and the device.
    std::unique_ptr<TextureCache> cache;
    fs::path root;
};

TEST_F(TextureCacheGpu, UploadsReadBackEqualTheDecode) {
    fill(0, 0x100000, 7);
    struct Case {
        const char* what;
        u32 tcw, tsp;
    };
    // The palette rows also check the selector bits: pal4 selector 5 at bit 21 starts at entry 5 x
    // 16 = 80, while pal8 takes its bank of 256 entries from bit 25.
    const Case cases[] = {
        {"565 twiddled 8x8", tcw_at(0x1000, kTwiddled565), tsp_size(0, 0)},
        {"4444 linear 32x16", tcw_at(0x2000, (2u << 27) | kLinear), tsp_size(2, 1)},
        {"1555 twiddled 16x64", tcw_at(0x4000, 0), tsp_size(1, 3)},
        {"pal4 base 80", tcw_at(0x8000, (5u << 27) | (5u << 21)), tsp_size(2, 2)},
        {"pal8 bank 2", tcw_at(0x9000, (6u << 27) | (2u << 25)), tsp_size(3, 1)},
        {"vq 565 32x32", tcw_at(0xA000, kVq | kTwiddled565), tsp_size(2, 2)},
        {"yuv422 linear 16x8", tcw_at(0xC000, (3u << 27) | kLinear), tsp_size(1, 0)},
        {"565 mip-mapped 64x64", tcw_at(0x10000, kMip | kTwiddled565), tsp_size(3, 3)},
        {"vq mip-mapped 32x32", tcw_at(0x20000, kMip | kVq | (2u << 27)), tsp_size(2, 2)},
    };
    u32 palette[1024];
    convert_palette(palette_ram, 3, palette);
    VkDescriptorSet white = VK_NULL_HANDLE;
    ASSERT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) { white = cache->white_texture(cmd); }));
    ASSERT_NE(white, VK_NULL_HANDLE);
    for (const Case& c : cases) {
        TextureInfo info;
        ASSERT_TRUE(TextureInfo::from_words(c.tcw, c.tsp, 0, info)) << c.what;
        const VkDescriptorSet set = get(c.tcw, c.tsp);
        ASSERT_NE(set, VK_NULL_HANDLE) << c.what;
        // Guest levels down to 8 x 8 for mip-mapped textures.
        const u32 levels = info.mipmapped ? 1 + u32(std::log2(info.width / 8)) : 1;
        for (u32 lod = 0; lod < levels; ++lod) {
            // Only the size shrinks while the address stays the same, so decode() has to find the
            // data of a smaller level from its width.
            TextureInfo level = info;
            level.width >>= lod;
            level.height >>= lod;
            std::vector<u32> expected;
            ASSERT_TRUE(level.decode(vram.data(), vram.size(), palette, expected)) << c.what;
            EXPECT_EQ(fetch(set, level.width, level.height, lod), expected) << c.what << " level " << lod;
        }
        // The same words must give the same descriptor set without a new upload. Each case thus
        // adds one to created and one to hits, and the white texture is counted in neither.
        EXPECT_EQ(get(c.tcw, c.tsp), set) << c.what << ": a hit";
    }
    EXPECT_EQ(cache->created, std::size(cases));
    EXPECT_EQ(cache->hits, std::size(cases));
    EXPECT_EQ(cache->failed, 0u);
    // A null command buffer will do here, because the second request has nothing to record.
    EXPECT_EQ(cache->white_texture(VK_NULL_HANDLE), white) << "made once";
    EXPECT_EQ(fetch(white, 1, 1, 0), std::vector<u32>{0xFFFFFFFFu});

    // Wrap gives another entry and another sampler.
    ASSERT_NE(get(cases[0].tcw, cases[0].tsp, true), VK_NULL_HANDLE);
    EXPECT_EQ(cache->textures.size(), std::size(cases) + 1);
    const size_t samplers = cache->samplers.size();
    EXPECT_GE(samplers, 2u);
}

TEST_F(TextureCacheGpu, FailuresAreKeptOnlyWhenTheyWouldRepeat) {
    // A reserved format fails the same way each time, so the failure is stored as an entry. Asking
    // again counts as a hit and does not raise failed.
    EXPECT_EQ(get(tcw_at(0, 7u << 27), 0), VK_NULL_HANDLE) << "reserved format";
    EXPECT_EQ(cache->failed, 1u);
    EXPECT_EQ(get(tcw_at(0, 7u << 27), 0), VK_NULL_HANDLE);
    EXPECT_EQ(cache->hits, 1u) << "the failed entry answers at once";
    // Data past the end of video memory.
    EXPECT_EQ(get(tcw_at(0x7FFF00, kTwiddled565), tsp_size(3, 3)), VK_NULL_HANDLE);
    EXPECT_EQ(cache->failed, 2u);
    EXPECT_EQ(cache->textures.size(), 2u);

    // No sources: nothing at all.
    TextureCache bare;
    // Returns before it touches the command buffer, so null can be passed, and it is not counted
    // as a failure.
    EXPECT_EQ(bare.get(VK_NULL_HANDLE, tcw_at(0, kTwiddled565), 0, false), VK_NULL_HANDLE);
    EXPECT_EQ(bare.failed, 0u);

    // An allocation failure fails the request without a lasting entry; the
    // image already recorded for upload waits in `retired`. Lavapipe does
    // not enforce pool limits, so the pool is taken away for one request.
    const VkDescriptorPool pool = cache->pool;
    cache->pool = VK_NULL_HANDLE;
    EXPECT_EQ(get(tcw_at(0x1000, kTwiddled565), 0), VK_NULL_HANDLE);
    cache->pool = pool;
    EXPECT_EQ(cache->error, "the descriptor pool is exhausted");
    EXPECT_EQ(cache->failed, 3u);
    EXPECT_EQ(cache->textures.size(), 2u);
    EXPECT_EQ(cache->retired.size(), 1u);
    // Because the failed attempt left no entry, the same request is tried afresh and succeeds.
    EXPECT_NE(get(tcw_at(0x1000, kTwiddled565), 0), VK_NULL_HANDLE) << "made once the pool has room";
}

TEST_F(TextureCacheGpu, DirtyPagesInvalidateExactlyTheirTexturesAndRetireLater) {
    // 8 x 8 565 textures (128 bytes) at 0x1000 steps, one at a page end.
    const u32 addresses[] = {0x0000, 0x1000, 0x2000, 0x2F80, 0x3000, 0x5000};
    for (u32 a : addresses) ASSERT_NE(get(tcw_at(a, kTwiddled565), 0), VK_NULL_HANDLE);
    // A 64x64 texture (8 KiB) spanning pages 6 and 7.
    ASSERT_NE(get(tcw_at(0x6000, kTwiddled565), tsp_size(3, 3)), VK_NULL_HANDLE);
    // The frame number starts at 1, so nine calls bring it to 10. The retirement check at the end
    // counts from there.
    for (int i = 0; i < 9; ++i) cache->end_frame();
    ASSERT_EQ(cache->frame, 10u);

    // One bit for each 4 KiB page: 32 words of 64 bits are 2048 pages, which is the whole 8 MiB.
    std::array<u64, 32> bits{};
    bits[0] = (1u << 2) | (1u << 7);  // pages 2 and 7
    bool any = true;
    // Page 2 holds the textures at 0x2000 and 0x2F80, and page 7 the second half of the one at
    // 0x6000: three in all. The texture at 0x3000 has to survive. Handled bits and the any flag
    // are cleared for the next round.
    EXPECT_EQ(cache->invalidate_dirty_pages(bits.data(), bits.size(), any), 3u);
    EXPECT_FALSE(any);
    EXPECT_EQ(bits[0], 0u);
    EXPECT_EQ(cache->invalidated, 3u);
    for (u32 a : {0x2000u, 0x2F80u, 0x6000u}) {
        for (const auto& [key, entry] : cache->textures) EXPECT_NE(entry.info.address, a);
    }
    EXPECT_EQ(cache->textures.size(), 4u);
    ASSERT_EQ(cache->retired.size(), 3u);

    // Not dirty, or switched off: nothing is dropped, the bits still clear.
    bits[0] = 1;
    // any is false, so the words are not even looked at and the set bit stays.
    EXPECT_EQ(cache->invalidate_dirty_pages(bits.data(), bits.size(), any), 0u);
    EXPECT_EQ(bits[0], 1u);
    any = true;
    // With the last argument false the textures are kept, but the bits are still consumed, so old
    // writes do not pile up.
    EXPECT_EQ(cache->invalidate_dirty_pages(bits.data(), bits.size(), any, false), 0u);
    EXPECT_EQ(bits[0], 0u);
    EXPECT_EQ(cache->textures.size(), 4u);

    // Byte ranges: the last byte before a texture and its first byte.
    EXPECT_EQ(cache->invalidate(0x1080, 0x3000, false), 0u);
    EXPECT_EQ(cache->invalidate(0x2FFF, 0x3001, false), 1u);
    EXPECT_EQ(cache->invalidate(5, 5, false), 0u);

    // Frame 10's invalidations go in the end_frame that raises frame to 15.
    for (u64 f = 11; f <= 14; ++f) {
        cache->end_frame();
        EXPECT_EQ(cache->retired.size(), 4u) << f;
    }
    cache->end_frame();
    EXPECT_EQ(cache->frame, 15u);
    EXPECT_TRUE(cache->retired.empty());
}

TEST_F(TextureCacheGpu, EvictionSparesTheLastRender) {
    struct Case {
        u32 old_count, recent_count, evicted;
    };
    // Both rounds make 1600 textures. In the first, 576 old ones go, which leaves 1024. In the
    // second, 1200 belong to the last render and are spared, so just the 400 old ones go and the
    // cache stays above 1024.
    for (const Case c : {Case{900, 700, 576}, Case{400, 1200, 400}}) {
        // Setting the sources again empties the cache. The second round needs that, because it
        // starts at address 0 again and would otherwise find the textures of the first round.
        cache->set_sources(vram.data(), vram.size(), palette_ram, 3);
        cache->evicted = 0;
        u32 address = 0;
        auto make = [&](u32 count) {
            ASSERT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) {
                // An 8 x 8 texture of 16-bit texels takes 128 bytes, so the textures lie side by
                // side and each has its own key.
                for (u32 i = 0; i < count; ++i, address += 128)
                    ASSERT_NE(cache->get(cmd, tcw_at(address, kTwiddled565), 0, false), VK_NULL_HANDLE);
            }));
        };
        make(c.old_count);
        cache->end_frame();
        make(c.recent_count);
        // Read before end_frame() raises the number, so that it matches the last_used value of the
        // second batch.
        const u64 recent_frame = cache->frame;
        cache->end_frame();
        EXPECT_EQ(cache->evicted, c.evicted);
        EXPECT_EQ(cache->textures.size(), c.old_count + c.recent_count - c.evicted);
        u32 recent = 0;
        for (const auto& [key, entry] : cache->textures) recent += entry.last_used == recent_frame;
        EXPECT_EQ(recent, c.recent_count);
    }
}

TEST_F(TextureCacheGpu, LargeUploadsOverflowTheRingSlot) {
    const u32 tsp = tsp_size(7, 7);  // 1024 x 1024
    TextureInfo info;
    ASSERT_TRUE(TextureInfo::from_words(tcw_at(0, kMip | kTwiddled565), tsp, 0, info));
    // The next multiple of 4 KiB after the first texture, so that the two do not share any guest
    // data.
    const u32 second = (info.byte_size() + 0xFFF) & ~0xFFFu;
    fill(0, 2 * second, 3);
    VkDescriptorSet a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    ASSERT_TRUE(context_->submit_once([&](VkCommandBuffer cmd) {
        a = cache->get(cmd, tcw_at(0, kMip | kTwiddled565), tsp, false);
        // The full chain of the first texture goes into the ring slot. The second no longer fits
        // in what is left, so the offset stays where it was and the entry gets a staging buffer of
        // its own.
        EXPECT_EQ(cache->upload_offset, 5592320u);
        b = cache->get(cmd, tcw_at(second, kMip | kTwiddled565), tsp, false);
        EXPECT_EQ(cache->upload_offset, 5592320u);
    }));
    ASSERT_NE(a, VK_NULL_HANDLE);
    ASSERT_NE(b, VK_NULL_HANDLE);
    u32 own = 0;
    for (const auto& [key, entry] : cache->textures) own += entry.staging.buffer != VK_NULL_HANDLE;
    EXPECT_EQ(own, 1u);
    u32 palette[1024];
    convert_palette(palette_ram, 3, palette);
    TextureInfo level = info;
    level.address = second;
    // Level 7 of a 1024 texture: 1024 >> 7 = 8. It is the last part of the upload, so it would
    // show wrong offsets inside the separate buffer.
    level.width = level.height = 8;
    std::vector<u32> expected;
    ASSERT_TRUE(level.decode(vram.data(), vram.size(), palette, expected));
    EXPECT_EQ(fetch(b, 8, 8, 7), expected) << "smallest guest level from the entry's own staging buffer";
    cache->end_frame();
    // Each frame moves on to another slot and starts filling it from the beginning.
    EXPECT_EQ(cache->upload_slot, 1u);
    EXPECT_EQ(cache->upload_offset, 0u);
}

TEST_F(TextureCacheGpu, PackReplacementAndDumps) {
    fill(0, 0x10000, 11);
    const u32 tcw = tcw_at(0x1000, kTwiddled565), tsp = tsp_size(1, 1);
    TextureInfo info;
    ASSERT_TRUE(TextureInfo::from_words(tcw, tsp, 0, info));
    u32 palette[1024];
    convert_palette(palette_ram, 3, palette);
    u64 hash = 0;
    // The hash is calculated here from the same guest bytes and palette the cache will use,
    // because the pack finds a replacement by the 16 hex digits in its file name.
    ASSERT_TRUE(texture_hash(info, vram.data(), vram.size(), palette, hash));
    char name[64];
    std::snprintf(name, sizeof name, "car_%016llx.png", static_cast<unsigned long long>(hash));
    // 64 x 32 instead of the guest's 16 x 16: a replacement may differ in size and in shape.
    std::vector<u32> image(64 * 32);
    for (u32 i = 0; i < image.size(); ++i) image[i] = i * 0x9E3779B1u;
    fs::create_directories(root / "pack");
    ASSERT_TRUE(png::write_file(root / "pack" / name, image.data(), 64, 32));
    const auto indexed = cache->pack.index(root / "pack", false);
    ASSERT_TRUE(indexed) << indexed.error().message;
    const auto opened = TextureDump::open(cache->pack, root / "dump");
    ASSERT_TRUE(opened) << opened.error().message;

    const VkDescriptorSet set = get(tcw, tsp);
    ASSERT_NE(set, VK_NULL_HANDLE);
    EXPECT_EQ(fetch(set, 64, 32, 0), image);
    const auto levels = build_mip_chain(image, 64, 32);
    // 64 halves six times down to 1, so level 6 is the last one. The guest texture has no mip
    // levels, which means the whole chain was built from the replacement.
    EXPECT_EQ(fetch(set, 1, 1, 6), levels.back()) << "replacement levels down to 1 x 1";
    EXPECT_EQ(cache->pack.replaced, 1u);
    EXPECT_EQ(cache->pack.hashed, 1u);
    // The guest texture was still dumped, once.
    EXPECT_TRUE(fs::exists(root / "dump" / TextureDump::file_name(info, hash)));
    // This texture has no file in the pack, yet it is hashed and dumped as well, so both counters
    // stand at 2 from here on.
    ASSERT_NE(get(tcw_at(0x2000, kTwiddled565), tsp), VK_NULL_HANDLE);
    EXPECT_EQ(cache->pack.dumped, 2u);

    // A range a render wrote back is neither hashed nor replaced.
    EXPECT_EQ(cache->invalidate(0x1000, 0x1100, true), 1u);
    EXPECT_EQ(cache->remembered.size(), 1u);
    cache->invalidate(0x1000, 0x1100, true);
    EXPECT_EQ(cache->remembered.size(), 1u) << "the same range once";
    const VkDescriptorSet again = get(tcw, tsp);
    ASSERT_NE(again, VK_NULL_HANDLE);
    std::vector<u32> guest;
    ASSERT_TRUE(info.decode(vram.data(), vram.size(), palette, guest));
    // The guest's own 16 x 16 texels are back although the pack still holds a matching file. The
    // unchanged counters below show that no hash was even calculated.
    EXPECT_EQ(fetch(again, 16, 16, 0), guest);
    EXPECT_EQ(cache->pack.replaced, 1u);
    EXPECT_EQ(cache->pack.hashed, 2u);

    // Data past the end with a pack and a dump folder: no hash, no dump.
    EXPECT_EQ(get(tcw_at(0x7FFF80, kTwiddled565), tsp_size(1, 1)), VK_NULL_HANDLE);
    EXPECT_EQ(cache->pack.dumped, 2u);
}

}  // namespace
}  // namespace quarl::render
