# The windowed run end to end under a private Xvfb server on lavapipe: the
# window test title (window_title.c: a CPU-drawn picture, then a rendered
# triangle) for screenshots, captures, statistics and the window closing,
# and the sample title played in a window. Label "e2e".
find_program(QUARL_E2E_SH4_GCC sh4-linux-gnu-gcc)
find_program(QUARL_E2E_SH4_OBJCOPY sh4-linux-gnu-objcopy)
find_program(QUARL_E2E_SH4_NM sh4-linux-gnu-nm)
find_program(QUARL_E2E_XVFB Xvfb)
find_package(X11)
find_file(QUARL_LAVAPIPE_ICD lvp_icd.x86_64.json PATHS /usr/share/vulkan/icd.d NO_DEFAULT_PATH)
if(NOT QUARL_E2E_SH4_GCC OR NOT QUARL_E2E_SH4_OBJCOPY OR NOT QUARL_E2E_SH4_NM OR NOT COMMAND quarl_translate
   OR NOT QUARL_GUEST_TOOLCHAIN OR NOT QUARL_E2E_XVFB OR NOT X11_FOUND OR NOT QUARL_LAVAPIPE_ICD OR NOT TARGET quarl_live)
  # Included by the folder's CMakeLists.txt, so no return() here.
  message(STATUS "sh4 cross tools, the guest toolchain, the translator, X11, Xvfb, lavapipe or the windowed run missing: no windowed "
                 "end-to-end tests")
else()
  set(S ${CMAKE_CURRENT_SOURCE_DIR})
  set(W ${CMAKE_CURRENT_BINARY_DIR}/window_title)
  set(flags -O1 -m4-nofpu -Wa,-isa=sh4 -ffreestanding -fno-pic -fno-jump-tables -fno-builtin -nostdlib -static
            -no-pie -Wall -Wextra -Werror ${QUARL_GUEST_FLAGS})
  add_custom_command(
    OUTPUT ${W}/window.elf ${W}/1ST_READ.BIN ${W}/window_main.toml ${W}/window_spin.toml
    COMMAND ${CMAKE_COMMAND} -E make_directory ${W}
    COMMAND ${QUARL_E2E_SH4_GCC} ${flags} -Wl,-Ttext=0x8C010000 -Wl,-e,window_main -Wl,--build-id=none -Wl,-n
            -Wl,--no-warn-execstack -Wl,--no-warn-rwx-segments ${S}/window_title.c -lgcc -o ${W}/window.elf
    COMMAND ${QUARL_E2E_SH4_OBJCOPY} -O binary ${W}/window.elf ${W}/1ST_READ.BIN
    COMMAND ${CMAKE_COMMAND} -DNM=${QUARL_E2E_SH4_NM} -DELF=${W}/window.elf -DDIR=${W}
            -P ${S}/window_game_files.cmake
    DEPENDS ${S}/window_title.c ${S}/window_game_files.cmake ${S}/entry_points.cmake ${QUARL_GUEST_DEPENDS}
    COMMENT "Window test title"
    VERBATIM)
  add_custom_target(e2e_window_title DEPENDS ${W}/window_main.toml ${W}/window_spin.toml)

  quarl_translate(window_generated NAME window_title INPUT ${W}/window.elf UNITS 1)
  add_executable(quarl_window ${PROJECT_SOURCE_DIR}/host/main.cpp ${window_generated})
  target_link_libraries(quarl_window PRIVATE quarl_host quarl_live quarl_translated_support)
  target_include_directories(quarl_window PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  add_dependencies(quarl_window e2e_window_title)

  # Closes, presses keys in and reads the window on the X server.
  add_executable(e2e_x_window_tool x_window_tool.c)
  target_link_libraries(e2e_x_window_tool PRIVATE X11::X11)

  foreach(case pictures screen capture close escape no-sound game-thread-crash)
    add_test(NAME Window.${case}
      COMMAND bash ${S}/window_e2e.sh ${case} $<TARGET_FILE:quarl_window> ${W} ${QUARL_LAVAPIPE_ICD}
              $<TARGET_FILE:e2e_x_window_tool>)
    set_tests_properties(Window.${case} PROPERTIES LABELS e2e TIMEOUT 120)
  endforeach()
  if(TARGET quarl AND QUARL_SAMPLE_GAME_FILE)
    add_test(NAME Window.sample
      COMMAND bash ${S}/window_e2e.sh sample $<TARGET_FILE:quarl> ${QUARL_SAMPLE_GAME_FILE} ${QUARL_LAVAPIPE_ICD}
              $<TARGET_FILE:e2e_x_window_tool>)
    # It judges the pacing against the guest's frame rate, which a machine
    # busy with the rest of the tests cannot always keep: it runs alone.
    set_tests_properties(Window.sample PROPERTIES LABELS e2e TIMEOUT 120 RUN_SERIAL TRUE)
  endif()
endif()
