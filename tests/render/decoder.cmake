quarl_test(test_render_decoder SOURCES decoder_test.cpp LIBS quarl_render quarl_pvr)
