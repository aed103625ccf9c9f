# The sample title's ARM7 sound driver, included by titles/sample: its sound
# data made by make_sound_data, then start.S and driver.c built for ARMv4
# (ARM state, no libc) into a flat image linked at sound RAM offset 0.
# Sets QUARL_SAMPLE_SOUND_DIR, the folder holding sound_driver.bin, which
# arm/image.S includes into the boot file.
set(_sound_src ${CMAKE_CURRENT_LIST_DIR})
set(QUARL_SAMPLE_SOUND_DIR ${CMAKE_CURRENT_BINARY_DIR}/arm)

add_executable(quarl_sample_make_sound_data ${_sound_src}/make_sound_data.cpp)
add_custom_command(
  OUTPUT ${QUARL_SAMPLE_SOUND_DIR}/sound_data.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARL_SAMPLE_SOUND_DIR}
  COMMAND $<TARGET_FILE:quarl_sample_make_sound_data> ${QUARL_SAMPLE_SOUND_DIR}/sound_data.h
  DEPENDS quarl_sample_make_sound_data
  COMMENT "Sample title: sound data"
  VERBATIM)

set(_sound_flags -march=armv4 -marm -mfloat-abi=soft -O2 -ffreestanding -fno-builtin -nostdlib -static -Wall
                 -Wextra -Werror -I${_sound_src} -I${QUARL_SAMPLE_SOUND_DIR})
set(_sound_sources ${_sound_src}/start.S ${_sound_src}/driver.c)
add_custom_command(
  OUTPUT ${QUARL_SAMPLE_SOUND_DIR}/sound_driver.elf ${QUARL_SAMPLE_SOUND_DIR}/sound_driver.bin
  COMMAND ${QUARL_SAMPLE_ARM_GCC} ${_sound_flags} -T ${_sound_src}/driver.ld -Wl,--build-id=none
          -Wl,-z,max-page-size=4096 ${_sound_sources} -o ${QUARL_SAMPLE_SOUND_DIR}/sound_driver.elf
  COMMAND ${QUARL_SAMPLE_ARM_OBJCOPY} -O binary ${QUARL_SAMPLE_SOUND_DIR}/sound_driver.elf
          ${QUARL_SAMPLE_SOUND_DIR}/sound_driver.bin
  DEPENDS ${_sound_sources} ${_sound_src}/driver.h ${_sound_src}/sound_abi.h ${_sound_src}/driver.ld
          ${QUARL_SAMPLE_SOUND_DIR}/sound_data.h
  COMMENT "Sample title: ARM7 sound driver"
  VERBATIM)
