# The vehicle texture pack on real folders; the paint identity is checked
# against libxxhash directly (linked through quarl_render).
quarl_test(test_render_vehicle_pack
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vehicle_pack_test.cpp
  LIBS quarl_render)
