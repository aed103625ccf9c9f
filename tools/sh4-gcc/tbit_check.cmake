# Refuses C code that the SH-4 gcc would compile wrongly (see
# tbit_plugin.cpp): compiles each source again with the RTL dumps and the
# pass list on and fails when gcc's SH T-bit combine pass rewrote a branch
# in any function. When FLAGS load the T-bit plugin, it also fails unless
# the plugin's passes stand where the combine passes stood, so a build
# that relies on the plugin finds out when it is not in effect. Run with
# cmake -P and:
#   GCC      the SH-4 gcc
#   FLAGS    the compile flags, separated by |
#   SOURCES  the C sources, separated by |
#   DIR      a scratch folder for the dumps
#   STAMP    the file to write when every function is clean
cmake_policy(SET CMP0057 NEW)
string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" sources "${SOURCES}")
set(plugin OFF)
if(flags MATCHES "(^|;)-fplugin=[^;]*tbit_plugin")
  set(plugin ON)
endif()
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(bad "")
foreach(src IN LISTS sources)
  get_filename_component(name ${src} NAME_WE)
  execute_process(COMMAND ${GCC} ${flags} -fdump-rtl-all -fdump-passes -S ${src} -o ${name}.s
                  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GCC} failed on ${src}:\n${err}")
  endif()
  if(plugin)
    if(NOT err MATCHES "rtl-tbit_kept2 " OR NOT err MATCHES "rtl-tbit_kept3 " OR err MATCHES "rtl-sh_treg_combine")
      message(FATAL_ERROR "the T-bit plugin is not in effect for ${src}: gcc's T-bit combine passes still run")
    endif()
  endif()
  file(GLOB dumps ${DIR}/${name}.c.*sh_treg_combine*)
  if(NOT dumps AND NOT plugin)
    # An unoptimised build has no such pass; anything else means the
    # compiler changed and this check no longer sees what it looks for.
    if(NOT flags MATCHES "(^|;)-O0(;|$)")
      message(FATAL_ERROR "no T-bit combine dump for ${src}: the check does not fit this gcc")
    endif()
  endif()
  foreach(dump IN LISTS dumps)
    file(STRINGS ${dump} lines REGEX "^;; Function |^deleting insn|^removing test insn|^removing cstore")
    set(function "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^;; Function ([^ ]+)")
        set(function ${CMAKE_MATCH_1})
      elseif(NOT "${name}.c: ${function}" IN_LIST bad)
        list(APPEND bad "${name}.c: ${function}")
      endif()
    endforeach()
  endforeach()
  file(GLOB all_dumps ${DIR}/${name}.c.*)
  file(REMOVE ${all_dumps})
endforeach()
if(bad)
  list(JOIN bad "\n  " listing)
  message(FATAL_ERROR "gcc's T-bit combine pass rewrote branches in:\n  ${listing}\n"
                      "It drops tests of a value against zero and branches on a stale T bit; build "
                      "with the guest toolchain's flags (QUARL_GUEST_FLAGS, tools/sh4-gcc).")
endif()
file(WRITE ${STAMP} "clean\n")
