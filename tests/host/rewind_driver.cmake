# Hold-to-rewind: the driver's state machine on a toy guest with a fake clock.
quarl_test(test_host_rewind_driver SOURCES rewind_driver_test.cpp LIBS quarl_host)

# The preview ring: budget and size rules, and real images on lavapipe with
# the validation layer on.
find_file(QUARL_REWIND_LAVAPIPE_ICD lvp_icd.x86_64.json
          PATHS /usr/share/vulkan/icd.d /usr/local/share/vulkan/icd.d NO_DEFAULT_PATH)
if(NOT QUARL_REWIND_LAVAPIPE_ICD)
  set(QUARL_REWIND_LAVAPIPE_ICD /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)
endif()
quarl_test(test_host_rewind_previews SOURCES rewind_previews_test.cpp LIBS quarl_live quarl_vk_test_support)
target_compile_definitions(test_host_rewind_previews PRIVATE QUARL_LAVAPIPE_ICD="${QUARL_REWIND_LAVAPIPE_ICD}")
