# The presentation pass on lavapipe with validation (and synchronisation
# validation in a second run): pictures drawn into a stand-in for the
# window's pass and read back. Set up after the whole folder is read, so
# that the Vulkan test pieces of vk.cmake exist.
function(_quarl_presenter_tests)
  quarl_test(render_presenter_test
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/presenter_test.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/vk/vk_test_support.cpp
      ${_vk_shader_incs}
    LIBS quarl_render_vk
    ENV_VARIANTS "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT")
  target_compile_definitions(render_presenter_test PRIVATE QUARL_LAVAPIPE_ICD="${QUARL_LAVAPIPE_ICD}")
endfunction()
cmake_language(DEFER CALL _quarl_presenter_tests)
