quarl_test(test_render_texture SOURCES texture_test.cpp LIBS quarl_render)
