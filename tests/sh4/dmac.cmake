quarl_test(test_sh4_dmac SOURCES ${CMAKE_CURRENT_LIST_DIR}/dmac_test.cpp LIBS quarl_sh4 quarl_mem)
