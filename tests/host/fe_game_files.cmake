# Writes one game file per entry point of the front-end test program, all
# booting the same disc. Run with cmake -P and NM, ELF, BOOT_FILE, DIR.
execute_process(COMMAND ${NM} --defined-only ${ELF} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ELF}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9a-f]+) [Tt] (fe_[a-z]+)$")
    set(addr_${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
  endif()
endforeach()
file(SHA1 ${BOOT_FILE} sha1)
# No 1ST_READ.BIN lies beside the game files, so the boot file comes off
# the disc and is checked against the digest.
foreach(mode main spin ta unmapped fault)
  if(NOT DEFINED addr_fe_${mode})
    message(FATAL_ERROR "${ELF} lacks fe_${mode}")
  endif()
  file(WRITE ${DIR}/fe_${mode}.toml
"[game]
id = \"fe\"
title = \"Front-end test\"
region = \"USA\"

[disc]
image = \"disc.gdi\"
sha1_1st_read = \"${sha1}\"

[binary]
path = \"1ST_READ.BIN\"
load_address = 0x8C010000
entry = 0x${addr_fe_${mode}}
")
endforeach()
# Another release of the same title: a digest the disc's boot file lacks.
file(READ ${DIR}/fe_main.toml text)
string(REPLACE "${sha1}" "0000000000000000000000000000000000000000" text "${text}")
file(WRITE ${DIR}/fe_other.toml "${text}")
