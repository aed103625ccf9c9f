# The texture cache: pure keys and mip chains, and the GPU side on lavapipe
# with validation on. Levels are read back through a compute shader that
# fetches texels from the cache's own descriptor sets. Set up after the whole
# folder is read, so that vk.cmake has found glslc.
function(_quarl_texture_cache_tests)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/texture_cache_shaders/texture_cache_fetch.comp.inc)
  set(_src ${CMAKE_CURRENT_SOURCE_DIR}/texture_cache_fetch.comp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/texture_cache_shaders
    COMMAND ${QUARL_GLSLC} --target-env=vulkan1.1 -Werror -mfmt=c -o ${_out} ${_src}
    DEPENDS ${_src}
    COMMENT "glslc texture_cache_fetch.comp")
  quarl_test(test_render_texture_cache
    SOURCES
      ${CMAKE_CURRENT_SOURCE_DIR}/texture_cache_test.cpp
      ${_out}
    LIBS quarl_vk_test_support
    ENV_VARIANTS "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT")
endfunction()
cmake_language(DEFER CALL _quarl_texture_cache_tests)
