# Writes the display-sync title's game file beside its boot file, with the
# entry point read from the ELF. Run with cmake -P and NM, ELF, DIR.
execute_process(COMMAND ${NM} --defined-only ${ELF} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT listing MATCHES "([0-9a-f]+) [Tt] sync_spin\n")
  message(FATAL_ERROR "${ELF} lacks sync_spin")
endif()
file(WRITE ${DIR}/sync_spin.toml
"[game]
id = \"dsy\"
title = \"Display sync test\"
region = \"USA\"

[binary]
path = \"1ST_READ.BIN\"
load_address = 0x8C010000
entry = 0x${CMAKE_MATCH_1}
")
