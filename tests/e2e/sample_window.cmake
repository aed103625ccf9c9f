# The sample title's own picture in a window under a private Xvfb server on
# lavapipe: a screenshot holds the scene it renders through the tile
# accelerator, the same bytes on two runs, and a held button shows in it.
# Label "e2e".
if(TARGET quarl AND QUARL_SAMPLE_GAME_FILE AND QUARL_E2E_XVFB AND QUARL_LAVAPIPE_ICD)
  add_test(NAME SampleWindow.scene
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sample_window_e2e.sh $<TARGET_FILE:quarl> ${QUARL_SAMPLE_GAME_FILE}
            ${QUARL_LAVAPIPE_ICD})
  set_tests_properties(SampleWindow.scene PROPERTIES LABELS e2e TIMEOUT 180)
endif()
