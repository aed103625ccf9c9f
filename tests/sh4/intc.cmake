quarl_test(test_sh4_intc SOURCES ${CMAKE_CURRENT_LIST_DIR}/intc_test.cpp LIBS quarl_sh4)
