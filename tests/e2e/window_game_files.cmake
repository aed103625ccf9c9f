# Writes the window test title's game files, one per entry point, beside its
# boot file. Run with cmake -P and NM, ELF, DIR.
execute_process(COMMAND ${NM} --defined-only ${ELF} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ELF}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-f]+) [Tt] (window_[a-z]+)$")
    set(addr_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
  endif()
endforeach()
foreach(mode main spin)
  if(NOT DEFINED addr_window_${mode})
    message(FATAL_ERROR "${ELF} lacks window_${mode}")
  endif()
  file(WRITE ${DIR}/window_${mode}.toml
"[game]
id = \"win\"
title = \"Window test\"
region = \"USA\"

[binary]
path = \"1ST_READ.BIN\"
load_address = 0x8C010000
entry = 0x${addr_window_${mode}}
")
endforeach()
