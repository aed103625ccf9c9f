# Hold-to-rewind: the driver's state machine on a toy guest with a fake clock.
quarl_test(test_host_rewind_driver SOURCES rewind_driver_test.cpp LIBS quarl_host)
