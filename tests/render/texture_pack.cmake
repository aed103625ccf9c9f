# Texture hash records, texture packs and dumps; dumps are read back with
# libpng through the PNG tests' reference helpers (png.cmake, included first).
quarl_test(test_render_texture_pack
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/texture_hash_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/texture_pack_test.cpp
  LIBS quarl_render png_test_ref)
