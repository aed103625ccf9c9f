# Vulkan context and pipeline cache file, run for real on lavapipe (Mesa's CPU
# driver) with the validation layer on. The test shaders are compiled by
# glslc into C initialiser lists at build time.
find_program(QUARL_GLSLC glslc REQUIRED)
find_file(QUARL_LAVAPIPE_ICD lvp_icd.x86_64.json
          PATHS /usr/share/vulkan/icd.d /usr/local/share/vulkan/icd.d NO_DEFAULT_PATH)
if(NOT QUARL_LAVAPIPE_ICD)
  # Keep the expected place, so the tests fail with a clear message.
  set(QUARL_LAVAPIPE_ICD /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)
endif()

set(_vk_shader_out ${CMAKE_CURRENT_BINARY_DIR}/vk_shaders)
set(_vk_shader_incs)
foreach(_shader fill.vert fill.frag)
  set(_src ${CMAKE_CURRENT_SOURCE_DIR}/vk/${_shader})
  set(_out ${_vk_shader_out}/${_shader}.inc)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_vk_shader_out}
    COMMAND ${QUARL_GLSLC} --target-env=vulkan1.1 -Werror -mfmt=c -o ${_out} ${_src}
    DEPENDS ${_src}
    COMMENT "glslc ${_shader}")
  list(APPEND _vk_shader_incs ${_out})
endforeach()

# The pieces every GPU test of this folder shares: lavapipe and a validated
# context (vk/vk_test_support.h), the fill pipeline, and the Xvfb server and
# window helpers of the window tests (window/window_test_support.h).
add_library(quarl_vk_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/vk/vk_test_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/window/window_test_support.cpp
  ${_vk_shader_incs})
target_include_directories(quarl_vk_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_link_libraries(quarl_vk_test_support PUBLIC quarl_render_vk GTest::gtest PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(quarl_vk_test_support PRIVATE QUARL_LAVAPIPE_ICD="${QUARL_LAVAPIPE_ICD}")

quarl_test(render_vk_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/vk/context_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/vk/pipeline_cache_test.cpp
  LIBS quarl_vk_test_support
  ENV_VARIANTS "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT")
