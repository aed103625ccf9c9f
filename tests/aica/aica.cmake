# Sound chip tests: registers from both sides, timers, interrupts, sample
# event, checkpoints, on the real scheduler, Holly controller and memory map.
# The driver program is built with the ARM cross compiler when it is found;
# the tests that need it skip otherwise.
find_program(QUARL_ARM_GCC arm-none-eabi-gcc)
find_program(QUARL_ARM_OBJCOPY arm-none-eabi-objcopy)

set(_aica_out ${CMAKE_CURRENT_BINARY_DIR}/aica_programs)
set(_aica_have_driver 0)
set(_aica_outputs)
if(QUARL_ARM_GCC AND QUARL_ARM_OBJCOPY)
  set(_aica_have_driver 1)
  file(MAKE_DIRECTORY ${_aica_out})
  add_custom_command(OUTPUT ${_aica_out}/aica_driver.bin
    COMMAND ${QUARL_ARM_GCC} -march=armv4 -marm -nostdlib -static -Wl,-Ttext=0
            -Wl,--entry=_vectors -o ${_aica_out}/aica_driver.elf
            ${CMAKE_CURRENT_LIST_DIR}/aica_driver.S
    COMMAND ${QUARL_ARM_OBJCOPY} -O binary ${_aica_out}/aica_driver.elf ${_aica_out}/aica_driver.bin
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/aica_driver.S VERBATIM)
  list(APPEND _aica_outputs ${_aica_out}/aica_driver.bin)
endif()
add_custom_target(aica_test_programs DEPENDS ${_aica_outputs})

quarl_test(test_aica_chip
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/aica_register_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aica_timer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aica_interrupt_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aica_checkpoint_test.cpp
  LIBS quarl_aica quarl_holly quarl_mem quarl_sched)
add_dependencies(test_aica_chip aica_test_programs)
target_compile_definitions(test_aica_chip PRIVATE
    AICA_DRIVER_BIN="${_aica_out}/aica_driver.bin"
    AICA_HAVE_DRIVER=${_aica_have_driver})
