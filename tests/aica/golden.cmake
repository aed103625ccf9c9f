# Output equivalence: every scenario's samples and end state hashed against
# values recorded from the plain implementation. Uses the driver and the ARM
# programs built by aica.cmake and arm7.cmake.
quarl_test(test_aica_golden
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aica_golden_test.cpp
  LIBS quarl_aica quarl_holly quarl_mem quarl_sched)
add_dependencies(test_aica_golden aica_test_programs arm7_programs)
target_compile_definitions(test_aica_golden PRIVATE
    AICA_DRIVER_BIN="${_aica_out}/aica_driver.bin"
    AICA_HAVE_DRIVER=${_aica_have_driver}
    ARM7_PROGRAM_DIR="${_arm7_out}"
    ARM7_HAVE_PROGRAMS=${_arm7_have})
