# The renderer and render targets: the pure rules (render parameters, fog,
# pipeline keys, draw order, tile clip, modifier-volume plan) on the CPU,
# and real pictures on lavapipe with validation on.
quarl_test(test_render_renderer_rules
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/render_params_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/renderer_rules_test.cpp
  LIBS quarl_render_vk)

quarl_test(test_render_renderer
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/vk/renderer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/vk/target_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/vk/render_test_support.cpp
  LIBS quarl_vk_test_support
  ENV_VARIANTS "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT")
