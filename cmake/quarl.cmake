# Shared build helpers.
#
# quarl_block(NAME [DEPS lib...] [SOURCES file...])
#   A static library made of every .cpp/.c/.S in the calling folder (or the
#   given SOURCES). With no sources it is an INTERFACE library, so a block can
#   start as headers only. Headers are included from the repository root:
#   #include "runtime/mem/vl_memory.h".
function(quarl_block name)
  cmake_parse_arguments(QB "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT QB_SOURCES)
    file(GLOB QB_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(QB_SOURCES)
    add_library(${name} STATIC ${QB_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${QB_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${QB_DEPS})
  endif()
endfunction()

# quarl_test(NAME SOURCES file... [LIBS lib...] [ENV_VARIANTS "VAR=value" ...] [SERIAL])
#   A GoogleTest executable discovered by ctest. Each ENV_VARIANTS entry adds
#   a second discovery of the same tests run with that variable set, for
#   switches that are read once per process. SERIAL runs each test alone, for
#   tests that measure real time and CPU time.
function(quarl_test name)
  cmake_parse_arguments(QT "SERIAL" "" "SOURCES;LIBS;ENV_VARIANTS" ${ARGN})
  add_executable(${name} ${QT_SOURCES})
  target_link_libraries(${name} PRIVATE ${QT_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set(serial)
  if(QT_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit ${serial})
  foreach(variant IN LISTS QT_ENV_VARIANTS)
    string(REGEX REPLACE "[^A-Za-z0-9_]" "_" tag "${variant}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${tag}."
                         PROPERTIES ENVIRONMENT "${variant}" LABELS unit ${serial})
  endforeach()
endfunction()

# Adds every immediate sub-folder of the calling folder that has a CMakeLists.txt.
function(quarl_add_subfolders)
  file(GLOB entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${entry}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()

# quarl_write_targets(FILE)
#   Writes every target of the build to FILE, one line each with four tab-
#   separated fields: the name, the type, the folder it is declared in and
#   its sources, then its direct dependencies (the link libraries, or the
#   interface link libraries of an interface library), as CMake lists.
#   scripts/check-includes reads it: the libraries' files and dependencies
#   are the ones the build uses. Called once, at the end of the top folder.
function(quarl_write_targets file)
  set(lines "")
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(sources ${target} SOURCES)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(deps ${target} LINK_LIBRARIES)
      endif()
      foreach(list IN ITEMS sources deps)
        if(NOT ${list})
          set(${list} "")
        endif()
      endforeach()
      file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${folder})
      string(APPEND lines "${target}\t${type}\t${where}\t${sources}\t${deps}\n")
    endforeach()
  endwhile()
  file(WRITE ${file} "${lines}")
endfunction()
