/*
 * Turns SPIR-V, one sampler binding and a push-constant range into Vulkan objects, and assembles
 * the create info for a graphics pipeline from them. The three creation functions report failure
 * as a null handle, so callers test the result instead of a VkResult. GraphicsPipelineState fills
 * in the shared state when constructed; the caller then adjusts its public fields or calls its
 * setters, and info() links the parts together last. The result is a web of pointers into the
 * object, so the object has to stay alive until vkCreateGraphicsPipelines has returned.
 */
#include "render/vk/pipeline_state.h"

namespace quarl::render::vk {

VkShaderModule create_shader_module(VkDevice device, const u32* words, std::size_t bytes) {
    // Vulkan requires a code size above zero, so an empty program is turned away before the call.
    // The size is in bytes although the code is passed as words, and it must be a multiple of 4.
    if (bytes == 0) return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = bytes;
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) return VK_NULL_HANDLE;
    return module;
}

VkDescriptorSetLayout create_sampler_set_layout(VkDevice device) {
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    // The layout is an independent object once created, so the binding description can live on the
    // stack.
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = 1;
    info.pBindings = &binding;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (vkCreateDescriptorSetLayout(device, &info, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

VkPipelineLayout create_pipeline_layout(VkDevice device, VkDescriptorSetLayout set_layout, u32 push_bytes) {
    // The range starts at offset 0 and names both stages, so each vkCmdPushConstants call that
    // writes to it must name both stages too. Vulkan wants the size to be non-zero and a multiple
    // of 4; the presenter passes 40.
    const VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = &set_layout;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(device, &info, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

GraphicsPipelineState::GraphicsPipelineState(VkShaderModule vertex, VkShaderModule fragment, VkPipelineLayout layout,
                                             VkRenderPass pass) {
    // Both stages enter at "main", so each module has to export an entry point of that name for
    // its stage.
    stages_[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages_[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages_[0].module = vertex;
    stages_[0].pName = "main";
    stages_[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages_[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages_[1].module = fragment;
    stages_[1].pName = "main";
    vertex_input_.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    assembly_.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    viewport_.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The counts must be given even though the viewport and scissor are dynamic. Their pointers
    // stay null, and the values have to be set in the command buffer before a draw.
    viewport_.viewportCount = 1;
    viewport_.scissorCount = 1;
    raster_.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster_.polygonMode = VK_POLYGON_MODE_FILL;
    raster_.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster_.lineWidth = 1.0f;
    multisample_.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample_.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    blend.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    colour_blend_.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    // Must agree with the number of colour attachments in the subpass the pipeline is built for.
    colour_blend_.attachmentCount = 1;
    dynamic_.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic_.dynamicStateCount = 2;
    info_.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info_.stageCount = 2;
    info_.layout = layout;
    info_.renderPass = pass;
    info_.subpass = 0;
}

void GraphicsPipelineState::set_vertex_input(const VkVertexInputBindingDescription& binding,
                                             const VkVertexInputAttributeDescription* attributes, u32 count) {
    // Only the addresses are stored here. A temporary passed as the binding would be gone by the
    // time the driver reads it, so both descriptions need to be named objects or statics.
    vertex_input_.vertexBindingDescriptionCount = 1;
    vertex_input_.pVertexBindingDescriptions = &binding;
    vertex_input_.vertexAttributeDescriptionCount = count;
    vertex_input_.pVertexAttributeDescriptions = attributes;
}

// The operations are copied, so unlike the vertex descriptions the argument may be a temporary.
void GraphicsPipelineState::set_stencil(const VkStencilOpState& both_faces) {
    depth_stencil.stencilTestEnable = VK_TRUE;
    depth_stencil.front = both_faces;
    depth_stencil.back = both_faces;
}

// Each channel becomes source * its factor + destination * its factor. With ONE and
// ONE_MINUS_SRC_ALPHA, a premultiplied source of colour 0.3 and alpha 0.5 over an opaque 0.8 gives
// 0.3 + 0.5 * 0.8 = 0.7, and alpha 0.5 + 0.5 * 1 = 1.
void GraphicsPipelineState::blend_with(VkBlendFactor source, VkBlendFactor destination) {
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = source;
    blend.dstColorBlendFactor = destination;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = source;
    blend.dstAlphaBlendFactor = destination;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
}

// Topology and cull mode are copied at this moment, so a later change to them needs another call,
// while depth_stencil and blend are read through pointers. Each call refreshes the same info_ and
// returns a reference to it, so calling again is harmless but does not produce a second
// description.
const VkGraphicsPipelineCreateInfo& GraphicsPipelineState::info() {
    assembly_.topology = topology;
    raster_.cullMode = cull_mode;
    colour_blend_.pAttachments = &blend;
    dynamic_.pDynamicStates = dynamic_states_;
    info_.pStages = stages_;
    info_.pVertexInputState = &vertex_input_;
    info_.pInputAssemblyState = &assembly_;
    info_.pViewportState = &viewport_;
    info_.pRasterizationState = &raster_;
    info_.pMultisampleState = &multisample_;
    info_.pDepthStencilState = &depth_stencil;
    info_.pColorBlendState = &colour_blend_;
    info_.pDynamicState = &dynamic_;
    return info_;
}

}  // namespace quarl::render::vk
