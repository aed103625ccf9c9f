# The presentation pass on lavapipe with validation (and synchronisation
# validation in a second run): pictures drawn into a stand-in for the
# window's pass and read back.
quarl_test(render_presenter_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/presenter_test.cpp
  LIBS quarl_vk_test_support
  ENV_VARIANTS "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT")
