# Sound CPU (ARM7 interpreter) tests.
quarl_test(test_arm7
    SOURCES arm7_core_test.cpp arm7_decode_test.cpp arm7_alu_test.cpp arm7_transfer_test.cpp
    LIBS quarl_aica)

# The watch switch is read once per process, so each setting gets its own run.
quarl_test(test_arm7_watch
    SOURCES arm7_watch_test.cpp
    LIBS quarl_aica
    ENV_VARIANTS "QUARL_ARM7_WATCH=0x1c,2" "QUARL_ARM7_WATCH=0x1c")

# Guest programs built with the ARM cross compiler at build time, run on the
# interpreter and compared with qemu-arm (found at test time; skipped without).
find_program(QUARL_ARM_GCC arm-none-eabi-gcc)
find_program(QUARL_ARM_OBJCOPY arm-none-eabi-objcopy)
find_program(QUARL_ARM_OBJDUMP arm-none-eabi-objdump)
find_program(QUARL_QEMU_ARM qemu-arm)
find_package(Python3 COMPONENTS Interpreter)

set(_arm7_src ${CMAKE_CURRENT_SOURCE_DIR}/programs)
set(_arm7_out ${CMAKE_CURRENT_BINARY_DIR}/arm7_programs)
set(QUARL_ARM7_CFLAGS -march=armv4 -marm -mfloat-abi=soft -O2 -ffreestanding -fno-builtin
    -nostdlib -static -T ${_arm7_src}/link.ld -Wl,-z,max-page-size=4096)
set(_arm7_outputs)
set(_arm7_have 0)
if(QUARL_ARM_GCC AND QUARL_ARM_OBJCOPY AND Python3_FOUND)
  set(_arm7_have 1)
  file(MAKE_DIRECTORY ${_arm7_out})
  add_custom_command(OUTPUT ${_arm7_out}/monitor.bin
    COMMAND ${QUARL_ARM_GCC} -march=armv4 -marm -nostdlib -static -Wl,-Ttext=0 -Wl,--entry=_vectors
            -o ${_arm7_out}/monitor.elf ${_arm7_src}/monitor.S
    COMMAND ${QUARL_ARM_OBJCOPY} -O binary ${_arm7_out}/monitor.elf ${_arm7_out}/monitor.bin
    DEPENDS ${_arm7_src}/monitor.S VERBATIM)
  list(APPEND _arm7_outputs ${_arm7_out}/monitor.bin)
  add_custom_command(OUTPUT ${_arm7_out}/random.S
    COMMAND Python3::Interpreter ${_arm7_src}/gen_random.py ${_arm7_out}/random.S
    DEPENDS ${_arm7_src}/gen_random.py VERBATIM)
  set(_arm7_common ${_arm7_src}/start.S ${_arm7_src}/runtime.c ${_arm7_src}/divide.S)
  foreach(prog algo arith64 random)
    if(prog STREQUAL "random")
      set(_srcs ${_arm7_src}/start.S ${_arm7_out}/random.S)
    else()
      set(_srcs ${_arm7_common} ${_arm7_src}/${prog}.c)
    endif()
    add_custom_command(OUTPUT ${_arm7_out}/${prog}.elf ${_arm7_out}/${prog}.bin
      COMMAND ${QUARL_ARM_GCC} ${QUARL_ARM7_CFLAGS} -o ${_arm7_out}/${prog}.elf ${_srcs}
      COMMAND ${QUARL_ARM_OBJCOPY} -O binary ${_arm7_out}/${prog}.elf ${_arm7_out}/${prog}.bin
      DEPENDS ${_srcs} ${_arm7_src}/link.ld VERBATIM)
    list(APPEND _arm7_outputs ${_arm7_out}/${prog}.elf)
  endforeach()
endif()
add_custom_target(arm7_programs DEPENDS ${_arm7_outputs})

quarl_test(test_arm7_programs SOURCES arm7_program_test.cpp LIBS quarl_aica)
add_dependencies(test_arm7_programs arm7_programs)
target_compile_definitions(test_arm7_programs PRIVATE
    ARM7_PROGRAM_DIR="${_arm7_out}"
    ARM7_HAVE_PROGRAMS=${_arm7_have}
    ARM7_QEMU="${QUARL_QEMU_ARM}"
    ARM7_OBJDUMP="${QUARL_ARM_OBJDUMP}")
