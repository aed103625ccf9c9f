# Writes one game file per entry point of the front-end test program, all
# booting the same disc. Run with cmake -P and NM, ELF, BOOT_FILE, DIR.
include(${CMAKE_CURRENT_LIST_DIR}/../../e2e/entry_points.cmake)
set(modes main spin ta unmapped fault)
read_entry_points(${NM} ${ELF} fe_ ${modes})
file(SHA1 ${BOOT_FILE} sha1)
# No 1ST_READ.BIN lies beside the game files, so the boot file comes off
# the disc and is checked against the digest.
foreach(mode IN LISTS modes)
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
