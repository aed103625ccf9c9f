# Mixer and DSP tests.
quarl_test(test_aica_mixer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mixer_channel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mixer_voice_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mixer_mix_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsp_test.cpp
  LIBS quarl_aica)

# The probe reads its settings once per process: one process per setting.
quarl_test(test_aica_mixer_probe
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mixer_probe_test.cpp
  LIBS quarl_aica
  ENV_VARIANTS "QUARL_AICA_PROBE=1000,3" "QUARL_AICA_PROBE=1000,3,mixer_probe_named.txt"
               "QUARL_AICA_PROBE=1000")

quarl_test(test_aica_rtc SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtc_test.cpp LIBS quarl_aica)
