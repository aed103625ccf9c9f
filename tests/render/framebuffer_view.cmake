# Framebuffer views of video memory and frame interpolation: pure CPU.
quarl_test(render_framebuffer_view_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/framebuffer_view_test.cpp
  LIBS quarl_render)
quarl_test(render_interpolator_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/interpolator_test.cpp
  LIBS quarl_render)
