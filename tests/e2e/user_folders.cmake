# The program as built, started from another folder with no arguments and
# the per-user variables pointed at a scratch folder: it finds the sample's
# game file beside itself and plays it in a window, and its settings,
# bindings, memory card and pipeline cache live in the XDG folders (or under
# APPDATA when that is set), never in the current folder. Label "e2e".
if(TARGET quarl AND TARGET e2e_x_window_tool AND QUARL_SAMPLE_GAME_FILE AND QUARL_LAVAPIPE_ICD)
  add_test(NAME UserFolders.launch
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/user_folders_e2e.sh $<TARGET_FILE:quarl> ${QUARL_LAVAPIPE_ICD}
            $<TARGET_FILE:e2e_x_window_tool>)
  set_tests_properties(UserFolders.launch PROPERTIES LABELS e2e TIMEOUT 300)
endif()
