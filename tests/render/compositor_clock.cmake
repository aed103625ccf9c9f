# The compositor's clock: the stand-in grid, the presenting thread's refresh
# ticks and which source answers, on their own; then for real in windows on
# a private Xvfb server with lavapipe: the DXGI path's swap chain ticks are
# the vertical blanks while it runs, the Vulkan path sees the process's grid.
quarl_test(render_compositor_clock_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/compositor/compositor_clock_test.cpp
  LIBS quarl_present_layer)

quarl_test(render_compositor_clock_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/compositor/compositor_window_test.cpp
  LIBS quarl_vk_test_support)
