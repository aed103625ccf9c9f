# Refuses C code that the installed sh4 gcc would compile wrongly (see the
# note on SAMPLE_NO_TBIT_COMBINE in sample.h): compiles each source again
# with the RTL dumps on and fails when gcc's SH T-bit combine pass rewrote
# a branch in any function. Run with cmake -P and:
#   GCC      the SH-4 gcc
#   FLAGS    the title's compile flags, separated by |
#   SOURCES  the C sources, separated by |
#   DIR      a scratch folder for the dumps
#   STAMP    the file to write when every function is clean
cmake_policy(SET CMP0057 NEW)
string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" sources "${SOURCES}")
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(bad "")
foreach(src IN LISTS sources)
  get_filename_component(name ${src} NAME_WE)
  execute_process(COMMAND ${GCC} ${flags} -fdump-rtl-all -S ${src} -o ${name}.s
                  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${GCC} failed on ${src}:\n${err}")
  endif()
  file(GLOB dumps ${DIR}/${name}.c.*sh_treg_combine*)
  if(NOT dumps)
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
                      "It drops tests of a value against zero and branches on a stale T bit; mark each "
                      "function SAMPLE_NO_TBIT_COMBINE (sample.h).")
endif()
file(WRITE ${STAMP} "clean\n")
