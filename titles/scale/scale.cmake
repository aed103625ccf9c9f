# quarl_scale_title(NAME SEED n FIRST n SECOND n UNITS n)
#   Generates the title-sized guest program (two images of FIRST and SECOND
#   functions, linked at the same base and told apart by their guard words)
#   with quarl_titlegen, builds it with the SH-4 cross tools, runs it under
#   qemu-sh4 for the reference output and translates its game file. Sets in
#   the caller's scope:
#     ${NAME}_DIR        folder of everything below
#     ${NAME}_ELF        the program qemu-sh4 runs
#     ${NAME}_BINARY     its resident part as loaded (the game file's binary)
#     ${NAME}_GAME       the game file
#     ${NAME}_EXPECTED   qemu-sh4's output
#     ${NAME}_GENERATED  the translated C++ files
#   Needs sh4-linux-gnu-gcc, -ld, -objcopy, -nm and qemu-sh4.
set(QUARL_SCALE_SOURCES ${CMAKE_CURRENT_LIST_DIR})
function(quarl_scale_title name)
  cmake_parse_arguments(S "" "SEED;FIRST;SECOND;UNITS" "" ${ARGN})
  find_program(QUARL_SCALE_GCC sh4-linux-gnu-gcc REQUIRED)
  find_program(QUARL_SCALE_LD sh4-linux-gnu-ld REQUIRED)
  find_program(QUARL_SCALE_OBJCOPY sh4-linux-gnu-objcopy REQUIRED)
  find_program(QUARL_SCALE_NM sh4-linux-gnu-nm REQUIRED)
  find_program(QUARL_SCALE_QEMU qemu-sh4 REQUIRED)
  set(src ${QUARL_SCALE_SOURCES})
  set(d ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(MAKE_DIRECTORY ${d})
  set(bins)
  set(nms)
  set(k 0)
  foreach(count IN ITEMS ${S_FIRST} ${S_SECOND})
    math(EXPR k "${k} + 1")
    math(EXPR seed "${S_SEED} * 16 + ${k}")
    add_custom_command(OUTPUT ${d}/image${k}.S
      COMMAND quarl_titlegen image --seed ${seed} --functions ${count} --number ${k} --out ${d}/image${k}.S
      DEPENDS quarl_titlegen VERBATIM)
    add_custom_command(OUTPUT ${d}/image${k}.bin ${d}/image${k}.nm
      COMMAND ${QUARL_SCALE_GCC} -c ${d}/image${k}.S -o ${d}/image${k}.o
      COMMAND ${QUARL_SCALE_LD} -Ttext=0x0C400000 -e image_start --build-id=none ${d}/image${k}.o -o ${d}/image${k}.elf
      COMMAND ${QUARL_SCALE_OBJCOPY} -O binary -j .text ${d}/image${k}.elf ${d}/image${k}.bin
      COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/output_to.sh ${d}/image${k}.nm
              ${QUARL_SCALE_NM} ${d}/image${k}.elf
      DEPENDS ${d}/image${k}.S VERBATIM)
    list(APPEND bins ${d}/image${k}.bin)
    list(APPEND nms ${d}/image${k}.nm)
  endforeach()
  set(resident ${PROJECT_SOURCE_DIR}/titles/sh4-tests/crt0.S ${src}/resident.c ${src}/copied.S ${src}/images.S)
  add_custom_command(OUTPUT ${d}/title.elf ${d}/resident.bin ${d}/resident.nm
    COMMAND ${QUARL_SCALE_GCC} -O1 -Wall -Wextra -Werror -ffreestanding -fno-pic -fno-jump-tables -fno-builtin
            -fno-tree-loop-distribute-patterns -nostdlib -static -no-pie -Wl,--build-id=none
            -Wl,--no-warn-rwx-segments -Wl,--no-warn-execstack -T ${src}/scale.ld -Wa,-I${d}
            ${resident} -o ${d}/title.elf
    COMMAND ${QUARL_SCALE_OBJCOPY} -O binary -j .text -j .rodata -j .data ${d}/title.elf ${d}/resident.bin
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/output_to.sh ${d}/resident.nm
            ${QUARL_SCALE_NM} ${d}/title.elf
    DEPENDS ${resident} ${src}/scale.ld ${bins} VERBATIM)
  set(args)
  foreach(nm IN LISTS nms)
    list(APPEND args --image ${nm})
  endforeach()
  add_custom_command(OUTPUT ${d}/title.toml ${d}/resident.syms
    COMMAND quarl_titlegen game --resident-nm ${d}/resident.nm ${args} --out ${d}/title.toml
    DEPENDS quarl_titlegen ${d}/resident.nm ${nms} VERBATIM)
  add_custom_command(OUTPUT ${d}/title.qemu.out
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/output_to.sh ${d}/title.qemu.out
            ${QUARL_SCALE_QEMU} ${d}/title.elf
    DEPENDS ${d}/title.elf VERBATIM)
  quarl_translate(generated NAME ${name} INPUT ${d}/title.toml GAME_FILE UNITS ${S_UNITS}
                  DEPENDS ${d}/resident.syms ${d}/resident.bin ${bins})
  set(${name}_DIR ${d} PARENT_SCOPE)
  set(${name}_ELF ${d}/title.elf PARENT_SCOPE)
  set(${name}_BINARY ${d}/resident.bin PARENT_SCOPE)
  set(${name}_GAME ${d}/title.toml PARENT_SCOPE)
  set(${name}_EXPECTED ${d}/title.qemu.out PARENT_SCOPE)
  set(${name}_GENERATED ${generated} PARENT_SCOPE)
endfunction()
