/*
 * Limits the Vulkan loader to the software driver, gives a test suite one shared validated
 * context, and builds the pipeline that drawing tests use. The loader reads its environment when
 * Vulkan is first used, so suite set-up changes the environment before it creates the context.
 * Each test notes the debug message count when it starts and compares it when it ends, once the
 * device is idle. FillPipeline keeps the device its handles came from and must be destroyed while
 * that device still exists.
 */
#include "tests/render/vk/vk_test_support.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "render/vk/pipeline_state.h"

namespace quarl::render::vk::test {

namespace {

// An array of 32-bit words gives SPIR-V its required alignment, and sizeof then yields the byte
// length passed to create_shader_module.
const u32 kFillVert[] =
#include "tests/render/vk/vk_shaders/fill.vert.inc"
    ;
const u32 kFillFrag[] =
#include "tests/render/vk/vk_shaders/fill.frag.inc"
    ;

}  // namespace

void use_lavapipe() {
    // The static makes the lambda run once per process, however many suites call this function.
    static const bool done = [] {
        // Older loaders read the first name and newer ones the second; the final 1 replaces values
        // the user has set.
        setenv("VK_ICD_FILENAMES", QUARL_LAVAPIPE_ICD, 1);
        setenv("VK_DRIVER_FILES", QUARL_LAVAPIPE_ICD, 1);
        // Lavapipe warns about a missing runtime folder, and its thread count
        // need not be the whole machine for pictures this small.
        if (!std::getenv("XDG_RUNTIME_DIR")) {
            std::error_code ec;
            const auto dir = std::filesystem::temp_directory_path(ec) / "quarl-vk-tests";
            std::filesystem::create_directories(dir, ec);
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        }
        setenv("LP_NUM_THREADS", "2", 0);
        // The loader unloads driver and layer with each instance. Kept mapped,
        // their globals still point at their process-lifetime allocations when
        // the leak checker looks at exit, so those are not reported as lost.
        for (const char* lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
            dlopen(lib, RTLD_NOW | RTLD_NODELETE);
        }
        return true;
    }();
    (void)done;
    ASSERT_TRUE(std::filesystem::exists(QUARL_LAVAPIPE_ICD))
        << "lavapipe's ICD file " << QUARL_LAVAPIPE_ICD << " is missing (package mesa-vulkan-drivers)";
}

Context* LavapipeTest::context_ = nullptr;

void LavapipeTest::SetUpTestSuite() {
    use_lavapipe();
    set_gpu_choice("auto");
    context_ = new Context;
    const u64 before = debug_message_count();
    // A failure is recorded without returning, so the message count below is still checked; SetUp
    // then stops each test on the null device.
    if (const auto made = context_->create({}, true); !made)
        ADD_FAILURE() << "context on lavapipe: " << made.error().message;
    EXPECT_EQ(debug_message_count(), before) << "validation messages while creating the context";
}

void LavapipeTest::TearDownTestSuite() {
    delete context_;
    context_ = nullptr;
}

void LavapipeTest::SetUp() {
    ASSERT_NE(context_, nullptr);
    // A fatal failure here skips the test body but TearDown still runs, hence its own checks of
    // both pointers.
    ASSERT_NE(context_->device, nullptr) << "no context (its failure is reported by the suite's set-up)";
    messages_before_ = debug_message_count();
}

void LavapipeTest::TearDown() {
    if (context_ && context_->device) vkDeviceWaitIdle(context_->device);
    EXPECT_EQ(debug_message_count(), messages_before_) << "validation messages during the test";
}

bool FillPipeline::create(Context& context, VkFormat format, VkPipelineCache cache) {
    destroy();
    // Stored first so that destroy() can release whatever was made before a failed step.
    device = context.device;

    VkAttachmentDescription colour{};
    colour.format = format;
    colour.samples = VK_SAMPLE_COUNT_1_BIT;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The old contents may be discarded because the pass clears the image, so a new or a reused
    // image both fit.
    colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    colour.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &ref;
    VkSubpassDependency deps[2]{};
    // Makes an earlier copy out of the image finish before this pass writes it, so a target can be
    // drawn again after a readback.
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1] = kColourThenTransferRead;
    VkRenderPassCreateInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    rp.attachmentCount = 1;
    rp.pAttachments = &colour;
    rp.subpassCount = 1;
    rp.pSubpasses = &subpass;
    rp.dependencyCount = 2;
    rp.pDependencies = deps;
    if (vkCreateRenderPass(device, &rp, nullptr, &render_pass) != VK_SUCCESS) return false;

    VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    VkPipelineLayoutCreateInfo pl{};
    pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(device, &pl, nullptr, &layout) != VK_SUCCESS) return false;

    VkShaderModule vert = create_shader_module(device, kFillVert, sizeof(kFillVert));
    VkShaderModule frag = create_shader_module(device, kFillFrag, sizeof(kFillFrag));
    bool ok = false;
    if (vert && frag) {
        GraphicsPipelineState state(vert, frag, layout, render_pass);
        VkGraphicsPipelineCreateInfo info = state.info();
        info.pDepthStencilState = nullptr;  // the pass has no depth attachment
        ok = vkCreateGraphicsPipelines(device, cache, 1, &info, nullptr, &pipeline) == VK_SUCCESS;
        if (!ok) pipeline = VK_NULL_HANDLE;
    }
    // Modules are needed only while the pipeline is built, so they go on success and failure
    // alike; one may exist without the other.
    if (vert) vkDestroyShaderModule(device, vert, nullptr);
    if (frag) vkDestroyShaderModule(device, frag, nullptr);
    return ok;
}

void FillPipeline::destroy() {
    if (device) {
        if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
        if (layout) vkDestroyPipelineLayout(device, layout, nullptr);
        if (render_pass) vkDestroyRenderPass(device, render_pass, nullptr);
    }
    // Null handles make a second destroy() harmless and let create() start afresh.
    pipeline = VK_NULL_HANDLE;
    layout = VK_NULL_HANDLE;
    render_pass = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
}

}  // namespace quarl::render::vk::test

// The validation layer's synchronization checks leave allocations behind at
// instance destruction; they are the layer's, not ours. So is the session-bus
// connection libdbus keeps for SDL's X11 helpers in the window tests.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its unmangled name, hence the C linkage; each line is
    // one pattern.
    return "leak:libVkLayer_khronos_validation.so\nleak:libdbus-1.so\n";
}
