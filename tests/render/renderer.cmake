# The renderer and render targets: the pure rules (render parameters, fog,
# pipeline keys, draw order, tile clip, modifier-volume plan) on the CPU,
# and real pictures on lavapipe with validation on. Set up after the whole
# folder is read, so that the Vulkan test pieces of vk.cmake exist.
quarl_test(test_render_renderer_rules
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/render_params_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/renderer_rules_test.cpp
  LIBS quarl_render_vk)

function(_quarl_renderer_tests)
  quarl_test(test_render_renderer
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/vk/renderer_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/vk/target_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/vk/render_test_support.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/vk/vk_test_support.cpp
      ${_vk_shader_incs}
    LIBS quarl_render_vk
    ENV_VARIANTS "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT")
  target_compile_definitions(test_render_renderer PRIVATE QUARL_LAVAPIPE_ICD="${QUARL_LAVAPIPE_ICD}")
endfunction()
cmake_language(DEFER CALL _quarl_renderer_tests)
