# Included by folders that several owners share: each owner adds its own
# NAME.cmake file beside this folder's CMakeLists.txt.
file(GLOB _quarl_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
list(SORT _quarl_parts)
foreach(_part IN LISTS _quarl_parts)
  include(${_part})
endforeach()
