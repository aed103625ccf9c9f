# Sound CPU (ARM7 interpreter) tests.
quarl_test(test_arm7
    SOURCES arm7_core_test.cpp arm7_decode_test.cpp arm7_alu_test.cpp arm7_transfer_test.cpp
    LIBS quarl_aica)

# The watch switch is read once per process, so each setting gets its own run.
quarl_test(test_arm7_watch
    SOURCES arm7_watch_test.cpp
    LIBS quarl_aica
    ENV_VARIANTS "QUARL_ARM7_WATCH=0x1c,2" "QUARL_ARM7_WATCH=0x1c")
