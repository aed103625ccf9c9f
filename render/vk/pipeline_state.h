// Shader modules, layouts and the fixed-function state that the graphics
// pipelines of the program share, so that each maker states only what is its own:
// shaders, vertex input, topology, culling, depth and stencil, blending,
// layout and pass. The shared part is subpass 0, a dynamic viewport and
// scissor, filled polygons with counter-clockwise fronts, one sample and one
// colour attachment.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>

#include "runtime/types.h"

namespace quarl::render::vk {

// A module of `bytes` bytes of SPIR-V; null when there are none or creation
// fails.
VkShaderModule create_shader_module(VkDevice device, const u32* words, std::size_t bytes);

// A set layout of one combined image sampler at binding 0, read by the
// fragment program; null on failure.
VkDescriptorSetLayout create_sampler_set_layout(VkDevice device);

// A pipeline layout of one descriptor set and `push_bytes` of push constants
// that the vertex and fragment programs share; null on failure.
VkPipelineLayout create_pipeline_layout(VkDevice device, VkDescriptorSetLayout set_layout, u32 push_bytes);

// The description of one graphics pipeline. The create info points into the
// object (and into the vertex descriptions given to it), so it is neither
// copied nor moved.
class GraphicsPipelineState {
public:
    GraphicsPipelineState(VkShaderModule vertex, VkShaderModule fragment, VkPipelineLayout layout, VkRenderPass pass);
    GraphicsPipelineState(const GraphicsPipelineState&) = delete;
    GraphicsPipelineState& operator=(const GraphicsPipelineState&) = delete;

    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkCullModeFlags cull_mode = VK_CULL_MODE_NONE;
    // Depth, bounds and stencil tests all off until set.
    VkPipelineDepthStencilStateCreateInfo depth_stencil{};
    // All four channels written, blending off until set.
    VkPipelineColorBlendAttachmentState blend{};

    // One vertex buffer at `binding` with `count` attributes; without a call
    // the pipeline reads no vertices. Both must outlive info().
    void set_vertex_input(const VkVertexInputBindingDescription& binding,
                          const VkVertexInputAttributeDescription* attributes, u32 count);
    // Stencil test on, with the same operations for front and back faces.
    void set_stencil(const VkStencilOpState& both_faces);
    // Blending on with the same factors for colour and alpha, both added.
    void blend_with(VkBlendFactor source, VkBlendFactor destination);

    // For vkCreateGraphicsPipelines; valid while this object lives unchanged.
    const VkGraphicsPipelineCreateInfo& info();

private:
    VkPipelineShaderStageCreateInfo stages_[2]{};
    VkPipelineVertexInputStateCreateInfo vertex_input_{};
    VkPipelineInputAssemblyStateCreateInfo assembly_{};
    VkPipelineViewportStateCreateInfo viewport_{};
    VkPipelineRasterizationStateCreateInfo raster_{};
    VkPipelineMultisampleStateCreateInfo multisample_{};
    VkPipelineColorBlendStateCreateInfo colour_blend_{};
    VkDynamicState dynamic_states_[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic_{};
    VkGraphicsPipelineCreateInfo info_{};
};

}  // namespace quarl::render::vk
