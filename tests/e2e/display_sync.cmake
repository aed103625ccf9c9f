# The windowed run paced to the display (--sync-display) under a private Xvfb
# server on lavapipe, on a title of its own at the machine's standard video
# rate (display_sync_title.c; the tools are the ones window.cmake found):
# the display's rate on the Vulkan swapchain path, and phase lock to the
# presentation layer's vertical blanks on the DXGI path. Label "e2e".
if(TARGET quarl_window)
  set(S ${CMAKE_CURRENT_SOURCE_DIR})
  set(D ${CMAKE_CURRENT_BINARY_DIR}/display_sync_title)
  add_custom_command(
    OUTPUT ${D}/sync.elf ${D}/1ST_READ.BIN ${D}/sync_spin.toml
    COMMAND ${CMAKE_COMMAND} -E make_directory ${D}
    COMMAND ${QUARL_E2E_SH4_GCC} -O1 -m4-nofpu -Wa,-isa=sh4 -ffreestanding -fno-pic -fno-jump-tables -fno-builtin
            -nostdlib -static -no-pie -Wall -Wextra -Werror -Wl,-Ttext=0x8C010000 -Wl,-e,sync_spin
            -Wl,--build-id=none -Wl,-n -Wl,--no-warn-execstack -Wl,--no-warn-rwx-segments
            ${QUARL_GUEST_FLAGS} ${S}/display_sync_title.c -lgcc -o ${D}/sync.elf
    COMMAND ${QUARL_E2E_SH4_OBJCOPY} -O binary ${D}/sync.elf ${D}/1ST_READ.BIN
    COMMAND ${CMAKE_COMMAND} -DNM=${QUARL_E2E_SH4_NM} -DELF=${D}/sync.elf -DDIR=${D}
            -P ${S}/display_sync_game_file.cmake
    DEPENDS ${S}/display_sync_title.c ${S}/display_sync_game_file.cmake ${QUARL_GUEST_DEPENDS}
    COMMENT "Display sync test title"
    VERBATIM)
  add_custom_target(e2e_display_sync_title DEPENDS ${D}/sync_spin.toml)

  quarl_translate(display_sync_generated NAME display_sync_title INPUT ${D}/sync.elf UNITS 1)
  add_executable(quarl_display_sync ${PROJECT_SOURCE_DIR}/host/main.cpp ${display_sync_generated})
  target_link_libraries(quarl_display_sync PRIVATE quarl_host quarl_live quarl_translated_support)
  target_include_directories(quarl_display_sync PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  add_dependencies(quarl_display_sync e2e_display_sync_title)

  foreach(case swapchain dxgi)
    add_test(NAME DisplaySync.${case}
      COMMAND bash ${S}/display_sync_e2e.sh ${case} $<TARGET_FILE:quarl_display_sync> ${D} ${QUARL_LAVAPIPE_ICD})
    set_tests_properties(DisplaySync.${case} PROPERTIES LABELS e2e TIMEOUT 180)
  endforeach()
endif()
