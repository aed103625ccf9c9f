# The host window: pure input and swapchain decisions, and the window itself
# on an Xvfb server that the test starts, lavapipe with validation, and
# SDL2's virtual gamepad.
quarl_test(render_window_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/window/input_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/window/swapchain_choice_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/window/window_test.cpp
  LIBS quarl_vk_test_support)
