# Mixer and DSP tests.
quarl_test(test_aica_mixer
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mixer_channel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mixer_voice_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mixer_mix_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dsp_test.cpp
  LIBS quarl_aica)
