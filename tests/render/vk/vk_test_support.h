// Shared pieces of the Vulkan tests: lavapipe as the only driver, a context
// with validation for a whole suite, and a small render pass with a
// pipeline that fills the scissor rectangle with a push-constant colour.
#pragma once

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <vector>

#include "render/vk/context.h"
#include "runtime/types.h"

namespace quarl::render::vk::test {

// Points the loader at lavapipe alone (before the first Vulkan call), so the
// results do not depend on the machine's GPU. Fails the test when the
// driver's ICD file is missing.
void use_lavapipe();

// A suite whose tests share one validated context; every test fails on any
// validation warning or error that arrives while it runs.
class LavapipeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static Context* context_;

private:
    u64 messages_before_ = 0;
};

// A colour render pass (cleared, stored, left in transfer-source layout) and
// a pipeline for it that draws one viewport-filling triangle in the colour
// of a 16-byte fragment push constant.
struct FillPipeline {
    VkDevice device = VK_NULL_HANDLE;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;

    FillPipeline() = default;
    FillPipeline(const FillPipeline&) = delete;
    FillPipeline& operator=(const FillPipeline&) = delete;
    ~FillPipeline() { destroy(); }

    bool create(Context& context, VkFormat format, VkPipelineCache cache);
    void destroy();
};

using quarl::render::vk::image_barrier;

}  // namespace quarl::render::vk::test
