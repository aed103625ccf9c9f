# The DXGI presenter: its queue rules against a scripted swap chain and
# clock, the presentation layer's primitives, and the whole path for real in
# a window on a private Xvfb server with lavapipe and the validation layer.
quarl_test(render_dxgi_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/dxgi/present_rules_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dxgi/present_layer_test.cpp
  LIBS quarl_render_vk)

find_package(X11 REQUIRED)
quarl_test(render_dxgi_window_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dxgi/dxgi_window_test.cpp
  LIBS quarl_vk_test_support X11::X11)
