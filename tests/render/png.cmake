# PNG codec tests. libpng and zlib serve only as independent references here;
# the codec itself links neither. The libpng-written fixtures are made at
# build time by png_fixture_gen.
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::QUARL_TEST_LIBPNG)
  pkg_check_modules(QUARL_TEST_LIBPNG REQUIRED IMPORTED_TARGET libpng)
endif()

add_executable(png_fixture_gen ${CMAKE_CURRENT_SOURCE_DIR}/png_fixture_gen.cpp)
target_link_libraries(png_fixture_gen PRIVATE PkgConfig::QUARL_TEST_LIBPNG ZLIB::ZLIB)

set(PNG_FIX ${CMAKE_CURRENT_BINARY_DIR}/png_fixtures)
add_custom_command(
  OUTPUT ${PNG_FIX}/manifest.txt
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PNG_FIX}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PNG_FIX}
  COMMAND $<TARGET_FILE:png_fixture_gen> ${PNG_FIX}
  DEPENDS png_fixture_gen
  COMMENT "png fixtures: files written by libpng")
add_custom_target(png_fixtures DEPENDS ${PNG_FIX}/manifest.txt)

# Reference helpers shared with the texture-pack tests.
add_library(png_test_ref STATIC ${CMAKE_CURRENT_SOURCE_DIR}/png_test_ref.cpp)
target_link_libraries(png_test_ref PUBLIC PkgConfig::QUARL_TEST_LIBPNG ZLIB::ZLIB)
target_include_directories(png_test_ref PUBLIC ${PROJECT_SOURCE_DIR})

quarl_test(test_render_png
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/png_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/png_errors_test.cpp
  LIBS quarl_render png_test_ref)
target_compile_definitions(test_render_png PRIVATE PNG_FIXTURES="${PNG_FIX}")
add_dependencies(test_render_png png_fixtures)
