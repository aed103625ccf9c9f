# Writes the sample's symbol file and game file(s) once the boot file is
# linked. Run with cmake -P and:
#   NM        the SH-4 nm
#   ELF       the linked boot file
#   BOOT_FILE the boot file as it goes on the disc
#   TEMPLATE  games/sample/sample.toml.in
#   SYMBOLS   the symbol file to write
#   OUTPUTS   the game files to write, separated by |
execute_process(COMMAND ${NM} -S --defined-only ${ELF} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ELF}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "# Function starts of the sample's boot file, from its link map.\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-f]+) ([0-9a-f]+ )?([A-Za-z]) ([A-Za-z_][A-Za-z0-9_]*)$")
    set(address ${CMAKE_MATCH_1})
    set(size ${CMAKE_MATCH_2})
    set(kind ${CMAKE_MATCH_3})
    set(name ${CMAKE_MATCH_4})
    set(sym_${name} ${address})
    # Copied pieces run elsewhere and are translated there.
    if(kind MATCHES "^[Tt]$" AND NOT name MATCHES "^sample_copy_")
      string(STRIP "${size}" size)
      if(size)
        string(APPEND symbols "0x${address} 0x${size} ${name}\n")
      else()
        string(APPEND symbols "0x${address} ${name}\n")
      endif()
    endif()
  endif()
endforeach()
file(WRITE ${SYMBOLS} "${symbols}")

foreach(piece vec0 vec100 vec400 vec600 ramcode)
  if(NOT DEFINED sym_sample_copy_${piece}_start OR NOT DEFINED sym_sample_copy_${piece}_end)
    message(FATAL_ERROR "${ELF} lacks sample_copy_${piece}_start/_end")
  endif()
  math(EXPR start "0x${sym_sample_copy_${piece}_start}")
  math(EXPR end "0x${sym_sample_copy_${piece}_end}")
  math(EXPR size "${end} - ${start}")
  math(EXPR source "${start}" OUTPUT_FORMAT HEXADECIMAL)
  string(TOUPPER ${piece} upper)
  set(SAMPLE_${upper}_SOURCE ${source})
  set(SAMPLE_${upper}_SIZE ${size})
endforeach()

file(SHA1 ${BOOT_FILE} SAMPLE_SHA1)
string(REPLACE "|" ";" outputs "${OUTPUTS}")
foreach(out IN LISTS outputs)
  configure_file(${TEMPLATE} ${out} @ONLY)
endforeach()
