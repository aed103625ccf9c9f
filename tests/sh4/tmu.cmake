quarl_test(test_sh4_tmu SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmu_test.cpp LIBS quarl_sh4)
