# The windowed run: precise sleep, pacing, statistics texts, captures and
# bindings use, the menu keys, and the window run on lavapipe under Xvfb.

# The precise sleep in real time; the spin margin is read once per process.
quarl_test(test_platform_precise_sleep SOURCES ${PROJECT_SOURCE_DIR}/tests/platform/precise_sleep_test.cpp
  LIBS quarl_platform ENV_VARIANTS "QUARL_SPIN_MS=2" SERIAL)

# The pure rules, the printed figures, the menu keys and the frame pacing on
# a fake clock: no window, no GPU.
quarl_test(test_host_live_rules
  SOURCES live_rules_test.cpp live_stats_test.cpp live_menu_test.cpp window_frame_hook_test.cpp
  LIBS quarl_live)

# Live itself on lavapipe with validation under the window tests' private
# Xvfb server.
find_file(QUARL_LAVAPIPE_ICD lvp_icd.x86_64.json PATHS /usr/share/vulkan/icd.d NO_DEFAULT_PATH)
find_program(QUARL_HOST_XVFB Xvfb)
if(QUARL_LAVAPIPE_ICD AND QUARL_HOST_XVFB)
  quarl_test(test_host_live_window SOURCES live_window_test.cpp LIBS quarl_live quarl_vk_test_support)
endif()
