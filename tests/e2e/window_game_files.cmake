# Writes the window test title's game files, one per entry point, beside its
# boot file. Run with cmake -P and NM, ELF, DIR.
include(${CMAKE_CURRENT_LIST_DIR}/entry_points.cmake)
set(modes main spin)
read_entry_points(${NM} ${ELF} window_ ${modes})
foreach(mode IN LISTS modes)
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
