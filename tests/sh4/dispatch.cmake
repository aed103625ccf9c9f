quarl_test(test_sh4_context SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp LIBS quarl_sh4)
# Proves the host mode by real arithmetic, so no folding under an assumed mode.
target_compile_options(test_sh4_context PRIVATE -frounding-math -ffp-contract=off -fno-fast-math)
quarl_test(test_sh4_mem_access SOURCES ${CMAKE_CURRENT_LIST_DIR}/mem_access_test.cpp LIBS quarl_sh4)
# The registry is process-wide and only grows: its tests get binaries of their own.
quarl_test(test_sh4_registry SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp LIBS quarl_sh4)
quarl_test(test_sh4_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp LIBS quarl_sh4
           ENV_VARIANTS "QUARL_TRACE_NONLOCAL=1")
