# Hold-to-rewind end to end in a window under Xvfb on lavapipe: the window
# test title's spinning entry for the automated holds and for keys pressed
# by hand, and the sample title played with rewind on. Label "e2e".
if(TARGET quarl_window AND TARGET e2e_window_title AND QUARL_LAVAPIPE_ICD)
  add_executable(e2e_x_key_hold x_key_hold.c)
  target_link_libraries(e2e_x_key_hold PRIVATE X11::X11)
  set(_rewind_cases holds keys)
  foreach(case IN LISTS _rewind_cases)
    add_test(NAME Rewind.${case}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rewind_e2e.sh ${case} $<TARGET_FILE:quarl_window>
              ${CMAKE_CURRENT_BINARY_DIR}/window_title ${QUARL_LAVAPIPE_ICD} $<TARGET_FILE:e2e_x_key_hold>)
    # About 11,000 frames for the holds: two minutes on an idle machine.
    set_tests_properties(Rewind.${case} PROPERTIES LABELS e2e TIMEOUT 600)
  endforeach()
  if(TARGET quarl AND QUARL_SAMPLE_GAME_FILE)
    add_test(NAME Rewind.sample
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rewind_e2e.sh sample $<TARGET_FILE:quarl> ${QUARL_SAMPLE_GAME_FILE}
              ${QUARL_LAVAPIPE_ICD} $<TARGET_FILE:e2e_x_key_hold>)
    set_tests_properties(Rewind.sample PROPERTIES LABELS e2e TIMEOUT 120)
  endif()
endif()
